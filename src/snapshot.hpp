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
#include <string_view>

// What all snapshot fetches of the process share: libcurl's global set-up, its DNS cache and its
// TLS sessions. Connections are not shared: libcurl does not support a connection cache used by
// concurrent threads, so each HttpSession keeps its own. Safe for concurrent use.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

 private:
  friend class HttpSession;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client; made on first use and never destroyed, since feeder threads may still
// be using it when the process exits.
HttpClient& httpClient();

// The largest image a camera may send; a larger answer fails the fetch. Far above any camera's
// JPEG, and it keeps an endless answer from eating the memory.
inline constexpr size_t maxSnapshotBytes = 16 * 1024 * 1024;

// One libcurl easy handle over the client's shared DNS cache and TLS sessions, for one thread at a
// time. It keeps its connection alive between requests, so a feeder that holds one session for
// its whole life talks to its camera over one connection.
class HttpSession {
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

  explicit HttpSession(HttpClient& client = httpClient());
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // One GET. The URL's user information goes out as Basic credentials unless `authorization`
  // (a whole Authorization header value) is given. A body cut short after a 200 answer still
  // counts as an answer, with the bytes that arrived; a 200 body over maxSnapshotBytes does not.
  // `bodyStorage` lends its capacity to the answer's body.
  Result get(const std::string& url, const std::string& authorization = {}, std::string bodyStorage = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct SnapshotResult {
  std::optional<std::string> image;  // set on success, possibly empty
  std::string error;                 // set on failure
};

// One fetch of a still image; a 401 answer is met once with a Digest retry (`auth` is that retry's
// state, null on the first request).
// `imageStorage` lends its capacity to the image, so a feeder can reuse one buffer for every tick.
SnapshotResult fetchSnapshot(HttpSession& session, const std::string& url, digestAuth* auth = nullptr,
                             std::string imageStorage = {});

// A body that starts like a JPEG (FF D8). A 200 answer may carry an HTML error page or nothing.
bool looksLikeJPEG(std::string_view body);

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

// Feeds a snapshot camera into the transcoder: polls `streamURL` every 33 ms over one session of
// `httpClient()` and writes each image whole into `stdinWriter`, until `stop` is raised. Runs on a
// thread of its own and throws nothing; closes the writer on its way out. Raises `firstImage`, when
// given, once the first whole JPEG has been written, so the stream can tell a camera that never
// delivers a picture (down, refused, answering with an error page) from one that is slow to encode.
void feedSnapshots(UniqueFd stdinWriter, StopSignal& stop, std::string streamURL,
                   OneShotEvent* firstImage = nullptr) noexcept;
