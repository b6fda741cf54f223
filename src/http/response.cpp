#include "http/response.hpp"

#include "common/use_tuple.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <sstream>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

template <class Message>
std::string serialized(const Message& message) {
  std::ostringstream text;
  text << message;
  return std::move(text).str();
}

// How much of a pipelined request we hold while a stream runs; past that the watcher stops reading.
constexpr size_t maxPendingRequestBytes = 64 * 1024;
}  // namespace

ResponseWriter::ResponseWriter(asio::ip::tcp::socket& socket, beast::flat_buffer& readBuffer, unsigned version,
                               bool isHead, bool keepAlive)
    : socket_(socket),
      readBuffer_(readBuffer),
      response_(http::status::ok, version),
      isHead_(isHead),
      keepAlive_(keepAlive) {}

asio::awaitable<error_code> ResponseWriter::sendHead(bool chunked) {
  headersSent_ = true;
  http::response<http::empty_body> head(std::move(response_.base()));
  if (chunked && head.version() >= 11) {
    head.chunked(true);
    chunked_ = true;
  } else if (!isHead_) {
    // HTTP/1.0 has no chunks: the body runs until the connection closes.
    keepAlive_ = false;
  }
  if (!keepAlive_) head.keep_alive(false);
  std::string text = serialized(head.base());
  error_code ec = co_await writeWithStallLimit(asio::buffer(text));
  if (ec) failConnection();
  co_return ec;
}

void ResponseWriter::failConnection() {
  connectionFailed_ = true;
  keepAlive_ = false;
}

template <class Buffers>
asio::awaitable<error_code> ResponseWriter::writeWithStallLimit(const Buffers& buffers) {
  const auto limit = writeStallLimit_.value_or(answerSendDeadline);
  // Piece by piece, so that a viewer who reads slowly but steadily is never cut off: only a write
  // that moves nothing for the whole limit counts as a departure.
  beast::buffers_suffix<Buffers> rest(buffers);
  asio::steady_timer deadline(socket_.get_executor());
  while (asio::buffer_size(rest) > 0) {
    deadline.expires_after(limit);
    auto outcome = co_await (socket_.async_write_some(rest, useTuple) || deadline.async_wait(useTuple));
    if (outcome.index() == 1) co_return asio::error::timed_out;
    auto [ec, written] = std::get<0>(outcome);
    if (ec) co_return ec;
    rest.consume(written);
  }
  co_return error_code{};
}

asio::awaitable<error_code> ResponseWriter::stream(std::span<const asio::const_buffer> bytes) {
  if (connectionFailed_) co_return asio::error::broken_pipe;
  if (!headersSent_) {
    if (error_code ec = co_await sendHead(true)) co_return ec;
  }
  if (isHead_ || asio::buffer_size(bytes) == 0) co_return error_code{};
  error_code ec;
  if (chunked_) {
    ec = co_await writeWithStallLimit(http::make_chunk(bytes));
  } else {
    ec = co_await writeWithStallLimit(bytes);
  }
  if (ec) failConnection();
  co_return ec;
}

asio::awaitable<void> ResponseWriter::waitForConnectionFailure() {
  for (;;) {
    if (readBuffer_.size() >= maxPendingRequestBytes) break;
    auto [ec, received] = co_await socket_.async_read_some(readBuffer_.prepare(4096), useTuple);
    // Aborted: the stream ended first and the connection lives on.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::eof) {
      // The viewer has closed its sending side and may still be reading; no request follows.
      keepAlive_ = false;
      probeDeparture();
      if (connectionFailed_) co_return;
      break;
    }
    if (ec) {
      failConnection();
      co_return;
    }
    readBuffer_.commit(received);
  }
  // Nothing more to read: only an error on the socket can tell now (a reset answers our next write
  // to a viewer that has gone).
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_error, useTuple);
  if (ec == asio::error::operation_aborted) co_return;
  failConnection();
}

// A viewer that closed its sending side looks the same as one that closed the connection, until
// something is sent: a closed connection answers with a reset. Before the answer's head there is
// nothing to send but an interim "100 Continue", which every HTTP/1.1 client must accept and skip.
void ResponseWriter::probeDeparture() {
  if (headersSent_ || response_.version() < 11) return;
  constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // Nothing else is being written before the head; a few bytes fit the empty send buffer at once.
  if (::send(socket_.native_handle(), interim.data(), interim.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    failConnection();
  }
}

void ResponseWriter::abort() {
  aborted_ = true;
  keepAlive_ = false;
}

void ResponseWriter::limitSendBuffer(int bytes) {
  error_code ignored;
  socket_.set_option(asio::socket_base::send_buffer_size(bytes), ignored);
}

asio::awaitable<void> ResponseWriter::finish() {
  if (finished_) co_return;
  finished_ = true;
  if (headersSent_) {
    // Whether the connection stays open afterwards is another matter: an answer that ends
    // properly always ends with its last chunk.
    if (chunked_ && !isHead_ && !aborted_ && !connectionFailed_) {
      if (error_code ec = co_await writeWithStallLimit(http::make_chunk_last())) failConnection();
    }
    co_return;
  }
  response_.prepare_payload();
  if (!keepAlive_) response_.keep_alive(false);
  // Whole, then written like a stream's chunks: a client that sends request after request and never
  // reads its answers must not hold the connection for ever.
  std::string text = isHead_ ? serialized(response_.base()) : serialized(response_);
  error_code ec = co_await writeWithStallLimit(asio::buffer(text));
  headersSent_ = true;
  if (ec) failConnection();
}
