#pragma once
#include <glib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Carries operations from other threads onto the thread that runs GLib's default main context,
// and lets each caller return only once its operation ran there. Both desktop backends use it.
class LoopCalls {
 public:
  // Called on the loop's thread before the loop starts.
  void begin() { loopThread_ = std::this_thread::get_id(); }

  // Runs `body` on the loop's thread and returns once it ran there, or at once, without running
  // it, when the loop has already ended.
  void run(std::function<void()> body) {
    auto call = std::make_shared<Call>(std::move(body));
    {
      std::unique_lock lock(mutex_);
      if (loopEnded_) return;
      if (std::this_thread::get_id() == loopThread_) {
        lock.unlock();
        call->body();
        return;
      }
      auto* queued = new Queued{this, call};
      const guint source = g_idle_add_full(G_PRIORITY_DEFAULT, &LoopCalls::dispatch, queued,
                                           [](gpointer data) { delete static_cast<Queued*>(data); });
      pending_.push_back({call, source});
    }
    std::unique_lock lock(call->mutex);
    call->finished.wait(lock, [&] { return call->done; });
  }

  // Called on the loop's thread once the loop has returned: calls still queued will never run, so
  // their callers are let go and their sources removed.
  void end() {
    std::lock_guard lock(mutex_);
    loopEnded_ = true;
    for (const auto& p : pending_) {
      g_source_remove(p.source);
      p.call->finish();
    }
    pending_.clear();
  }

 private:
  struct Call {
    explicit Call(std::function<void()> body) : body(std::move(body)) {}
    std::function<void()> body;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;  // applied, or dropped because the loop ended first

    void finish() {
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      finished.notify_all();
    }
  };

  struct Queued {
    LoopCalls* calls;
    std::shared_ptr<Call> call;
  };

  struct Pending {
    std::shared_ptr<Call> call;
    guint source;
  };

  static gboolean dispatch(gpointer data) {
    auto& queued = *static_cast<Queued*>(data);
    {
      std::lock_guard lock(queued.calls->mutex_);
      std::erase_if(queued.calls->pending_, [&](const Pending& p) { return p.call == queued.call; });
    }
    queued.call->body();
    queued.call->finish();
    return G_SOURCE_REMOVE;
  }

  std::thread::id loopThread_;
  std::mutex mutex_;  // guards loopEnded_ and pending_
  bool loopEnded_ = false;
  std::vector<Pending> pending_;
};
