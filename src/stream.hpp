#pragma once
#include "child_process.hpp"
#include "one_shot_event.hpp"
#include "response.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

// "/stream?url=<camera URL>": the camera as a multipart JPEG stream, one ffmpeg per viewer.
boost::asio::awaitable<void> handleMJPEG(ResponseWriter& w, const Request& r);

// Runs one stream, encoded `width` pixels wide, until the transcoder's output ends or the viewer leaves; returns with the stop
// signal raised, the transcoder reaped and the snapshot feeder, if any, finished.
boost::asio::awaitable<void> startStreamPipe(const std::string& streamURL, int width, ResponseWriter& w,
                                             StopSignal& stop);

// Kills the transcoder once the stream's stop signal is raised.
boost::asio::awaitable<void> killOnStop(StopSignal& stop, std::optional<ChildProcess>& cmd);
