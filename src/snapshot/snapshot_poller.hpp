// The feeder of a snapshot camera: polls it every 33 ms and hands each whole picture on.
#pragma once
#include "camera/camera_reach.hpp"
#include "common/one_shot_event.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class CredentialHold;

// How a feeder ended.
struct FeedEnd {
  enum class Kind {
    stopped,      // the stream's stop signal
    refused,      // the camera refused the credentials, now or earlier (its account is held)
    selfRequest,  // the camera, or a redirect of it, is this service
    thisMachine,  // the camera, or a redirect of it, is this machine, kept off for this feeder
  };
  Kind kind = Kind::stopped;
  int status = 0;  // refused: 401 or 403
};
// The log's words for an end other than stopped: "camera refused the credentials (401)".
std::string describe(const FeedEnd& end);

// What a feeder tells its stream, from its own thread: how it ended (set as its last act) and why
// the latest tick brought no picture, for the line that logs a failed stream. Safe for concurrent
// use.
class FeedReport {
 public:
  void finish(FeedEnd end);
  std::optional<FeedEnd> end() const;  // set once the feeder has ended
  void noteMiss(std::string_view why);
  std::string lastMiss() const;  // "" when the latest tick brought a picture

 private:
  mutable std::mutex mutex_;
  std::optional<FeedEnd> end_;
  std::string lastMiss_;
};

// Ticks at start + k * period (k >= 1), keeping at most one pending tick: a tick that fell while the
// feeder was busy is taken at once, the others of that time are dropped, and the schedule carries
// on at its next multiple.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  Ticker(Clock::time_point start, Clock::duration period) : start_(start), period_(period) {}

  // When the next tick is due; already past when one is pending.
  Clock::time_point next() const { return start_ + (taken_ + 1) * period_; }
  // Takes the due tick at `now` (not before next()), dropping those that fell since.
  void take(Clock::time_point now);

 private:
  Clock::time_point start_;
  Clock::duration period_;
  std::int64_t taken_ = 0;  // index of the last tick taken
};

// Where a feeder hands each whole picture, from its own thread.
using PictureSink = std::function<void(std::string_view picture)>;

// Polls a snapshot camera: fetches `streamURL` every 33 ms over one session of `httpClient()` and
// hands each whole picture (checkPicture) to `deliver`, until `stop` is raised, the camera refuses
// the credentials (its account is then held, see credential_hold.hpp, and a held account is not
// asked at all, by its URL or by the address its name resolves to) or the camera turns out to be
// this service. Runs on a thread of its own and throws nothing; tells `report` how it ended.
// Raises `firstImage`, when given, once the first picture has been handed on, so the stream can
// tell a camera that never delivers a picture (down, refused, answering with an error page) from
// one that is slow to encode. Its logins go by `hold`.
void feedSnapshots(PictureSink deliver, StopSignal& stop, std::string streamURL, CredentialHold& hold,
                   OneShotEvent* firstImage = nullptr, std::shared_ptr<FeedReport> report = nullptr,
                   CameraReach reach = CameraReach::anywhere) noexcept;
