#include "http/stream.hpp"

#include "camera/camera_registry.hpp"
#include "camera/camera_url.hpp"
#include "http/http_text.hpp"
#include "mjpeg/relay.hpp"
#include "mjpeg/width_steps.hpp"

#include <boost/beast/http/field.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

void replyText(ResponseWriter& w, unsigned status, std::string_view text) {
  w.setStatus(status);
  w.header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.header().erase(http::field::cache_control);
  w.write(text);
}

}  // namespace

asio::awaitable<void> handleMJPEG(CameraRegistry& cameras, ResponseWriter& w, const Request& r) {
  std::string streamURL = firstQueryValue(r.rawQuery, "url").value_or("");
  if (streamURL.empty()) {
    replyText(w, 400, "url parameter required\n");
    w.header().set("X-Content-Type-Options", "nosniff");
    co_return;
  }

  if (CameraURL(streamURL).hasControlCharacters()) {
    replyText(w, 400, "camera URL with control characters\n");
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
  auto joined = co_await cameras.joinCamera(streamURL, pictureWidthFor(firstQueryValue(r.rawQuery, "w")), reach);
  if (auto* refusal = std::get_if<JoinRefusal>(&joined)) {
    switch (*refusal) {
      case JoinRefusal::credentialsRefused:
        replyText(w, 502, "camera stream unavailable\n");
        break;
      case JoinRefusal::tooManyTranscoders:
        replyText(w, 503, "too many streams running\n");
        break;
      case JoinRefusal::tooManyStarts:
        replyText(w, 503, "too many streams starting\n");
        break;
      case JoinRefusal::tooManyViewers:
        replyText(w, 503, "too many viewers of this camera\n");
        break;
    }
    co_return;
  }

  ViewerRelay relay(executor);
  RelayEnd end;
  {
    Viewing viewing(std::get<std::shared_ptr<MJPEGOutput>>(std::move(joined)), relay);
    end = co_await relay.run(w);
  }
  if (end == RelayEnd::cameraFailed && w.headersSent()) {
    // A stream that showed pictures ends as a failure, so the viewer can tell and ask again.
    w.abort();
  }
  if (!w.headersSent()) {
    // Not one picture came out: the camera could not be read. A 200 with an empty body would
    // leave the viewer's picture blank forever; an error status lets it show the failure.
    replyText(w, 502, "camera stream unavailable\n");
  }
}
