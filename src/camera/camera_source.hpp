// One camera URL's source: the one connection to the camera, however many viewers and width steps
// watch it. An RTSP camera's video is copied, undecoded, by an ffmpeg child; a snapshot camera is
// polled. The source keeps the pictures since the camera's last key frame, so that whatever
// attaches to it later (a transcoder of another width, a viewer back after a reload) starts from
// them at once instead of waiting for the camera's next key frame.
#pragma once
#include "camera/camera_reach.hpp"
#include "camera/camera_url.hpp"
#include "camera/failure_reason.hpp"
#include "camera/kept_group.hpp"
#include "camera/rtsp_target.hpp"
#include "common/one_shot_event.hpp"
#include "ffmpeg/ffmpeg_stage.hpp"
#include "ffmpeg/nut_format.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A camera that gives no new picture for this long has failed, even if its connection stays open.
constexpr auto stallTimeout = std::chrono::seconds(6);
// Before the first picture: RTSP cameras with long key-frame intervals need the margin.
constexpr auto firstPictureTimeout = std::chrono::seconds(20);
// A snapshot camera that has not given one image by then is down, refuses us or is no camera.
constexpr auto firstSnapshotTimeout = std::chrono::seconds(5);
// How long an RTSP camera's connection stays after the last thing attached to it let go: a layout
// change, a reload or a tab shown again then starts from the kept pictures. A snapshot camera's
// poller stops at once: its next picture is one poll away.
constexpr auto rtspConnectionStay = std::chrono::seconds(30);

// What a camera source feeds: the transcoder of one width step, or any other user of the camera's
// own packets. Called on the service's io thread.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // An RTSP camera's video, before its first packet.
  virtual void describe(const VideoDescription& video) = 0;
  // On attaching: the kept pictures, oldest first; for an RTSP camera they start at a key frame.
  virtual void catchUp(std::span<const VideoPacket> kept) = 0;
  // Each new packet as it comes: an RTSP camera's access unit, or a snapshot camera's whole JPEG.
  virtual void deliver(const VideoPacket& packet) = 0;
  // The camera failed; nothing more comes.
  virtual void cameraFailed() = 0;
  // The source gave way to another camera at the limit; nothing more comes.
  virtual void cameraEvicted() {}
  // A viewer of the camera's own packets (a page's video socket), not a width step: while one is
  // attached the camera counts as watched.
  virtual bool watchesCamera() const { return false; }
};

class FfmpegLog;

class CameraSource : public std::enable_shared_from_this<CameraSource> {
 public:
  using Clock = std::chrono::steady_clock;

  // Its logins, RTSP or snapshot, go by `hold`, which outlives it.
  CameraSource(boost::asio::any_io_executor executor, CameraURL camera, CredentialHold& hold,
               CameraReach reach = CameraReach::anywhere);
  ~CameraSource();
  CameraSource(const CameraSource&) = delete;
  CameraSource& operator=(const CameraSource&) = delete;

  const CameraURL& camera() const { return camera_; }
  bool isRTSP() const { return camera_.isRTSP(); }
  CameraReach reach() const { return reach_; }
  // What the registry knows it by: the URL, apart for viewers on other machines.
  std::string registryKey() const { return cameraRegistryKey(camera_.text(), reach_); }
  bool retired() const { return stage_.retired(); }
  bool attached() const { return !sinks_.empty(); }
  size_t sinkCount() const { return sinks_.size(); }
  bool watchedDirectly() const {
    return std::ranges::any_of(sinks_, [](const PacketSink* sink) { return sink->watchesCamera(); });
  }
  Clock::time_point idleSince() const { return idleSince_; }
  Clock::time_point lastPacket() const { return lastPacket_; }
  // This connection of the camera, as the camera history knows it.
  std::uint64_t connectionId() const { return connectionId_; }

  // The sink gets the description and the kept pictures at once, then every new packet.
  void attach(PacketSink& sink);
  void detach(PacketSink& sink);

  // Ends the source: the stop signal ends the connection. A `failure` is logged once, with the
  // reason the connection's end may tell better, and reaches every sink.
  void retire(std::optional<std::string> failure) { stage_.retire(std::move(failure)); }
  // Retires it to make way for another camera; its sinks are told so first.
  void evict() {
    auto sinks = sinks_;
    for (PacketSink* sink : sinks) sink->cameraEvicted();
    retire(std::nullopt);
  }

  // The connection's whole life; leaves no process, thread or descriptor behind.
  boost::asio::awaitable<void> run();
  // run() ended by an exception: every sink learns the camera is gone.
  void abandon();
  // Raised once run() has ended: the connection's process or thread is gone.
  OneShotEvent& ended() { return stage_.ended(); }

 private:
  boost::asio::awaitable<void> runRTSP();
  // The resolved camera through ffmpeg, asked once more with timestamps filled in if need be.
  boost::asio::awaitable<void> connectRTSP();
  boost::asio::awaitable<void> runSnapshot();
  boost::asio::awaitable<void> readPackets(boost::asio::posix::stream_descriptor& output, bool& ended);
  boost::asio::awaitable<void> watchCamera();
  void takeDescription(VideoDescription video);
  void takePacket(const VideoPacket& packet);
  void announceFailure(FailureReason reason, const std::string& detail,
                       std::optional<Clock::duration> retryIn = std::nullopt) {
    stage_.announceFailure(reason, detail, retryIn);
  }
  // What a failure does, once: the log line and every sink.
  void tellFailure(FailureReason reason, const std::string& detail, std::optional<Clock::duration> retryIn);

  boost::asio::any_io_executor executor_;
  const CameraURL camera_;
  const CameraReach reach_;
  CredentialHold& hold_;
  FfmpegStage stage_;
  std::optional<VideoDescription> description_;
  KeptGroup kept_;
  std::vector<PacketSink*> sinks_;
  bool gotPacket_ = false;
  Clock::time_point started_;
  Clock::time_point lastPacket_;
  Clock::time_point idleSince_;
  // Set where the failure's cause is the service's own, not the camera's.
  std::optional<FailureReason> knownReason_;
  std::uint64_t connectionId_ = 0;
  // The connection's ffmpeg diagnostics while it runs: they wait for its first picture.
  FfmpegLog* ffmpegLog_ = nullptr;
  std::optional<RTSPTarget> rtspTarget_;  // an RTSP camera's resolved address, once known
};
