// Every request the service turns away gets the same kind of answer, whichever part of it refuses:
// a status and one plain line saying why, never cached, never sniffed as anything but text.
#pragma once
#include "camera/join_refusal.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/result.hpp>

#include <string>

struct Refusal {
  unsigned status;
  std::string text;  // one line, ending in "\n"
};

// What a refused join means to a viewer, for /stream and /video alike.
Refusal refusalOf(JoinRefusal refusal);

// The headers of a refusal. `withCORS`: the CORS pair goes with it where every answer of the route
// has it, so a page may read why; answers of the service's settings never carry it and may not be
// framed.
void setRefusalHeaders(boost::beast::http::fields& fields, bool withCORS);

// A refusal from a handler: the router's middleware has set the CORS pair already.
void answerRefusal(ResponseWriter& w, const Refusal& refusal);

// A refusal before any handler runs (at the door, for a malformed request, instead of a WebSocket
// upgrade), on a connection that closes after it, under the answers' send deadline. The refusal is
// taken by value: a coroutine keeps its own copy, whatever temporary it was made from.
boost::asio::awaitable<void> sendRefusal(boost::beast::tcp_stream& stream, Refusal refusal, bool withCORS);

// For boost::system::result<T, Refusal>::value(), which throws what a refusal holds.
[[noreturn]] void throw_exception_from_error(const Refusal& refusal, const boost::source_location& location);
