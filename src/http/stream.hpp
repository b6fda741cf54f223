#pragma once
#include "camera/camera_registry.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

// "/stream?url=<camera URL>[&w=<width>]": the camera as a multipart JPEG stream. Viewers of the
// same camera at the same width share one transcoder. A camera that gives no picture gets a 502.
boost::asio::awaitable<void> handleMJPEG(CameraRegistry& cameras, ResponseWriter& w, const Request& r);
