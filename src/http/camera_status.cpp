#include "http/camera_status.hpp"

#include "common/json.hpp"
#include "http/http_text.hpp"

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
  // Nobody caches an answer that changes with every try.
  w.header().set(http::field::cache_control, "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  auto url = firstQueryValue(r.rawQuery, "url");
  if (!url || url->empty()) {
    w.setStatus(400);
    w.header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.write("url parameter required\n");
    co_return;
  }
  w.header().set(http::field::content_type, "application/json");
  w.write(cameraStatusJSON(cameraHistory().status(*url)) + "\n");
  co_return;
}
