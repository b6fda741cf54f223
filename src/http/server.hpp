#pragma once
#include "http/response.hpp"
#include "http/service_port.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, const Request&)>;

// Routes by exact path, "/" catching every path no other route takes. Paths not in clean form
// are redirected (301) to their clean form, with the query kept.
class Router {
 public:
  void handle(std::string pattern, Handler handler);
  boost::asio::awaitable<void> operator()(ResponseWriter& w, const Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// Sets the CORS header pair on every answer, then hands on.
Handler corsMiddleware(Handler next);

boost::asio::awaitable<void> handleIndex(ResponseWriter& w, const Request& r);
boost::asio::awaitable<void> handleHealth(ResponseWriter& w, const Request& r);

// Opens port 7788, logs the start line naming the addresses opened, and serves them on a
// background thread; returns at once. The service listens on loopback (127.0.0.1 and ::1) unless
// `listenAll` opens it to every local address.
void startHTTPServer(bool listenAll = false);

// For the program's end: no connection or stream runs on once this returns (waiting at most
// `limit` for the handler under way). Sockets stay open until the process ends.
void stopHTTPServer(std::chrono::milliseconds limit);
