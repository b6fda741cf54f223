/*
 * Chooses a handler by exact path and supplies the plain handlers and the CORS wrapper it can be
 * combined with. The router compares each path with its clean form first and redirects on a
 * difference, so handlers are reached only with clean paths. Handlers here just set headers and
 * append to the writer's buffer; the answer leaves when the caller runs the writer's finish().
 */
#include "http/server.hpp"

#include "http/http_text.hpp"
#include "http/index_html.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/url/url.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The path is already decoded, so set_path() must escape it again: target "/a b" with query "x=1"
// gives the location "/a%20b?x=1".
asio::awaitable<void> redirect(ResponseWriter& w, const Request& r, const std::string& target) {
  boost::urls::url path;
  path.set_path(target);
  // The query goes back exactly as it came, malformed escapes and all: it is not ours to judge.
  std::string location(path.encoded_path());
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.header().set(http::field::location, location);
  w.setStatus(301);
  if (r.method == "GET" || r.method == "HEAD") {
    w.header().set(http::field::content_type, "text/html; charset=utf-8");
    // The query is raw client text, so it is escaped before it enters the attribute.
    w.write("<a href=\"" + escapeHTML(location) + "\">Moved Permanently</a>.\n");
  }
  co_return;
}

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

asio::awaitable<void> Router::operator()(ResponseWriter& w, const Request& r) const {
  std::string clean = cleanPath(r.path);
  if (clean != r.path) {
    co_await redirect(w, r, clean);
    co_return;
  }
  const Handler* fallback = nullptr;
  for (const auto& [pattern, handler] : routes_) {
    // Only remembered here, so that a route registered after "/" still wins.
    if (pattern == "/")
      fallback = &handler;
    else if (pattern == r.path) {
      co_await handler(w, r);
      co_return;
    }
  }
  if (fallback) co_await (*fallback)(w, r);
}

Handler corsMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, const Request& r) -> asio::awaitable<void> {
    // Set before the handler runs, because a streamed answer sends its head with the first bytes.
    w.header().set("Access-Control-Allow-Origin", "*");
    w.header().set("Access-Control-Allow-Methods", "GET, OPTIONS");
    co_await next(w, r);
  };
}

asio::awaitable<void> handleIndex(ResponseWriter& w, const Request&) {
  w.header().set(http::field::content_type, "text/html; charset=utf-8");
  w.write(indexHTML);
  co_return;
}

asio::awaitable<void> handleHealth(ResponseWriter& w, const Request&) {
  w.header().set(http::field::content_type, "text/plain; charset=utf-8");
  // How a second copy of the program tells this one from another program on the port.
  w.header().set(http::field::server, "Pellucam");
  w.setStatus(200);
  w.write("ok");
  co_return;
}
