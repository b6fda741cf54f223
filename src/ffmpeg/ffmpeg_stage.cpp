/*
 * Reads a child's output piece by piece and keeps the state of a stage's end: retired, failed,
 * announced, ended. Retiring and announcing are separate steps that each take effect once, so
 * either may already have happened when abandon() does both. Retiring raises the stop signal that
 * run() waits on.
 */
#include "ffmpeg/ffmpeg_stage.hpp"

#include "common/use_tuple.hpp"

#include <vector>

namespace asio = boost::asio;

asio::awaitable<bool> FfmpegStage::readOutput(asio::posix::stream_descriptor& output,
                                              std::function<bool(std::string_view)> take) {
  std::vector<char> buffer(readBufferSize);
  for (;;) {
    auto [ec, received] = co_await output.async_read_some(asio::buffer(buffer), useTuple);
    if (ec == asio::error::operation_aborted) co_return false;
    if (ec) co_return true;
    if (!take(std::string_view(buffer.data(), received))) co_return false;
  }
}

FfmpegStage::FfmpegStage(asio::any_io_executor executor, Announcer announce)
    : executor_(executor), announce_(std::move(announce)), stop_(executor), ended_(executor) {}

void FfmpegStage::retire(std::optional<std::string> failure) {
  if (retired_) return;
  retired_ = true;
  failure_ = std::move(failure);
  stop_.raise();
}

void FfmpegStage::retireNotStarted(const std::error_code& error) {
  if (retired_) return;
  // The check above keeps notStarted_ unset when something else retired the stage first.
  retire("ffmpeg could not be started (" + error.message() + ")");
  notStarted_ = true;
}

void FfmpegStage::announceFailure(FailureReason reason, const std::string& detail,
                                  std::optional<Clock::duration> retryIn) {
  if (failureAnnounced_) return;
  // Set before the call, so an announcer that comes back here finds it done.
  failureAnnounced_ = true;
  announce_(reason, detail, retryIn);
}

void FfmpegStage::abandon() {
  retire("internal error");
  announceFailure(FailureReason::internal, "internal error");
  ended_.raise();
}
