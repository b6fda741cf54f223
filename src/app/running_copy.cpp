#include "app/running_copy.hpp"

#include "http/service_port.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The health answer is two bytes; whatever holds the port may send anything.
constexpr std::uint64_t kBodyLimit = 64;
constexpr std::uint32_t kHeaderLimit = 8 * 1024;

bool namesThisProgram(std::string_view server) { return server == "Pellucam" || server.starts_with("Pellucam/"); }

}  // namespace

bool anotherCopyServes(std::chrono::milliseconds limit) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  // One deadline for the connection, the request and the answer: a program that holds the port
  // and never answers costs the start no more than this.
  stream.expires_after(limit);

  http::request<http::empty_body> request{http::verb::get, "/health", 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(servicePort));
  request.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  parser.header_limit(kHeaderLimit);
  bool answered = false;

  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), servicePort);
  stream.async_connect(endpoint, [&](beast::error_code error) {
    if (error) return;
    http::async_write(stream, request, [&](beast::error_code error, std::size_t) {
      if (error) return;
      http::async_read(stream, buffer, parser, [&](beast::error_code error, std::size_t) { answered = !error; });
    });
  });
  io.run();
  if (!answered) return false;
  const auto& answer = parser.get();
  return answer.result() == http::status::ok && namesThisProgram(answer[http::field::server]) && answer.body() == "ok";
}
