// The answer writer and the viewer relay over a real loopback connection.
#include "http/response.hpp"
#include "common/use_tuple.hpp"
#include "mjpeg/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A connected pair of loopback sockets: `server` for the writer, `client` for the test.
struct Connection {
  asio::io_context io;
  asio::ip::tcp::socket server{io};
  asio::ip::tcp::socket client{io};
  boost::beast::flat_buffer readBuffer;

  Connection() {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    client.open(asio::ip::tcp::v4());
    // A small window, so that a large write stays under way until the client reads.
    client.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }

  // Runs `answer` on the writer's side and reads what arrives until the server closes.
  std::string exchange(std::function<asio::awaitable<void>()> answer) {
    bool answered = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await answer();
          answered = true;
          server.shutdown(asio::socket_base::shutdown_send);
        },
        asio::detached);
    std::string received = readToEnd();
    EXPECT_TRUE(answered);
    return received;
  }

  std::string readToEnd() {
    std::string received;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          char buffer[65536];
          for (;;) {
            auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), useTuple);
            received.append(buffer, n);
            if (ec) co_return;
          }
        },
        asio::detached);
    io.run_for(10s);
    io.restart();
    return received;
  }
};

TEST(ResponseWriter, SendsABufferedBodyWholeWithItsLength) {
  struct Case {
    const char* name;
    unsigned version;
    bool isHead;
    bool keepAlive;
    std::string expected;
  };
  const Case cases[] = {
      {"HTTP/1.1", 11, false, true, "HTTP/1.1 404 Not Found\r\nX-Test: 1\r\nContent-Length: 6\r\n\r\nnone\r\n"},
      {"HEAD", 11, true, true, "HTTP/1.1 404 Not Found\r\nX-Test: 1\r\nContent-Length: 6\r\n\r\n"},
      {"closing", 11, false, false,
       "HTTP/1.1 404 Not Found\r\nX-Test: 1\r\nContent-Length: 6\r\nConnection: close\r\n\r\nnone\r\n"},
      {"HTTP/1.0", 10, false, false, "HTTP/1.0 404 Not Found\r\nX-Test: 1\r\nContent-Length: 6\r\n\r\nnone\r\n"},
  };
  for (const auto& c : cases) {
    Connection connection;
    ResponseWriter w(connection.server, connection.readBuffer, c.version, c.isHead, c.keepAlive);
    w.setStatus(404);
    w.header().set("X-Test", "1");
    w.write("no");
    w.write("ne\r\n");
    EXPECT_EQ(connection.exchange([&]() -> asio::awaitable<void> { co_await w.finish(); }), c.expected) << c.name;
    EXPECT_TRUE(w.headersSent()) << c.name;
    EXPECT_EQ(w.keepAlive(), c.keepAlive) << c.name;
  }
}

