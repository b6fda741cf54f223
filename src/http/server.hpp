// The routes: requests by path, the CORS pair, and the answers that need nothing of the service.
#pragma once
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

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
