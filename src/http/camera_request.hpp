// The camera a request names ("url=<camera URL>" in its query), read once where the request enters
// and passed on as a CameraURL; or why it names none the service will contact.
#pragma once
#include "camera/camera_url.hpp"
#include "http/refusal.hpp"
#include "http/response.hpp"

#include <boost/system/result.hpp>

boost::system::result<CameraURL, Refusal> cameraOf(const Request& request);
