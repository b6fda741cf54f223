#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// A one-shot broadcast that wakes both worlds: coroutines on the io_context and plain threads.
// Raising it more than once has no further effect.
class OneShotEvent {
 public:
  explicit OneShotEvent(boost::asio::any_io_executor executor);

  // Safe from any thread.
  void raise();
  bool isRaised() const;

  // For coroutines running on the event's executor.
  boost::asio::awaitable<void> wait();

  // For threads: waits until the event is raised or the deadline passes; true when raised.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  // Shared so that a raise posted from another thread never outlives the state it touches.
  struct State {
    explicit State(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    mutable std::mutex mutex;
    std::condition_variable raisedCondition;
    bool raised = false;
    boost::asio::steady_timer timer;  // touched only on the executor
  };
  std::shared_ptr<State> state_;
};

// Raised once to end a worker: a snapshot feeder, an ffmpeg child, an output.
using StopSignal = OneShotEvent;
