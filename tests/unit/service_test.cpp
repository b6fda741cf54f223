#include "http/service.hpp"

#include "ffmpeg/child_process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

ServiceConfig anyFreePort() {
  ServiceConfig config;
  config.port = 0;
  return config;
}

// The whole answer to GET /health on the service's first port, as a browser on this machine asks.
std::string askHealth(Service& service) {
  auto ports = service.ports();
  if (ports.empty()) return "no port";
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), ports.front()), ec);
  if (ec) return "connect: " + ec.message();
  std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

void expectHealthy(Service& service) {
  auto answer = askHealth(service);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
}

bool waitFor(auto condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Service, ServicesRunOneAfterAnother) {
  for (int round = 0; round < 3; ++round) {
    Service service(anyFreePort());
    service.start();
    ASSERT_FALSE(service.ports().empty());
    expectHealthy(service);
    auto port = service.ports().front();
    EXPECT_TRUE(service.stop());
    // Closed with the service, not at the process's end.
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    EXPECT_EQ(ec, asio::error::connection_refused) << "round " << round;
  }
}

TEST(Service, ServicesRunSideBySide) {
  Service first(anyFreePort()), second(anyFreePort());
  first.start();
  second.start();
  ASSERT_FALSE(first.ports().empty());
  ASSERT_FALSE(second.ports().empty());
  EXPECT_NE(first.ports().front(), second.ports().front());
  expectHealthy(first);
  expectHealthy(second);
  EXPECT_TRUE(first.stop());
  expectHealthy(second);
  EXPECT_TRUE(second.stop());
}

// Each service reaps its own children: one that has ended does not keep the next from starting any.
TEST(Service, AServiceStartsChildrenAfterAnotherHasEnded) {
  ServiceConfig quiet;
  quiet.listen = false;
  Service ended(quiet);
  ended.start();
  EXPECT_TRUE(ended.stop());
  auto refused = spawnChild(ended.io().get_executor(), "sleep", {"sleep", "30"}, {-1, 2, 2, -1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::operation_canceled);

  Service next(quiet);
  next.start();
  auto started = spawnChild(next.io().get_executor(), "sleep", {"sleep", "30"}, {-1, 2, 2, -1});
  ASSERT_TRUE(started) << started.error().message();
  std::optional<ChildProcess> child(std::move(*started));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(child->hasEnded()) << "started, and running";
  auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(next.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1500ms);
  EXPECT_TRUE(waitFor([&] { return child->hasEnded(); }, 1000ms)) << "killed by the service's end";
  child.reset();
}

}  // namespace
