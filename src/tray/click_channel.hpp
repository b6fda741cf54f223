#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Hands a click to the tasks that wait for one at that very moment. A click nobody waits for is
// dropped, never queued: a stale click must not quit the program later.
class ClickChannel {
 public:
  // Blocks until the next click handed over while this call waits.
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiters_;
    const std::uint64_t seen = clicks_;
    clicked_.wait(lock, [&] { return clicks_ != seen; });
    --waiters_;
  }

  // As wait(), giving up after the time-out; true when a click arrived.
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ++waiters_;
    const std::uint64_t seen = clicks_;
    const bool clicked = clicked_.wait_for(lock, timeout, [&] { return clicks_ != seen; });
    --waiters_;
    return clicked;
  }

  // Wakes every task waiting now; false when there was none and the click was dropped.
  bool click() {
    {
      std::lock_guard lock(mutex_);
      if (waiters_ == 0) return false;
      ++clicks_;
    }
    clicked_.notify_all();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable clicked_;
  int waiters_ = 0;
  std::uint64_t clicks_ = 0;
};
