#include "http/stream.hpp"

#include "camera/camera_registry.hpp"
#include "camera/camera_url.hpp"
#include "http/camera_request.hpp"
#include "http/http_text.hpp"
#include "http/refusal.hpp"
#include "mjpeg/relay.hpp"
#include "mjpeg/width_steps.hpp"

#include <boost/beast/http/field.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<void> handleMJPEG(CameraRegistry& cameras, ResponseWriter& w, const Request& r) {
  auto camera = cameraOf(r);
  if (!camera) {
    answerRefusal(w, camera.error());
    co_return;
  }

  w.header().set(http::field::content_type, "multipart/x-mixed-replace; boundary=frame");
  w.header().set(http::field::cache_control, "no-cache");
  w.header().set(http::field::connection, "keep-alive");
  if (r.isHead) {
    // A HEAD request gets the stream's head; no transcoder runs for a body nobody reads.
    co_await w.stream(asio::const_buffer());
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  auto reach = r.fromThisMachine ? CameraReach::anywhere : CameraReach::notThisMachine;
  auto joined = co_await cameras.joinCamera(*camera, pictureWidthFor(firstQueryValue(r.rawQuery, "w")), reach);
  if (!joined) {
    answerRefusal(w, refusalOf(joined.error()));
    co_return;
  }

  ViewerRelay relay(executor);
  RelayEnd end;
  {
    Viewing viewing(std::move(*joined), relay);
    end = co_await relay.run(w);
  }
  if (end == RelayEnd::cameraFailed && w.headersSent()) {
    // A stream that showed pictures ends as a failure, so the viewer can tell and ask again.
    w.abort();
  }
  if (!w.headersSent()) {
    // Not one picture came out: the camera could not be read. A 200 with an empty body would
    // leave the viewer's picture blank forever; an error status lets it show the failure.
    answerRefusal(w, {502, "camera stream unavailable\n"});
  }
}
