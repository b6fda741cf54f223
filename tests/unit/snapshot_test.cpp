#include "snapshot/snapshot_poller.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;
using Ms = std::chrono::milliseconds;

constexpr Ms period = 33ms;
constexpr Ms horizon = 2000ms;

// A feeder loop over Ticker on a simulated clock: when each fetch starts, in ms after the start.
std::vector<long> fetchStarts(const std::vector<Ms>& fetchDurations) {
  const Clock::time_point start{};
  Ticker ticker(start, period);
  auto now = start;
  std::vector<long> starts;
  for (size_t i = 0;; ++i) {
    now = std::max(now, ticker.next());  // the wait: returns at once when a tick is pending
    if (now - start >= horizon) break;
    ticker.take(now);
    starts.push_back(std::chrono::duration_cast<Ms>(now - start).count());
    now += fetchDurations[i % fetchDurations.size()];
  }
  return starts;
}

// The reference: ticks every period into a mailbox of one slot, which drops a tick when full; the
// feeder empties it whenever it is free.
std::vector<long> mailboxStarts(const std::vector<Ms>& fetchDurations) {
  std::vector<long> starts;
  long busyUntil = 0;
  bool pending = false;
  size_t fetches = 0;
  auto startFetch = [&](long at) {
    if (at < horizon.count()) starts.push_back(at);
    busyUntil = at + fetchDurations[fetches++ % fetchDurations.size()].count();
  };
  for (long tick = period.count(); tick < horizon.count() + 10 * period.count(); tick += period.count()) {
    if (pending && busyUntil < tick) {
      pending = false;
      startFetch(busyUntil);
    }
    if (busyUntil <= tick)
      startFetch(tick);
    else
      pending = true;
  }
  return starts;
}

TEST(Ticker, KeepsAtMostOnePendingTick) {
  const std::vector<std::vector<Ms>> cases = {
      {1ms},                                                  // a quick camera: one fetch on every tick
      {100ms},                                                // a slow one: back to back, about ten a second
      {50ms},                                                 // between one and two periods
      {33ms},                                                 // exactly one period
      {5ms, 200ms, 5ms, 5ms, 70ms, 34ms, 1ms, 2000ms, 10ms},  // a mix, with a time-out
  };
  for (const auto& durations : cases) {
    auto starts = fetchStarts(durations);
    EXPECT_EQ(starts, mailboxStarts(durations)) << "first duration " << durations.front().count() << " ms";
  }
}

TEST(Ticker, FirstTickComesOnePeriodAfterTheStart) {
  auto starts = fetchStarts({1ms});
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.front(), 33);
  EXPECT_EQ(starts.size(), 60u);  // 2 s at 33 ms
  auto slow = fetchStarts({100ms});
  EXPECT_EQ((std::vector<long>(slow.begin(), slow.begin() + 4)), (std::vector<long>{33, 133, 233, 333}));
}

}  // namespace
