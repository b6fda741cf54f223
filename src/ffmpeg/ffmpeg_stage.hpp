// The life every ffmpeg-backed stage shares (the camera source's copying ffmpeg, an output's
// transcoder): retired once, its children watched, killed, heard to the end and reaped one by one,
// its failure told once, and its end raised when its last child is gone.
#pragma once
#include "camera/failure_reason.hpp"
#include "common/one_shot_event.hpp"
#include "ffmpeg/ffmpeg_process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

class FfmpegStage {
 public:
  using Clock = std::chrono::steady_clock;
  // Tells of the stage's failure: logs it as its owner sees fit, and tells whatever it feeds.
  using Announcer =
      std::function<void(FailureReason reason, const std::string& detail, std::optional<Clock::duration> retryIn)>;

  // What a child's output is read in.
  static constexpr size_t readBufferSize = 64 * 1024;
  // Reads a child's output, handing on each piece as it comes, until `take` answers false or the
  // output ends. True when it ended (ffmpeg closed it, or the read failed); false when `take`
  // stopped it or the read was cancelled.
  static boost::asio::awaitable<bool> readOutput(boost::asio::posix::stream_descriptor& output,
                                                 std::function<bool(std::string_view)> take);
  // A stage's watchdog looks again at least this often: its deadlines move with every picture.
  static constexpr auto watchInterval = std::chrono::seconds(1);

  FfmpegStage(boost::asio::any_io_executor executor, Announcer announce);
  // The stop signal ends whatever still runs.
  ~FfmpegStage() { stop_.raise(); }
  FfmpegStage(const FfmpegStage&) = delete;
  FfmpegStage& operator=(const FfmpegStage&) = delete;

  bool retired() const { return retired_; }
  // Set by the retire that ended a failed stage.
  const std::optional<std::string>& failure() const { return failure_; }
  // The stage failed because no ffmpeg could be started: the service's own trouble.
  bool notStarted() const { return notStarted_; }
  bool failureAnnounced() const { return failureAnnounced_; }
  StopSignal& stop() { return stop_; }
  // Raised by the owner once its run has ended: its children are reaped.
  OneShotEvent& ended() { return ended_; }

  // Ends the stage: the stop signal ends its child. Only the first call counts.
  void retire(std::optional<std::string> failure);
  // Retires the stage for a child that could not be started.
  void retireNotStarted(const std::error_code& error);
  // Tells of the failure, the first time only.
  void announceFailure(FailureReason reason, const std::string& detail,
                       std::optional<Clock::duration> retryIn = std::nullopt);
  // The owner's run ended by an exception: the stage fails as the service's own trouble and ends.
  void abandon();

  // One child's life. `work` (reading its output, feeding its input, watching it) runs until it
  // ends or the stage is stopped; the child is then killed and its diagnostics read into `log` to
  // their end; `beforeReap` runs; its input is closed and it is reaped.
  template <class Work>
  boost::asio::awaitable<void> run(FfmpegProcess& process, FfmpegLog& log, Work work,
                                   std::function<void()> beforeReap = {}) {
    using namespace boost::asio::experimental::awaitable_operators;
    StopSignal processStop(executor_);
    auto watchUntilDone = [&]() -> boost::asio::awaitable<void> {
      co_await (std::move(work) || stop_.wait());
      processStop.raise();
    };
    co_await (watchUntilDone() && killOnStop(processStop, process.child) && passOnFfmpegLog(process.diagnostics, log));
    if (beforeReap) beforeReap();
    process.input.reset();
    co_await process.child.reap();
  }

 private:
  boost::asio::any_io_executor executor_;
  Announcer announce_;
  StopSignal stop_;
  OneShotEvent ended_;
  bool retired_ = false;
  std::optional<std::string> failure_;
  bool notStarted_ = false;
  bool failureAnnounced_ = false;
};
