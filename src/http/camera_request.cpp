/*
 * Turns a request's url parameter into a CameraURL, or into a 400 refusal when it is missing,
 * empty or holds control characters.
 */
#include "http/camera_request.hpp"

#include "http/http_text.hpp"

boost::system::result<CameraURL, Refusal> cameraOf(const Request& request) {
  CameraURL camera(firstQueryValue(request.rawQuery, "url").value_or(""));
  if (camera.text().empty()) return Refusal{400, "url parameter required\n"};
  if (camera.hasControlCharacters()) return Refusal{400, "camera URL with control characters\n"};
  return camera;
}
