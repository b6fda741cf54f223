// One transcoder per camera and picture width, shared by every viewer of that camera at that
// width: one ffmpeg, one camera connection (or one stream of snapshot polls), however many viewers
// watch. Each viewer has a relay of its own. After its last viewer leaves, a transcoder lingers a
// few seconds, so that a reload or a layout switched back finds it running.
#pragma once
#include "relay.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <variant>

// At most this many transcoders run at once; it keeps a web page from starting ffmpeg after ffmpeg.
constexpr int maxRunningTranscoders = 64;
// At most this many viewers share one transcoder.
constexpr int maxViewersPerTranscoder = 64;
// How long a transcoder without viewers keeps running.
constexpr auto transcoderLinger = std::chrono::seconds(5);
// A camera that gives no new picture for this long has failed, even if its connection stays open.
constexpr auto stallTimeout = std::chrono::seconds(6);
// Before the first picture: RTSP cameras with long key-frame intervals need the margin.
constexpr auto firstPictureTimeout = std::chrono::seconds(20);
// A snapshot camera that has not given one image by then is down, refuses us or is no camera.
constexpr auto firstSnapshotTimeout = std::chrono::seconds(5);

class TranscoderHub;

// A viewer's place at a transcoder: frames reach `relay` from attach until the viewing ends.
class Viewing {
 public:
  Viewing(std::shared_ptr<TranscoderHub> hub, ViewerRelay& relay);
  ~Viewing();
  Viewing(const Viewing&) = delete;
  Viewing& operator=(const Viewing&) = delete;

 private:
  std::shared_ptr<TranscoderHub> hub_;
  ViewerRelay& relay_;
};

enum class JoinRefusal { tooManyTranscoders, tooManyStarts, tooManyViewers, credentialsRefused };

// The running transcoder for this camera URL (matched by its exact text) and width, or a newly
// started one. Must be called on the service's io thread, as must everything else here.
std::variant<std::shared_ptr<TranscoderHub>, JoinRefusal> joinTranscoder(boost::asio::any_io_executor executor,
                                                                          const std::string& streamURL, int width);
