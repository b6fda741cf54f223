/*
 * Keeps, under one mutex, a bounded table of what each camera URL last did, and decides which log
 * lines its failures deserve. connecting() hands out a number that playing() and ended() bring
 * back, which tells a late report from a current one. An entry holds two memories side by side:
 * the last failure, which status() shows briefly, and the streak, which decides what is logged.
 */
#include "camera/camera_history.hpp"

#include <algorithm>
#include <utility>

namespace {

std::string triesText(std::uint64_t tries) { return std::to_string(tries) + (tries == 1 ? " try" : " tries"); }

}  // namespace

// True also means that streakReason is set, so callers may dereference it. A last try exactly
// streakMemory old is already outside the streak.
bool CameraHistory::inStreak(const Entry& entry, Clock::time_point now) {
  return entry.streakReason && now - entry.lastTry < streakMemory;
}

// Call with the mutex held, and use the reference only under it, since a later call may erase the
// entry. Room is made only for a new URL, so a known one pushes nothing out.
CameraHistory::Entry& CameraHistory::entryFor(const std::string& url, Clock::time_point now) {
  auto found = entries_.find(url);
  if (found == entries_.end()) {
    makeRoom(now);
    found = entries_.emplace(url, Entry{}).first;
  }
  found->second.touched = now;
  return found->second;
}

void CameraHistory::makeRoom(Clock::time_point now) {
  if (entries_.size() < capacity_) return;
  // No live streak is lost here: failed() sets touched and lastTry together, so an entry untouched
  // this long is out of its streak too.
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.touched >= streakMemory; });
  if (entries_.size() < capacity_) return;
  // A page asking for ever new URLs must not grow the table: the least recent entry goes.
  auto oldest = std::ranges::min_element(entries_, {}, [](const auto& item) { return item.second.touched; });
  entries_.erase(oldest);
}

CameraHistory::Begun CameraHistory::connecting(const std::string& url, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Entry& entry = entryFor(url, now);
  entry.state = CameraState::connecting;
  entry.connection = nextConnection_++;
  return {entry.connection, !inStreak(entry, now)};
}

std::optional<std::string> CameraHistory::playing(const std::string& url, std::string_view maskedURL,
                                                  std::uint64_t connection, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Entry& entry = entryFor(url, now);
  // Once one connection plays, another's report changes nothing; otherwise the reporting one takes
  // the entry over.
  if (entry.connection != connection && entry.state == CameraState::playing) return std::nullopt;
  entry.state = CameraState::playing;
  entry.connection = connection;
  entry.lastReason.reset();
  entry.retryAt.reset();
  // Streak and count are read before the resets below wipe them. The count includes the first
  // failure, so three in a row give "plays again after 3 tries failed".
  bool wasFailing = inStreak(entry, now);
  auto tries = entry.streakTries;
  entry.streakReason.reset();
  entry.streakTries = entry.triesSinceLine = 0;
  if (!wasFailing) return std::nullopt;
  // The start line held back while it failed, now that it plays.
  return "Ondrix Streaming started: " + std::string(maskedURL) + " (plays again after " + triesText(tries) + " failed)";
}

void CameraHistory::ended(const std::string& url, std::uint64_t connection, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(url);
  // A later connection of the same URL has taken over.
  if (found == entries_.end() || found->second.connection != connection) return;
  Entry& entry = found->second;
  entry.touched = now;
  // playing() cleared lastReason, so a camera that played becomes unknown, while one that was
  // still connecting falls back to its earlier failure, if it had one.
  if (entry.state == CameraState::connecting || entry.state == CameraState::playing)
    entry.state = entry.lastReason ? CameraState::failed : CameraState::unknown;
}

bool CameraHistory::repeats(const std::string& url, FailureReason reason, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(url);
  return found != entries_.end() && inStreak(found->second, now) && sameTrouble(*found->second.streakReason, reason);
}

std::optional<std::string> CameraHistory::failed(const std::string& url, std::string_view maskedURL,
                                                 const Failure& failure, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Entry& entry = entryFor(url, now);
  entry.state = CameraState::failed;
  entry.lastReason = failure.reason;
  entry.lastFailure = now;
  entry.retryAt.reset();
  if (failure.retryIn) entry.retryAt = now + *failure.retryIn;

  // Must come before lastTry becomes now, or a lapsed streak would look alive. A different trouble
  // or a lapsed streak starts a new one and is logged at once.
  bool repeat = inStreak(entry, now) && sameTrouble(*entry.streakReason, failure.reason);
  entry.lastTry = now;
  if (!repeat) {
    entry.streakReason = failure.reason;
    entry.streakTries = 1;
    entry.triesSinceLine = 0;
    entry.lastLine = now;
    return "Stream failed: " + std::string(maskedURL) + ": " + failure.detail;
  }
  ++entry.streakTries;
  ++entry.triesSinceLine;
  // With the first line at 0 s and repeats at 20, 40 and 60 s, the first two stay silent and the
  // third reports 3 tries in the last 60 s.
  if (now - entry.lastLine < repeatInterval) return std::nullopt;
  auto since = std::chrono::duration_cast<std::chrono::seconds>(now - entry.lastLine).count();
  auto tries = std::exchange(entry.triesSinceLine, 0);
  entry.lastLine = now;
  return "Stream still failing: " + std::string(maskedURL) + ": " + failure.detail + " (" + triesText(tries) +
         " failed in the last " + std::to_string(since) + " s)";
}

void CameraHistory::refused(const std::string& url, FailureReason reason, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Entry& entry = entryFor(url, now);
  // A camera that plays for another viewer still plays.
  if (entry.state == CameraState::playing) return;
  entry.state = CameraState::failed;
  entry.lastReason = reason;
  entry.lastFailure = now;
  entry.retryAt.reset();
}

CameraStatus CameraHistory::status(const std::string& url, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(url);
  if (found == entries_.end()) return {};
  const Entry& entry = found->second;
  bool recentFailure = entry.lastReason && now - entry.lastFailure < failureMemory;
  CameraStatus status;
  switch (entry.state) {
    case CameraState::playing:
      status.state = CameraState::playing;
      return status;
    case CameraState::connecting:
      status.state = CameraState::connecting;
      if (recentFailure) status.reason = entry.lastReason;
      return status;
    case CameraState::failed:
    case CameraState::unknown:
      if (!recentFailure) return status;
      status.state = CameraState::failed;
      status.reason = entry.lastReason;
      // Rounded up, so that a caller who waits this long does not ask too early: 0.2 ms left
      // becomes 1 ms.
      if (entry.retryAt && *entry.retryAt > now)
        status.retryIn = std::chrono::ceil<std::chrono::milliseconds>(*entry.retryAt - now);
      return status;
  }
  return status;
}

std::size_t CameraHistory::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

CameraHistory& cameraHistory() {
  // Never destroyed: sources may report while the process ends.
  static CameraHistory* history = new CameraHistory();
  return *history;
}