TEST(ResponseWriter, StreamsInChunksOverHttp11AndUntilTheCloseOverHttp10) {
  struct Case {
    const char* name;
    unsigned version;
    bool abort;
    std::string expected;
    bool keepAlive;
  };
  const Case cases[] = {
      {"chunked", 11, false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab|cd\r\n2\r\nef\r\n0\r\n\r\n",
       true},
      // An aborted stream lacks its last chunk: the viewer sees it incomplete.
      {"aborted", 11, true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab|cd\r\n2\r\nef\r\n", false},
      {"HTTP/1.0", 10, false, "HTTP/1.0 200 OK\r\n\r\nab|cdef", false},
  };
  for (const auto& c : cases) {
    Connection connection;
    ResponseWriter w(connection.server, connection.readBuffer, c.version, false, true);
    auto received = connection.exchange([&]() -> asio::awaitable<void> {
      const asio::const_buffer parts[] = {asio::buffer("ab", 2), asio::buffer("|cd", 3)};
      EXPECT_FALSE(co_await w.stream(parts));
      EXPECT_FALSE(co_await w.stream(asio::buffer("ef", 2)));
      EXPECT_FALSE(co_await w.stream(asio::const_buffer()));  // nothing to send: no empty last chunk
      if (c.abort) w.abort();
      co_await w.finish();
    });
    EXPECT_EQ(received, c.expected) << c.name;
    EXPECT_EQ(w.keepAlive(), c.keepAlive) << c.name;
  }
}

TEST(ResponseWriter, AViewerThatClosesIsSeenWhileNothingIsWritten) {
  Connection connection;
  ResponseWriter w(connection.server, connection.readBuffer, 11, false, true);
  bool seen = false;
  asio::co_spawn(
      connection.io,
      [&]() -> asio::awaitable<void> {
        co_await w.waitForConnectionFailure();
        seen = true;
      },
      asio::detached);
  connection.io.run_for(50ms);
  EXPECT_FALSE(seen);
  connection.client.close();
  for (int i = 0; i < 100 && !seen; ++i) connection.io.run_for(50ms);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(w.connectionFailed());
  EXPECT_FALSE(w.keepAlive());
}

constexpr std::string_view firstHead = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
constexpr std::string_view nextHead = "\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n";

SharedFrame frame(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

TEST(ViewerRelay, SendsFramesThatCameTogetherWhileTheViewerWasFree) {
  Connection connection;
  ResponseWriter w(connection.server, connection.readBuffer, 10, false, true);
  ViewerRelay relay(connection.io.get_executor());
  std::optional<RelayEnd> end;
  relay.offer(frame("A"));
  relay.offer(frame("B"));
  asio::co_spawn(
      connection.io,
      [&]() -> asio::awaitable<void> {
        end = co_await relay.run(w);
        connection.server.shutdown(asio::socket_base::shutdown_send);
      },
      asio::detached);
  connection.io.run_for(100ms);
  relay.offer(frame("C"));
  relay.cameraFailed();
  auto received = connection.readToEnd();
  EXPECT_EQ(received, "HTTP/1.0 200 OK\r\n\r\n" + std::string(firstHead) + "A" + std::string(nextHead) + "B" +
                          std::string(nextHead) + "C" + std::string(nextHead));
  EXPECT_EQ(end, RelayEnd::cameraFailed);
}

TEST(ViewerRelay, ABusyViewerGetsOnlyTheNewestWholeFrame) {
  Connection connection;
  ResponseWriter w(connection.server, connection.readBuffer, 10, false, true);
  ViewerRelay relay(connection.io.get_executor());
  std::optional<RelayEnd> end;
  // Far more than the kernel holds on both sides: the write stays under way until the viewer reads.
  const std::string large(8 * 1024 * 1024, 'L');
  relay.offer(frame(large));
  asio::co_spawn(
      connection.io,
      [&]() -> asio::awaitable<void> {
        end = co_await relay.run(w);
        connection.server.shutdown(asio::socket_base::shutdown_send);
      },
      asio::detached);
  connection.io.run_for(200ms);
  ASSERT_FALSE(end);
  relay.offer(frame("old"));
  relay.offer(frame("older?"));
  relay.offer(frame("newest"));
  relay.cameraFailed();
  auto received = connection.readToEnd();
  EXPECT_EQ(received.size(),
            std::string("HTTP/1.0 200 OK\r\n\r\n").size() + firstHead.size() + large.size() + 2 * nextHead.size() + 6);
  EXPECT_TRUE(received.ends_with(std::string(nextHead) + "newest" + std::string(nextHead)));
  EXPECT_EQ(received.find("old"), std::string::npos);
  EXPECT_EQ(end, RelayEnd::cameraFailed);
}

TEST(ViewerRelay, EndsWhenTheViewerLeaves) {
  Connection connection;
  ResponseWriter w(connection.server, connection.readBuffer, 11, false, true);
  ViewerRelay relay(connection.io.get_executor());
  std::optional<RelayEnd> end;
  asio::co_spawn(
      connection.io, [&]() -> asio::awaitable<void> { end = co_await relay.run(w); }, asio::detached);
  connection.io.run_for(50ms);
  connection.client.close();
  for (int i = 0; i < 100 && !end; ++i) connection.io.run_for(50ms);
  EXPECT_EQ(end, RelayEnd::viewerLeft);
  EXPECT_FALSE(w.headersSent()) << "nothing is sent before the first whole frame";
}

}  // namespace
