#include "camera/start_budget.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = StartBudget::Clock;

int takeAll(StartBudget& budget, Clock::time_point now) {
  int taken = 0;
  while (taken < 1000 && budget.tryTake(now)) ++taken;
  return taken;
}

TEST(StartBudget, ABurstAtOnceThenTheRate) {
  const Clock::time_point t0{};
  StartBudget budget(4, 64, t0);
  EXPECT_EQ(takeAll(budget, t0), 64);
  EXPECT_FALSE(budget.tryTake(t0 + 200ms));
  EXPECT_TRUE(budget.tryTake(t0 + 250ms));
  EXPECT_FALSE(budget.tryTake(t0 + 260ms));
  EXPECT_EQ(takeAll(budget, t0 + 2250ms), 8);
  // Unused time fills the bucket up to the burst, never beyond.
  EXPECT_EQ(takeAll(budget, t0 + 1h), 64);
  // A clock read out of order takes nothing back.
  EXPECT_FALSE(budget.tryTake(t0));
  EXPECT_TRUE(budget.tryTake(t0 + 1h + 250ms));
}

TEST(StartBudget, TheServicesBudgetLoadsAGridAndTwoLayoutChanges) {
  // 20 tiles, then the same 20 at two other widths: every one a new transcoder.
  const Clock::time_point t0{};
  StartBudget budget(startsPerSecond, startBurst, t0);
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(budget.tryTake(t0 + i * 10ms)) << i;
  // A page that keeps opening new cameras gets a few a second.
  EXPECT_LE(takeAll(budget, t0 + 10s), static_cast<int>(startBurst));
  EXPECT_EQ(takeAll(budget, t0 + 11s), static_cast<int>(startsPerSecond));
}

}  // namespace
