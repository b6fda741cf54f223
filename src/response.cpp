/*
 * Writes one HTTP response, either whole from response_ in finish() or piece by piece through
 * stream(), which sends the head before its first bytes. headersSent_ tells finish() which way was
 * taken. keepAlive_ turns false once a write fails, the peer goes or the body can end only with
 * the connection, and no method here sets it back to true.
 */
#include "response.hpp"

#include "use_tuple.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {
// How much of a pipelined request we hold while a stream runs; past that the watcher stops reading.
constexpr size_t maxPendingRequestBytes = 64 * 1024;
}  // namespace

ResponseWriter::ResponseWriter(asio::ip::tcp::socket& socket, beast::flat_buffer& readBuffer, unsigned version,
                               bool isHead, bool keepAlive)
    : socket_(socket), readBuffer_(readBuffer), response_(http::status::ok, version), isHead_(isHead),
      keepAlive_(keepAlive) {}

asio::awaitable<error_code> ResponseWriter::sendHead(bool chunked) {
  // Set before the write, so that even after a failed head finish() won't send a second one;
  // response_ has given up its fields by then.
  headersSent_ = true;
  http::response<http::empty_body> head(std::move(response_.base()));
  // Versions are major times ten plus minor, so 11 is HTTP/1.1.
  if (chunked && head.version() >= 11) {
    head.chunked(true);
    chunked_ = true;
  } else if (!isHead_) {
    // HTTP/1.0 has no chunks: the body runs until the connection closes.
    keepAlive_ = false;
  }
  if (!keepAlive_) head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(head);
  auto [ec, written] = co_await http::async_write_header(socket_, serializer, useTuple);
  if (ec) keepAlive_ = false;
  co_return ec;
}

asio::awaitable<error_code> ResponseWriter::stream(asio::const_buffer bytes) {
  if (!headersSent_) {
    if (error_code ec = co_await sendHead(true)) co_return ec;
  }
  // An empty chunk would mark the end of the body, so empty input stops here.
  if (isHead_ || bytes.size() == 0) co_return error_code{};
  error_code ec;
  if (chunked_) {
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, http::make_chunk(bytes), useTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, bytes, useTuple);
  }
  if (ec) keepAlive_ = false;
  co_return ec;
}

asio::awaitable<void> ResponseWriter::waitForPeerDeparture() {
  for (;;) {
    if (readBuffer_.size() >= maxPendingRequestBytes) {
      // A client that floods a running stream with requests: only the relay's writes can tell now.
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_error, useTuple);
      if (ec == asio::error::operation_aborted) co_return;
      break;
    }
    auto [ec, received] = co_await socket_.async_read_some(readBuffer_.prepare(4096), useTuple);
    // Aborted: the stream ended first and the connection lives on.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) break;
    // Bytes arriving now belong to a later request; they stay in the buffer for whoever parses it
    // next.
    readBuffer_.commit(received);
  }
  keepAlive_ = false;
}

asio::awaitable<void> ResponseWriter::finish() {
  if (finished_) co_return;
  finished_ = true;
  if (headersSent_) {
    // After a failed write keepAlive_ is already false, so nothing more goes out; a HEAD answer
    // has no body to end.
    if (chunked_ && !isHead_ && keepAlive_) {
      auto [ec, written] = co_await asio::async_write(socket_, http::make_chunk_last(), useTuple);
      if (ec) keepAlive_ = false;
    }
    co_return;
  }
  // Sets Content-Length from the body, so a HEAD answer states the length without sending the
  // body.
  response_.prepare_payload();
  if (!keepAlive_) response_.keep_alive(false);
  error_code ec;
  if (isHead_) {
    http::response_serializer<http::string_body> serializer(response_);
    std::tie(ec, std::ignore) = co_await http::async_write_header(socket_, serializer, useTuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(socket_, response_, useTuple);
  }
  headersSent_ = true;
  if (ec) keepAlive_ = false;
}
