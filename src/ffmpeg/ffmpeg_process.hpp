// One ffmpeg child as the camera source and the transcoders use it: its arguments, its pipes, and
// its diagnostics passed on to our log through the display mask.
#pragma once
#include "camera/failure_reason.hpp"
#include "common/one_shot_event.hpp"
#include "ffmpeg/child_process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct FfmpegProcess {
  ChildProcess child;
  std::optional<boost::asio::posix::stream_descriptor> input;  // set when asked for
  boost::asio::posix::stream_descriptor output;
  boost::asio::posix::stream_descriptor diagnostics;
  UniqueFd filters;  // set when asked for: what ffmpeg reads as "pipe:3"
};

// The pipes a child gets beside its output and diagnostics.
enum class FfmpegInput { none, standardInput, standardInputAndFilters };

// Starts getFfmpegPath() with `args` (after the program path).
Started<FfmpegProcess> startFfmpeg(boost::asio::any_io_executor executor, const std::vector<std::string>& args,
                                   FfmpegInput inputs);

// Hands a child started with FfmpegInput::standardInputAndFilters its filters, then closes the
// pipe: ffmpeg reads them once its input has begun. False when the child is gone.
bool giveFilters(FfmpegProcess& process, const std::string& filters);

// What ffmpeg's diagnostics told of the camera.
struct FfmpegReport {
  std::optional<int> refusedLogin;      // a refused RTSP login shows only there
  bool missingTimestamps = false;       // a packet without a timestamp stopped the copy
  std::optional<FailureReason> reason;  // from the first line that tells why the camera failed
  std::string finalError;               // ffmpeg's last word on its input: "Connection refused"
                                        // (its line is never passed on: the service says it)
};

// How one child's diagnostics reach the log. Each line is masked (ffmpeg names the camera URL,
// password included) and escaped like the service's own lines. Lines that only repeat what the
// service says itself are left out. Of a burst, the first few lines pass; the rest are counted,
// and one line a minute at most says how many were left out: a camera sending broken pictures made
// ffmpeg write two lines per picture.
class FfmpegLog {
 public:
  using Clock = std::chrono::steady_clock;
  // Gets each line to log, masked (logLine by default, which escapes it).
  using Writer = std::function<void(std::string_view line)>;

  static constexpr int burstLines = 5;
  static constexpr auto summaryInterval = std::chrono::minutes(1);
  // A burst ends after this long without a line; the next one gets its first lines again.
  static constexpr auto quietGap = std::chrono::seconds(30);
  // Held lines kept until a camera connection plays or fails.
  static constexpr size_t heldLimit = 8;

  // `inputURL`: what the child reads, as given to it, for telling its final error line;
  // `label`: the masked camera URL, for the count of lines left out. A camera connection's lines
  // (`holdUntilDecided`) wait for its first picture (they then pass) or its failure (see failed()).
  FfmpegLog(std::string inputURL, std::string label, bool holdUntilDecided, Writer write = {});

  // One line, without its line end.
  void take(std::string_view line, Clock::time_point now = Clock::now());
  // The camera plays: what was held passes, and what comes later passes at once.
  void playing(Clock::time_point now = Clock::now());
  // The camera failed. Of what was held, only the first line that explains the failure passes,
  // when `explain` (the first failure of a streak); nothing more passes after this.
  void failed(bool explain);
  // The child has ended: the count of lines left out, if any.
  void finish();

  FfmpegReport& report() { return report_; }

 private:
  void pass(std::string_view line, Clock::time_point now);
  void writeSummary();
  bool isNoise(std::string_view line) const;

  std::string inputURL_;
  std::string label_;
  Writer write_;
  FfmpegReport report_;
  enum class Mode { holding, passing, closed } mode_;
  std::vector<std::string> held_;
  std::string explanation_;
  int passedInBurst_ = 0;
  std::uint64_t suppressed_ = 0;
  std::optional<Clock::time_point> lastLine_;
  std::optional<Clock::time_point> suppressedSince_;
  std::optional<Clock::time_point> lastSummary_;
};

// Reads ffmpeg's diagnostics until they end and hands `log` each line ("\r" ends ffmpeg's
// progress lines, "\n" the others; a line without an end is cut at 16 KB).
boost::asio::awaitable<void> passOnFfmpegLog(boost::asio::posix::stream_descriptor& diagnostics, FfmpegLog& log);

// Kills the child once `stop` is raised.
boost::asio::awaitable<void> killOnStop(StopSignal& stop, ChildProcess& child);
