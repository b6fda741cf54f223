// What the service knows of each camera URL lately: whether it plays, is being connected, or
// failed and why; and, for the log, the streak of failures of a camera that keeps failing. A viewer
// page asks again every few seconds after a failure, so without the streak every try of every
// failing tile would add its lines: the log says once that a camera failed and why, then at most
// once a minute how many tries failed since, and once that it plays again (its start line, held
// back while it failed).
//
// Kept per camera URL as written (the text the registry matches), in a bounded table: entries
// nothing has touched for longest go first. Safe for concurrent use.
#pragma once
#include "camera/failure_reason.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

enum class CameraState { unknown, connecting, playing, failed };

struct CameraStatus {
  CameraState state = CameraState::unknown;
  // Failed: why. Connecting after a failure: why the last try failed.
  std::optional<FailureReason> reason;
  // Held: until the camera may be asked again.
  std::optional<std::chrono::milliseconds> retryIn;
};

class CameraHistory {
 public:
  using Clock = std::chrono::steady_clock;

  // A failure is reported for this long after it happened; after that nothing is known.
  static constexpr auto failureMemory = std::chrono::minutes(1);
  // A streak is forgotten after this long without a try: a camera failing again later is news.
  static constexpr auto streakMemory = std::chrono::minutes(10);
  // At most one line a minute about a camera that keeps failing for the same reason.
  static constexpr auto repeatInterval = std::chrono::minutes(1);

  explicit CameraHistory(std::size_t capacity = 512) : capacity_(capacity) {}

  struct Begun {
    std::uint64_t connection = 0;  // tells this connection from a later one of the same URL
    bool logStart = true;          // false while the camera keeps failing
  };
  // A connection to the camera begins.
  Begun connecting(const std::string& url, Clock::time_point now = Clock::now());

  // Its first picture (or a transcoder's, which shows the camera plays). The line to log when the
  // camera had been failing: its start line, held back until now.
  std::optional<std::string> playing(const std::string& url, std::string_view maskedURL, std::uint64_t connection,
                                     Clock::time_point now = Clock::now());

  // The connection ended without a failure (nobody watched any more).
  void ended(const std::string& url, std::uint64_t connection, Clock::time_point now = Clock::now());

  struct Failure {
    FailureReason reason;
    std::string detail;  // the log's words: "Connection refused", "no first picture (last fetch: ...)"
    std::optional<Clock::duration> retryIn;
  };
  // Whether a failure for `reason` now would only repeat the streak the camera is in.
  bool repeats(const std::string& url, FailureReason reason, Clock::time_point now = Clock::now()) const;
  // A failed try: the line to log, if any ("Stream failed: ..." or, a minute on, "Stream still failing: ...").
  std::optional<std::string> failed(const std::string& url, std::string_view maskedURL, const Failure& failure,
                                    Clock::time_point now = Clock::now());
  // A stream the service itself refused (its limits): shown, never logged here (the registry logs
  // its refusals itself, once per burst) and no part of a streak.
  void refused(const std::string& url, FailureReason reason, Clock::time_point now = Clock::now());

  CameraStatus status(const std::string& url, Clock::time_point now = Clock::now()) const;

  std::size_t size() const;

 private:
  struct Entry {
    CameraState state = CameraState::unknown;
    std::uint64_t connection = 0;
    Clock::time_point touched{};
    // What /status tells.
    std::optional<FailureReason> lastReason;
    Clock::time_point lastFailure{};
    std::optional<Clock::time_point> retryAt;
    // The streak, for the log.
    std::optional<FailureReason> streakReason;
    Clock::time_point lastTry{};
    Clock::time_point lastLine{};
    std::uint64_t streakTries = 0;
    std::uint64_t triesSinceLine = 0;
  };
  Entry& entryFor(const std::string& url, Clock::time_point now);
  static bool inStreak(const Entry& entry, Clock::time_point now);
  void makeRoom(Clock::time_point now);

  std::size_t capacity_;
  std::uint64_t nextConnection_ = 1;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process's history, fed by camera sources, transcoders and the registry, read by /status.
CameraHistory& cameraHistory();
