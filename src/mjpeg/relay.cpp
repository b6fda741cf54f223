#include "mjpeg/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string_view>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view firstPartHead = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
// Sent right after each frame: browsers show a part once the next part's head has arrived.
constexpr std::string_view nextPartHead = "\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n";

}  // namespace

ViewerRelay::ViewerRelay(asio::any_io_executor executor) : wake_(std::move(executor)) {}

void ViewerRelay::offer(SharedFrame frame) {
  if (sending_) waiting_.clear();
  waiting_.push_back(std::move(frame));
  wake_.wake();
}

void ViewerRelay::cameraFailed() {
  cameraFailed_ = true;
  wake_.wake();
}

asio::awaitable<void> ViewerRelay::sendFrames(ResponseWriter& w) {
  bool first = true;
  std::vector<SharedFrame> frames;
  std::vector<asio::const_buffer> parts;
  for (;;) {
    if (!waiting_.empty()) {
      frames.swap(waiting_);
      waiting_.clear();
      parts.clear();
      if (first) {
        w.limitSendBuffer(streamSendBufferBytes);
        w.limitWriteStall(viewerStallTimeout);
        parts.push_back(asio::buffer(firstPartHead));
        first = false;
      }
      for (const SharedFrame& frame : frames) {
        parts.push_back(asio::buffer(*frame));
        parts.push_back(asio::buffer(nextPartHead));
      }
      sending_ = true;
      auto failed = co_await w.stream(parts);
      sending_ = false;
      frames.clear();
      if (failed) co_return;
      continue;
    }
    if (cameraFailed_) co_return;
    co_await wake_.wait();
  }
}

asio::awaitable<RelayEnd> ViewerRelay::run(ResponseWriter& w) {
  // The sender ends the relay when the camera has failed or the viewer is gone; the watcher ends
  // it when the connection fails while nothing is being sent.
  co_await (sendFrames(w) || w.waitForConnectionFailure());
  if (w.connectionFailed() || !cameraFailed_) co_return RelayEnd::viewerLeft;
  co_return RelayEnd::cameraFailed;
}
