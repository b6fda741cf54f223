// Snapshot cameras' HTTP client: libcurl shared by the process, one session per feeder.
#pragma once
#include <cstddef>
#include <functional>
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

// What one request, or one fetch of a picture, brought. An answer came when `failure` is none.
struct FetchResult {
  std::optional<std::string> image;  // the whole body of a 200 answer, possibly empty
  long status = 0;                   // the answer's status; refused and status: the refusing one
  std::string challenge;             // the answer's first Digest challenge (WWW-Authenticate value)
  std::string error;                 // why no image came, for the log
  FetchFailure failure = FetchFailure::none;
};

// One libcurl easy handle over the client's shared DNS cache and TLS sessions, for one thread at a
// time. It keeps its connection alive between requests, so a feeder that holds one session for
// its whole life talks to its camera over one connection.
class HttpSession {
 public:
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
  FetchResult get(const std::string& url, const std::string& authorization = {}, std::string bodyStorage = {},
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

// The log's words for a fetch refused as this service, and as this machine for a viewer elsewhere.
std::string selfRequestReason();
std::string thisMachineReason();
