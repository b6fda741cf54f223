// Snapshot cameras: the shared HTTP client, one fetch of a still JPEG, and the feeder that polls a
// camera every 33 ms and writes each image into the transcoder's input.
#pragma once
#include "camera/camera_reach.hpp"
#include "common/one_shot_event.hpp"
#include "common/unique_fd.hpp"
#include "snapshot/camera_auth.hpp"
#include "snapshot/digest.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class CredentialHold;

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

// Why a fetch brought no image.
enum class FetchFailure {
  none,
  noAnswer,     // no connection, time-out before the headers, unparsable URL, body over the limit
  selfRequest,  // a connection, redirects included, would have reached this service
  thisMachine,  // a session kept off this machine would have reached one of its addresses
  cutShort,     // a 200 answer whose body did not arrive whole (time-out, reset, short of its length)
  refused,      // the camera refused the credentials: 401/403 to the Digest answer, or to Basic
                // credentials when no Digest challenge was offered
  held,         // not asked: the connection went to a camera account whose logins are held
  status,       // any other status but 200
};

// One libcurl easy handle over the client's shared DNS cache and TLS sessions, for one thread at a
// time. It keeps its connection alive between requests, so a feeder that holds one session for
// its whole life talks to its camera over one connection.
class HttpSession {
 public:
  struct Response {
    long status = 0;
    std::string body;       // kept only for status 200
    std::string challenge;  // the first Digest challenge (WWW-Authenticate value), "" when none
  };
  struct Result {
    std::optional<Response> response;  // set once the status line and headers have arrived
    std::string error;                 // set when no answer came
    FetchFailure failure = FetchFailure::none;
  };

  explicit HttpSession(HttpClient& client = httpClient());
  ~HttpSession();
  // From now on no connection of this session goes to an address of this machine, whatever the
  // port (FetchFailure::thisMachine).
  void keepOffThisMachine();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // One GET. The URL's user information goes out as Basic credentials unless `authorization`
  // (a whole Authorization header value) is given or `offerBasic` is false. A 200 answer counts
  // only with its whole body, at most maxSnapshotBytes; other answers count once their headers
  // arrived. No connection is made to this service's own port on this machine
  // (FetchFailure::selfRequest). `bodyStorage` lends its capacity to the answer's body.
  Result get(const std::string& url, const std::string& authorization = {}, std::string bodyStorage = {},
             bool offerBasic = true);

  // Asked with the address and port of the connection each request is about to go out on (new or
  // kept alive, redirects included); false fails the fetch with FetchFailure::held before anything
  // is sent. The name in a URL is resolved only here, so this is where an account can be known by
  // its address.
  using ConnectionCheck = std::function<bool(std::string_view address, int port)>;
  void checkConnections(ConnectionCheck check);

  struct Peer {
    std::string address;  // "" before the first connection
    int port = 0;
  };
  // Where the latest request went.
  Peer lastPeer() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct SnapshotResult {
  std::optional<std::string> image;  // set on success, possibly empty
  std::string error;                 // set on failure
  FetchFailure failure = FetchFailure::none;
  long status = 0;  // refused and status: the camera's answer
};

// One fetch of a still image. `auth` is what the caller keeps of the camera's login between
// fetches (see camera_auth.hpp); without one, the fetch starts as for a camera not yet known. A
// request that carried a reused nonce is one request; a 401 answer with a Digest challenge to a
// request without a Digest answer, to a stale nonce, or to a reused nonce the camera no longer
// takes, is met once with an answer to that challenge; a fresh nonce's answer refused is a refusal.
// `imageStorage` lends its capacity to the image, so a feeder can reuse one buffer for every tick.
SnapshotResult fetchSnapshot(HttpSession& session, const std::string& url, CameraAuth* auth = nullptr,
                             std::string imageStorage = {});

struct PictureCheck;
// Why a fetched body is not handed to the transcoder, for the log; "" for a whole picture.
std::string describe(const PictureCheck& check);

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

// What a feeder tells its stream, from its own thread: how it ended (set before it closes the
// transcoder's input) and why the latest tick brought no picture, for the line that logs a failed
// stream. Safe for concurrent use.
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
