/*
 * Pairs a flag under a mutex, which threads wait for through a condition variable, with a timer
 * that coroutines wait on. raise() sets the flag once, notifies the threads, then moves the
 * timer's expiry on its executor.
 */
#include "common/one_shot_event.hpp"

#include "common/use_tuple.hpp"

#include <boost/asio/dispatch.hpp>

namespace asio = boost::asio;

OneShotEvent::OneShotEvent(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {
  // Never expires by itself, so wait() lasts until raise() moves it.
  state_->timer.expires_at(std::chrono::steady_clock::time_point::max());
}

void OneShotEvent::raise() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->raised) return;
    state_->raised = true;
  }
  state_->raisedCondition.notify_all();
  // An expiry in the past wakes the current waiters and lets later ones pass at once.
  asio::dispatch(state_->timer.get_executor(),
                 [state = state_] { state->timer.expires_at(std::chrono::steady_clock::time_point::min()); });
}

bool OneShotEvent::isRaised() const {
  std::lock_guard lock(state_->mutex);
  return state_->raised;
}

asio::awaitable<void> OneShotEvent::wait() {
  // A reference of the coroutine's own keeps the timer alive should the event go meanwhile.
  auto state = state_;
  co_await state->timer.async_wait(useTuple);
}

bool OneShotEvent::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  return state_->raisedCondition.wait_until(lock, deadline, [&] { return state_->raised; });
}
