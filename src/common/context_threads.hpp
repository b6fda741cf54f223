// The threads started beside an io context that hand their results to it (a snapshot camera's
// poller): the context's owner waits for them to end before it destroys the context, which they
// would otherwise post to. An io context's service, made on first use.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class ContextThreads : public boost::asio::execution_context::service {
  struct Count {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
  };

 public:
  using key_type = ContextThreads;
  static inline boost::asio::execution_context::id id;

  explicit ContextThreads(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), count_(std::make_shared<Count>()) {}

  // Held by the thread for its whole life, and let go after its last touch of the context.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<Count> count) : count_(std::move(count)) {
      std::lock_guard lock(count_->mutex);
      ++count_->running;
    }
    ~Ticket() {
      if (!count_) return;
      std::lock_guard lock(count_->mutex);
      --count_->running;
      count_->changed.notify_all();
    }
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;

   private:
    std::shared_ptr<Count> count_;
  };

  static Ticket enter(const boost::asio::any_io_executor& executor) {
    auto& threads =
        boost::asio::use_service<ContextThreads>(boost::asio::query(executor, boost::asio::execution::context));
    return Ticket(threads.count_);
  }

  // True once none runs; false when some still does at `deadline`.
  bool waitNone(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(count_->mutex);
    return count_->changed.wait_until(lock, deadline, [this] { return count_->running == 0; });
  }

 private:
  void shutdown() override {}

  std::shared_ptr<Count> count_;
};
