// GET /status?url=<camera URL>: what the service knows of that camera, for the viewer page to say
// why a tile shows no picture. It only reads what the service has met already: it never contacts
// the camera and never starts anything.
//
// The answer is JSON, one object:
//   {"state":"playing"}                      the camera's connection has pictures
//   {"state":"connecting"}                   a connection is being made; after a failure it
//   {"state":"connecting","reason":"<code>"} carries the reason of the last one
//   {"state":"failed","reason":"<code>"}     it failed within the last minute
//   {"state":"failed","reason":"held","retryInMs":<n>}  (and login-refused, while its password is held)
//   {"state":"unknown"}                      nothing is known (never asked, or long ago)
// The codes, stable (see failure_reason.hpp):
//   login-refused  the camera refused the login (401/403); retryInMs, when given, says when this
//                  password will be tried again
//   unreachable    nothing answers at that address (connection refused, unreachable, time-out)
//   not-a-stream   something answers, but not with a camera stream (404, no picture, no video)
//   bad-address    the URL cannot be used (no or unknown scheme, malformed, this service itself)
//   stopped        the camera sent pictures, then stopped or ended its stream
//   held           the account is not asked for a while after refused logins; retryInMs says
//                  when it will be asked again
//   busy           the service refused the stream: too many cameras, streams or viewers
//   internal       the service could not start what the stream needs
// Without a url parameter the answer is 400.
#pragma once
#include "camera/camera_history.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

// The JSON text of one status.
std::string cameraStatusJSON(const CameraStatus& status);

boost::asio::awaitable<void> handleCameraStatus(ResponseWriter& w, const Request& r);
