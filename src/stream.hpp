#pragma once
#include "child_process.hpp"
#include "one_shot_event.hpp"
#include "response.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

// "/stream?url=<camera URL>[&w=<width>]": the camera as a multipart JPEG stream, one ffmpeg per
// viewer. A camera that gives no picture gets a 502; at most a fixed number of streams run at once.
boost::asio::awaitable<void> handleMJPEG(ResponseWriter& w, const Request& r);

// Runs one stream, encoded `width` pixels wide, until the viewer leaves or the camera fails (its
// output ends or falls silent), and ends a stream that failed after its first picture as a
// failure. Returns with the stop signal raised, the transcoder reaped and the snapshot feeder, if
// any, finished.
boost::asio::awaitable<void> startStreamPipe(const std::string& streamURL, int width, ResponseWriter& w,
                                             StopSignal& stop);

// Kills the transcoder once the stream's stop signal is raised.
boost::asio::awaitable<void> killOnStop(StopSignal& stop, std::optional<ChildProcess>& cmd);
