// Wakes a coroutine that waits for news from its own executor: a queue filled, a failure, a stop.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

class Wakeup {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Wakeup(boost::asio::any_io_executor executor);

  // Ends the current wait. A wake while nobody waits is lost: the waiter looks at what it waits
  // for before each wait, on the same executor, so nothing comes between the look and the wait.
  void wake() { timer_.cancel(); }

  // Until woken.
  boost::asio::awaitable<void> wait();
  // Until woken or `deadline`; true when woken.
  boost::asio::awaitable<bool> waitUntil(Clock::time_point deadline);

 private:
  // A pending wait on it is what a wake cancels.
  boost::asio::steady_timer timer_;
};
