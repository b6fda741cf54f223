// Snapshot cameras: the shared HTTP client, one fetch of a still JPEG, and the feeder that polls a
// camera every 33 ms and writes each image into the transcoder's input.
#pragma once
#include "digest.hpp"
#include "one_shot_event.hpp"
#include "unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// An HTTP client for the whole process: libcurl easy handles over one shared connection cache, so
// keep-alive connections serve every tick of every feeder. Safe for concurrent use.
class HttpClient {
 public:
  struct Response {
    long status = 0;
    std::string body;       // kept only for status 200
    std::string challenge;  // the first WWW-Authenticate value, "" when none
  };
  struct Result {
    std::optional<Response> response;  // set once the status line and headers have arrived
    std::string error;                 // set when no answer came
  };

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET. The URL's user information goes out as Basic credentials unless `authorization`
  // (a whole Authorization header value) is given. A body cut short after a 200 answer still
  // counts as an answer, with the bytes that arrived.
  // `bodyStorage` lends its capacity to the answer's body.
  Result get(const std::string& url, const std::string& authorization = {}, std::string bodyStorage = {});

  // Held by each feeder while it runs. Every pooled libcurl handle keeps descriptors of its own, so
  // when a feeder leaves, idle handles beyond the feeders still running are let go.
  class Use {
   public:
    explicit Use(HttpClient& client);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    HttpClient& client_;
  };

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client; made on first use and never destroyed, since feeder threads may still
// be using it when the process exits.
HttpClient& httpClient();

struct SnapshotResult {
  std::optional<std::string> image;  // set on success, possibly empty
  std::string error;                 // set on failure
};

// One fetch of a still image; a 401 answer is met once with a Digest retry (`auth` is that retry's
// state, null on the first request).
// `imageStorage` lends its capacity to the image, so a feeder can reuse one buffer for every tick.
SnapshotResult fetchSnapshot(HttpClient& client, const std::string& url, digestAuth* auth = nullptr,
                             std::string imageStorage = {});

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

// Feeds a snapshot camera into the transcoder: polls `streamURL` every 33 ms and writes each JPEG
// whole into `stdinWriter`, until `stop` is raised. Runs on a thread of its own; closes the writer
// on its way out. Raises `firstImage`, when given, once the first whole image has been written, so
// the stream can tell a camera that never delivers from one that is slow to encode.
void feedSnapshots(UniqueFd stdinWriter, StopSignal& stop, std::string streamURL, OneShotEvent* firstImage = nullptr);
