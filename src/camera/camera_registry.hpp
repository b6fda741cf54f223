// Which camera sources and outputs run: one source per camera URL (matched by its exact text), one
// output per source and width step. The limits, the credential hold and who gives way at a limit
// are decided here.
#pragma once
#include "mjpeg/mjpeg_output.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <variant>

// A new camera connection or transcoder is a start, and starts come out of the start budget
// (start_budget.hpp): over it, a request is refused at once.
// At most this many cameras are connected at once, and at most this many transcoders run; they
// keep a web page from starting ffmpeg after ffmpeg. A camera or transcoder that is ending counts
// until its process or thread is gone.
constexpr int maxCameras = 64;
constexpr int maxRunningTranscoders = 64;
// At most this many viewers share one transcoder.
constexpr int maxViewersPerTranscoder = 64;

enum class JoinRefusal { tooManyTranscoders, tooManyStarts, tooManyViewers, credentialsRefused };

// The running output for this camera URL and width, or a newly started one (and its camera
// source, when the camera has none). Runs on the service's io thread, as does everything here.
// `reach` says whom it is for: a viewer on another machine gets cameras of its own (camera_reach.hpp).
boost::asio::awaitable<std::variant<std::shared_ptr<MJPEGOutput>, JoinRefusal>> joinCamera(
    std::string streamURL, int width, CameraReach reach = CameraReach::anywhere);

// The running source for this camera URL, or a newly started one, for a user of its own packets.
boost::asio::awaitable<std::variant<std::shared_ptr<CameraSource>, JoinRefusal>> joinSource(
    std::string streamURL, CameraReach reach = CameraReach::anywhere);
