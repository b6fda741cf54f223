/*
 * Gives refusals their status, headers and text along two ways out. answerRefusal fills in a
 * handler's ResponseWriter, while sendRefusal builds a whole HTTP/1.1 response and writes it to
 * the stream itself. Both take their common headers from setRefusalHeaders.
 */
#include "http/refusal.hpp"

#include "common/use_tuple.hpp"

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace http = boost::beast::http;

Refusal refusalOf(JoinRefusal refusal) {
  switch (refusal) {
    case JoinRefusal::credentialsRefused:
      return {502, "camera stream unavailable\n"};
    case JoinRefusal::tooManyTranscoders:
      return {503, "too many streams running\n"};
    case JoinRefusal::tooManyStarts:
      return {503, "too many streams starting\n"};
    case JoinRefusal::tooManyViewers:
      return {503, "too many viewers of this camera\n"};
  }
  // The switch has no default, so a compiler can warn when a new JoinRefusal lacks a case; this
  // answers a value outside the named ones.
  return {500, "internal error\n"};
}

void setRefusalHeaders(http::fields& fields, bool withCORS) {
  fields.set(http::field::content_type, "text/plain; charset=utf-8");
  fields.set(http::field::cache_control, "no-store");
  fields.set("X-Content-Type-Options", "nosniff");
  if (withCORS) {
    fields.set("Access-Control-Allow-Origin", "*");
    fields.set("Access-Control-Allow-Methods", "GET, OPTIONS");
  } else {
    fields.set("X-Frame-Options", "DENY");
    fields.set("Content-Security-Policy", "frame-ancestors 'none'");
  }
}

void answerRefusal(ResponseWriter& w, const Refusal& refusal) {
  w.setStatus(refusal.status);
  setRefusalHeaders(w.header(), true);
  w.write(refusal.text);
}

boost::asio::awaitable<void> sendRefusal(boost::beast::tcp_stream& stream, Refusal refusal, bool withCORS) {
  http::response<http::string_body> response(static_cast<http::status>(refusal.status), 11);
  setRefusalHeaders(response.base(), withCORS);
  response.set(http::field::connection, "close");
  response.body() = refusal.text;
  response.prepare_payload();
  stream.expires_after(answerSendDeadline);
  // useTuple hands a write error back as a value, and it is dropped: the connection closes after
  // this answer either way.
  co_await http::async_write(stream, response, useTuple);
  stream.expires_never();
}

// boost::system::result finds this by argument-dependent lookup, so it must stay in the same
// namespace as Refusal.
void throw_exception_from_error(const Refusal& refusal, const boost::source_location& location) {
  boost::throw_exception(std::runtime_error("refused: " + refusal.text), location);
}
