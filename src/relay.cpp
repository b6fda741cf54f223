#include "relay.hpp"

#include "frame_parser.hpp"
#include "use_tuple.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t readBufferSize = 64 * 1024;
constexpr auto watchInterval = std::chrono::seconds(1);
constexpr std::string_view firstPartHead = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
// Sent right after each frame: browsers show a part once the next part's head has arrived.
constexpr std::string_view nextPartHead = "\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n";

// What the transcoder's reader, the watchdog and the sender share; all on one strand.
struct RelayState {
  explicit RelayState(asio::any_io_executor executor) : wake(std::move(executor)) {
    wake.expires_at(Clock::time_point::max());
  }

  // While the viewer's socket is busy, the newest whole frame replaces older unsent ones; frames
  // that come together while it is free all go out, so a viewer that keeps up loses none.
  void offer(std::string frame) {
    if (sending) waiting.clear();
    waiting.push_back(std::move(frame));
    lastFrame = Clock::now();
    anyFrame = true;
    wake.cancel();
  }

  // The first reason to end wins; the sender ends once its current frame is out.
  void finish(RelayEnd reason) {
    if (!end) end = reason;
    wake.cancel();
  }

  std::vector<std::string> waiting;
  bool sending = false;
  std::optional<RelayEnd> end;
  asio::steady_timer wake;  // its cancellation wakes the sender
  Clock::time_point lastFrame;
  bool anyFrame = false;
};

// Holds a coroutine that has done its part until the relay as a whole ends and cancels it.
asio::awaitable<void> waitForRelayEnd() {
  asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await never.async_wait(useTuple);
}

asio::awaitable<void> readFrames(asio::posix::stream_descriptor& output, RelayState& state) {
  FrameParser parser;
  std::vector<char> buffer(readBufferSize);
  for (;;) {
    auto [ec, received] = co_await output.async_read_some(asio::buffer(buffer), useTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) break;
    parser.append(std::string_view(buffer.data(), received));
    while (auto frame = parser.next()) state.offer(std::move(*frame));
  }
  state.finish(RelayEnd::cameraEnded);
  co_await waitForRelayEnd();
}

asio::awaitable<void> watchForSilence(RelayState& state, const OneShotEvent* firstSnapshot) {
  const auto started = Clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Clock::time_point deadline;
    if (state.anyFrame) {
      deadline = state.lastFrame + stallTimeout;
    } else {
      deadline = started + firstPictureTimeout;
      if (firstSnapshot && !firstSnapshot->isRaised()) deadline = std::min(deadline, started + firstSnapshotTimeout);
    }
    auto now = Clock::now();
    if (now >= deadline) break;
    // The deadline moves with every picture, and the first picture swaps the 20 s limit for the
    // 6 s one: look again at least once a second.
    timer.expires_at(std::min(deadline, now + watchInterval));
    auto [ec] = co_await timer.async_wait(useTuple);
    if (ec == asio::error::operation_aborted) co_return;
  }
  state.finish(state.anyFrame ? RelayEnd::stalled : RelayEnd::noFirstPicture);
  co_await waitForRelayEnd();
}

// Sends whole frames only, so the relay never ends in the middle of a part.
asio::awaitable<void> sendFrames(ResponseWriter& w, RelayState& state) {
  bool first = true;
  std::vector<std::string> frames;
  std::vector<asio::const_buffer> parts;
  for (;;) {
    if (!state.waiting.empty()) {
      frames.swap(state.waiting);
      state.waiting.clear();
      parts.clear();
      if (first) {
        w.limitSendBuffer(streamSendBufferBytes);
        parts.push_back(asio::buffer(firstPartHead));
        first = false;
      }
      for (const std::string& frame : frames) {
        parts.push_back(asio::buffer(frame));
        parts.push_back(asio::buffer(nextPartHead));
      }
      state.sending = true;
      auto failed = co_await w.stream(parts);
      state.sending = false;
      if (failed) co_return;
      continue;
    }
    if (state.end) co_return;
    co_await state.wake.async_wait(useTuple);
  }
}

}  // namespace

std::string_view describe(RelayEnd end) {
  switch (end) {
    case RelayEnd::viewerLeft: return "";
    case RelayEnd::cameraEnded: return "camera ended the stream";
    case RelayEnd::stalled: return "no picture for 6 s";
    case RelayEnd::noFirstPicture: return "no first picture";
  }
  return "";
}

asio::awaitable<RelayEnd> relayFrames(asio::posix::stream_descriptor& output, ResponseWriter& w,
                                      const OneShotEvent* firstSnapshot) {
  RelayState state(co_await asio::this_coro::executor);
  // The sender ends the relay when the camera has failed or the viewer is gone; the watcher ends
  // it when the connection fails while nothing is being sent.
  co_await (sendFrames(w, state) || w.waitForConnectionFailure() || readFrames(output, state) ||
            watchForSilence(state, firstSnapshot));
  if (w.connectionFailed() || !state.end) co_return RelayEnd::viewerLeft;
  co_return *state.end;
}
