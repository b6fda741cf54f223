// One ffmpeg child as the camera source and the transcoders use it: its arguments, its pipes, and
// its diagnostics passed on to our log through the display mask.
#pragma once
#include "child_process.hpp"
#include "one_shot_event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <optional>
#include <string>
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

// Starts getFfmpegPath() with `args` (after the program path). Without a process, `error` says why.
std::optional<FfmpegProcess> startFfmpeg(boost::asio::any_io_executor executor, const std::vector<std::string>& args,
                                         FfmpegInput inputs, std::error_code& error);

// Hands a child started with FfmpegInput::standardInputAndFilters its filters, then closes the
// pipe: ffmpeg reads them once its input has begun. False when the child is gone.
bool giveFilters(FfmpegProcess& process, const std::string& filters);

// What ffmpeg's diagnostics told of the camera.
struct FfmpegReport {
  std::optional<int> refusedLogin;  // a refused RTSP login shows only there
  bool missingTimestamps = false;   // a packet without a timestamp stopped the copy
};

// Passes ffmpeg's diagnostics on to standard error line by line, masked: ffmpeg names the camera
// URL, password included.
boost::asio::awaitable<void> passOnFfmpegLog(boost::asio::posix::stream_descriptor& diagnostics,
                                             FfmpegReport& report);

// Kills the child once `stop` is raised.
boost::asio::awaitable<void> killOnStop(StopSignal& stop, ChildProcess& child);
