// The relay between one shared transcoder and one viewer: whole JPEG frames, the newest one first,
// each followed at once by the next part's head so that browsers show a frame as soon as it is
// whole. Every viewer has a relay of its own, so a slow viewer never holds back another.
#pragma once
#include "common/wakeup.hpp"
#include "http/response.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// One encoded picture, shared by every viewer it goes to.
using SharedFrame = std::shared_ptr<const std::string>;

// Small enough that a slow viewer's backlog cannot hide in the kernel (which doubles the value).
constexpr int streamSendBufferBytes = 40 * 1024;
// A viewer whose connection takes no byte for this long while a frame waits for it has left.
constexpr auto viewerStallTimeout = std::chrono::seconds(15);

enum class RelayEnd {
  viewerLeft,    // the connection failed, or took nothing for viewerStallTimeout
  cameraFailed,  // the transcoder gave up; the reason is logged where it was found
};

class ViewerRelay {
 public:
  explicit ViewerRelay(boost::asio::any_io_executor executor);

  // A new frame from the transcoder. While the viewer's socket is busy, the newest whole frame
  // replaces older unsent ones; frames that come together while it is free all go out, so a
  // viewer that keeps up loses none.
  void offer(SharedFrame frame);

  // The camera failed: the relay ends once the frame being sent is out.
  void cameraFailed();

  // Sends frames until the viewer leaves or the camera fails. Nothing is sent before the first
  // whole frame, and the relay never ends in the middle of a part.
  boost::asio::awaitable<RelayEnd> run(ResponseWriter& w);

 private:
  boost::asio::awaitable<void> sendFrames(ResponseWriter& w);

  std::vector<SharedFrame> waiting_;
  bool sending_ = false;
  bool cameraFailed_ = false;
  Wakeup wake_;  // wakes the sender
};
