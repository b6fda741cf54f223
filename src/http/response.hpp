#pragma once
#include "access/request_guard.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Every write of an answer, buffered or streamed, fails when the connection takes no byte of it for
// this long (unless the handler sets another limit): a client that stops reading, or sends
// pipelined requests and never reads their answers, must not hold its connection for ever.
inline constexpr auto answerSendDeadline = std::chrono::seconds(15);

// What a handler sees of a request: its method, its path (percent-decoded), its raw query, its
// body (small: see the server's limit), and who asks, as the door found it.
struct Request {
  std::string method;
  std::string path;
  std::string rawQuery;
  bool isHead = false;
  std::string body;
  Asker asker = Asker::localProgram;
  // The asking site's origin, when its browser told it.
  std::optional<std::string> askerOrigin;
  bool fromThisMachine = true;
};

// A handler's side of one answer. Headers and status may be set until the first byte leaves.
// A body given with write() is sent whole, with its length, when the handler returns; a body
// given with stream() leaves at once, in chunked transfer coding over HTTP/1.1.
class ResponseWriter {
 public:
  ResponseWriter(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& readBuffer, unsigned version,
                 bool isHead, bool keepAlive);

  boost::beast::http::fields& header() { return response_.base(); }
  void setStatus(unsigned status) { response_.result(status); }
  void write(std::string_view body) { response_.body().append(body); }

  // Sends the head on first use, then `bytes` as one chunk. An error means the viewer is gone.
  boost::asio::awaitable<boost::system::error_code> stream(std::span<const boost::asio::const_buffer> bytes);
  // A coroutine itself, so that `bytes` lives in its frame until the write is done.
  boost::asio::awaitable<boost::system::error_code> stream(boost::asio::const_buffer bytes) {
    co_return co_await stream(std::span(&bytes, 1));
  }

  // Completes when the connection fails, which is how a viewer that has gone shows itself while
  // nothing is written. A viewer that only closes its sending side is still watching. Bytes it
  // sends meanwhile (a pipelined request) are kept for the connection to read next.
  boost::asio::awaitable<void> waitForConnectionFailure();

  // Ends a streamed answer as a failure: the connection closes without the last chunk, so the
  // viewer sees an incomplete answer rather than a finished one.
  void abort();

  // Ends the answer: the buffered body, or the last chunk of a streamed one that was not aborted.
  boost::asio::awaitable<void> finish();

  // Caps the kernel's send buffer for this connection, so that a slow viewer's backlog stays with
  // us, where newer data can replace it.
  void limitSendBuffer(int bytes);

  // From now on, a connection that takes no byte of a write for `limit` (answerSendDeadline until
  // then) has failed: its viewer has stopped reading, and nothing else would ever end the write.
  void limitWriteStall(std::chrono::steady_clock::duration limit) { writeStallLimit_ = limit; }

  bool headersSent() const { return headersSent_; }
  bool connectionFailed() const { return connectionFailed_; }
  // False once the connection must close after this answer.
  bool keepAlive() const { return keepAlive_; }

 private:
  boost::asio::awaitable<boost::system::error_code> sendHead(bool chunked);
  template <class Buffers>
  boost::asio::awaitable<boost::system::error_code> writeWithStallLimit(const Buffers& buffers);
  void failConnection();
  void probeDeparture();

  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& readBuffer_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  bool isHead_;
  bool keepAlive_;
  bool headersSent_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  // The connection failed: nothing more can be sent on it.
  bool connectionFailed_ = false;
  bool aborted_ = false;
  std::optional<std::chrono::steady_clock::duration> writeStallLimit_;
};
