#include "http/camera_status.hpp"

#include "common/json.hpp"
#include "http/camera_request.hpp"

#include <boost/beast/http/field.hpp>

namespace http = boost::beast::http;

namespace {

std::string_view stateName(CameraState state) {
  switch (state) {
    case CameraState::unknown:
      return "unknown";
    case CameraState::connecting:
      return "connecting";
    case CameraState::playing:
      return "playing";
    case CameraState::failed:
      return "failed";
  }
  return "unknown";
}

}  // namespace

std::string cameraStatusJSON(const CameraStatus& status) {
  // Every value is one of a few fixed words or a number: nothing from the request is echoed.
  JsonObject json;
  json.string("state", stateName(status.state));
  if (status.reason) json.string("reason", reasonCode(*status.reason));
  if (status.retryIn) json.number("retryInMs", status.retryIn->count());
  return json.text();
}

boost::asio::awaitable<void> handleCameraStatus(ResponseWriter& w, const Request& r) {
  auto camera = cameraOf(r);
  if (!camera) {
    answerRefusal(w, camera.error());
    co_return;
  }
  // Nobody caches an answer that changes with every try.
  w.header().set(http::field::cache_control, "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set(http::field::content_type, "application/json");
  w.write(cameraStatusJSON(cameraHistory().status(camera->text())) + "\n");
  co_return;
}
