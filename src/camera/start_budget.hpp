// How fast new cameras may be started. Every start of a transcoder costs an ffmpeg process and a
// camera connection (a login, for cameras with credentials); a web page that asks for ever new
// camera URLs must not turn the service into a process launcher or a password tester, while a
// viewer page that loads a whole grid, or changes its layout, starts every tile at once.
#pragma once
#include <chrono>
#include <mutex>

// A token bucket: `burst` starts at once, refilled at `perSecond`. Safe for concurrent use.
class StartBudget {
 public:
  using Clock = std::chrono::steady_clock;
  StartBudget(double perSecond, double burst, Clock::time_point now = Clock::now());

  // Takes one start from the budget; false, taking nothing, when none is left.
  bool tryTake(Clock::time_point now = Clock::now());

 private:
  void refill(Clock::time_point now);

  const double perSecond_;
  const double burst_;
  mutable std::mutex mutex_;
  double tokens_;
  Clock::time_point refilled_;
};

// A service's budget: enough for a page of 20 tiles and two layout changes in a row (each one a
// new picture width, so 20 new transcoders) without a wait, then 4 starts a second.
inline constexpr double startBurst = 64;
inline constexpr double startsPerSecond = 4;
