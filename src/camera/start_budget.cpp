#include "camera/start_budget.hpp"

#include <algorithm>

StartBudget::StartBudget(double perSecond, double burst, Clock::time_point now)
    : perSecond_(perSecond), burst_(burst), tokens_(burst), refilled_(now) {}

void StartBudget::refill(Clock::time_point now) {
  // A clock read out of order (two threads) adds nothing rather than taking back.
  if (now <= refilled_) return;
  std::chrono::duration<double> elapsed = now - refilled_;
  tokens_ = std::min(burst_, tokens_ + elapsed.count() * perSecond_);
  refilled_ = now;
}

bool StartBudget::tryTake(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  refill(now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}
