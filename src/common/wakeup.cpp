/*
 * Suspends a coroutine on a timer that a wake cancels.
 */
#include "common/wakeup.hpp"

#include "common/use_tuple.hpp"

namespace asio = boost::asio;

Wakeup::Wakeup(asio::any_io_executor executor) : timer_(std::move(executor)) {}

asio::awaitable<void> Wakeup::wait() {
  timer_.expires_at(Clock::time_point::max());
  co_await timer_.async_wait(useTuple);
}

asio::awaitable<bool> Wakeup::waitUntil(Clock::time_point deadline) {
  timer_.expires_at(deadline);
  // Cancelling completes the wait with an error, expiry without one.
  auto [ec] = co_await timer_.async_wait(useTuple);
  co_return static_cast<bool>(ec);
}
