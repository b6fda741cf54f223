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
};

// Starts getFfmpegPath() with `args` (after the program path). Without a process, `error` says why.
std::optional<FfmpegProcess> startFfmpeg(boost::asio::any_io_executor executor, const std::vector<std::string>& args,
                                         bool withInput, std::error_code& error);

// Passes ffmpeg's diagnostics on to standard error line by line, masked: ffmpeg names the camera
// URL, password included. A refused RTSP login shows only there; its status goes to `refusedLogin`.
boost::asio::awaitable<void> passOnFfmpegLog(boost::asio::posix::stream_descriptor& diagnostics,
                                             std::optional<int>& refusedLogin);

// Kills the child once `stop` is raised.
boost::asio::awaitable<void> killOnStop(StopSignal& stop, ChildProcess& child);
