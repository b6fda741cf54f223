// The MJPEG stream of one camera at one width step: an ffmpeg child that decodes what the camera
// source hands it on its standard input and encodes JPEG parts, shared by every viewer of that
// camera at that width. Each viewer has a relay of its own. After its last viewer leaves, an output
// lingers a few seconds, so that a reload or a layout switched back finds it running.
#pragma once
#include "camera/camera_source.hpp"
#include "camera/kept_group.hpp"
#include "common/attachment.hpp"
#include "common/wakeup.hpp"
#include "ffmpeg/ffmpeg_stage.hpp"
#include "mjpeg/relay.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// How long an output without viewers keeps running.
constexpr auto transcoderLinger = std::chrono::seconds(5);
// Input that ffmpeg has not taken yet, beyond which an RTSP camera's packets are skipped up to the
// next key frame: a transcoder that falls behind catches up instead of lagging ever more.
constexpr size_t maxPendingInputBytes = 8 * 1024 * 1024;

class MJPEGOutput : public PacketSink, public std::enable_shared_from_this<MJPEGOutput> {
 public:
  using Clock = std::chrono::steady_clock;

  MJPEGOutput(boost::asio::any_io_executor executor, std::shared_ptr<CameraSource> source, int width);
  ~MJPEGOutput() override;
  MJPEGOutput(const MJPEGOutput&) = delete;
  MJPEGOutput& operator=(const MJPEGOutput&) = delete;

  const std::shared_ptr<CameraSource>& source() const { return source_; }
  int width() const { return width_; }
  bool retired() const { return stage_.retired(); }
  size_t viewerCount() const { return viewers_.size(); }
  bool lingering() const { return viewers_.empty(); }
  Clock::time_point idleSince() const { return idleSince_; }

  // Attaches to the source, which hands over what it kept; call once, before run().
  void start();

  void attach(ViewerRelay& relay);
  void detach(ViewerRelay& relay);

  // Ends this output: no viewer joins it any more, and the stop signal kills ffmpeg. A `failure`
  // ends every viewer's stream as failed and is logged, unless the camera itself failed.
  void retire(std::optional<std::string> failure) { stage_.retire(std::move(failure)); }

  boost::asio::awaitable<void> run();
  // run() ended by an exception: its viewers learn the camera is gone.
  void abandon() { stage_.abandon(); }
  // Raised once run() has ended: its ffmpeg is reaped.
  OneShotEvent& ended() { return stage_.ended(); }

  // PacketSink
  void describe(const VideoDescription& video) override;
  void catchUp(std::span<const VideoPacket> kept) override;
  void deliver(const VideoPacket& packet) override;
  void cameraFailed() override;

 private:
  // One ffmpeg's life; true when it ended by itself, its output closed.
  boost::asio::awaitable<bool> runTranscoder();
  // Starts the input afresh from what the source kept, for a new ffmpeg.
  void restartInput();
  boost::asio::awaitable<void> readFrames(boost::asio::posix::stream_descriptor& output, bool& ended);
  boost::asio::awaitable<void> writeInput(boost::asio::posix::stream_descriptor& input);
  boost::asio::awaitable<void> watchTranscoder();
  void queueInput(std::string bytes);
  // What a failure does, once: the log line, unless the camera failed, and every viewer.
  void tellFailure(FailureReason reason, const std::string& detail);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<CameraSource> source_;
  const int width_;
  FfmpegStage stage_;
  bool attachedToSource_ = false;

  // What goes to ffmpeg's standard input.
  NutWriter writer_;
  bool described_ = false;
  KeyFrameGate keyGate_;
  std::optional<std::int64_t> firstShownPts_;
  std::deque<std::string> pendingInput_;
  size_t pendingInputBytes_ = 0;
  Wakeup inputWake_;  // wakes the writer

  std::vector<ViewerRelay*> viewers_;
  SharedFrame latest_;
  size_t picturesMade_ = 0;
  Clock::time_point started_;
  Clock::time_point lastFrame_;
  Clock::time_point idleSince_;
  bool cameraFailed_ = false;
  Clock::time_point drainDeadline_;
  // ffmpeg's last word on its input, for the failure line.
  std::string transcoderError_;
};

// A viewer's place at an output: frames reach `relay` from attach until the viewing ends.
class Viewing {
 public:
  Viewing(std::shared_ptr<MJPEGOutput> output, ViewerRelay& relay)
      : output_(std::move(output)), attachment_(*output_, relay) {}

 private:
  std::shared_ptr<MJPEGOutput> output_;  // outlives the attachment
  Attachment<MJPEGOutput, ViewerRelay> attachment_;
};
