#include "common/wakeup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = Wakeup::Clock;

TEST(Wakeup, EachWakeEndsOneWait) {
  asio::io_context io;
  Wakeup wakeup(io.get_executor());
  int woken = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          co_await wakeup.wait();
          ++woken;
        }
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(woken, 0);
  for (int expected = 1; expected <= 3; ++expected) {
    wakeup.wake();
    io.poll();
    EXPECT_EQ(woken, expected);
  }
  EXPECT_TRUE(io.stopped());
}

TEST(Wakeup, ADeadlineEndsTheWaitUnwokenAndLeavesNoExpiryBehind) {
  asio::io_context io;
  Wakeup wakeup(io.get_executor());
  std::optional<bool> timedWait;
  std::optional<bool> wokenWait;
  bool plainWaitEnded = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        timedWait = co_await wakeup.waitUntil(Clock::now() + 10ms);
        // A deadline in the past must not make the next plain wait pass at once.
        co_await wakeup.waitUntil(Clock::now() - 1s);
        co_await wakeup.wait();
        plainWaitEnded = true;
        wokenWait = co_await wakeup.waitUntil(Clock::now() + 1h);
      },
      asio::detached);
  for (int i = 0; i < 100 && !timedWait; ++i) io.run_one_for(50ms);
  io.poll();
  ASSERT_EQ(timedWait, false);
  EXPECT_FALSE(plainWaitEnded);
  wakeup.wake();
  io.poll();
  EXPECT_TRUE(plainWaitEnded);
  EXPECT_FALSE(wokenWait.has_value());
  wakeup.wake();
  io.poll();
  EXPECT_EQ(wokenWait, true);
}

}  // namespace
