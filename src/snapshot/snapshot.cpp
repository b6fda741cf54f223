#include "snapshot/snapshot.hpp"

#include "app/shutdown.hpp"
#include "camera/credential_hold.hpp"
#include "ffmpeg/transcoder.hpp"
#include "http/service_address.hpp"
#include "http/service_port.hpp"
#include "snapshot/jpeg_header.hpp"

#include <curl/curl.h>
#include <malloc.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

constexpr long requestTimeoutMs = 2000;
// Ten requests in one chain: the tenth redirect answer in a row fails the fetch.
constexpr long maxRedirects = 9;
constexpr auto tickPeriod = std::chrono::milliseconds(33);
// Blocks from this size on are mapped and unmapped one by one (see HttpClient()).
constexpr int largeBlockBytes = 1024 * 1024;
// A feeder keeps its image buffer between ticks up to this size (a 4K camera's JPEG is 1-2 MB).
constexpr size_t keptImageCapacity = 4 * 1024 * 1024;

// Why a fetch that would have reached this service did not happen, for the fetch and the log.
std::string selfRequestReason() { return "camera address is this service (port " + std::to_string(servicePort) + ")"; }

// Why a fetch for a viewer on another machine did not reach this machine's own addresses.
std::string thisMachineReason() {
  return "camera address is this machine, which viewers on other machines may not reach";
}

// What the opening of a connection may refuse, and what it did.
struct SocketGuard {
  bool refusedSelf = false;         // a connection would have reached the service
  bool mayReachThisMachine = true;  // false for a viewer on another machine
  bool refusedThisMachine = false;  // a connection would have reached this machine
};

// libcurl opens every connection of a fetch here, those of redirects included, with the address
// resolved: the one place where a camera that is the service itself, or this machine for a viewer
// that may not reach it, can be told whatever its URL and however its name resolves.
curl_socket_t openCameraSocket(void* guardData, curlsocktype, curl_sockaddr* address) {
  auto& guard = *static_cast<SocketGuard*>(guardData);
  if (isServiceAddress(&address->addr, address->addrlen, servicePort)) {
    guard.refusedSelf = true;
    return CURL_SOCKET_BAD;
  }
  if (!guard.mayReachThisMachine && isThisMachine(&address->addr, address->addrlen)) {
    guard.refusedThisMachine = true;
    return CURL_SOCKET_BAD;
  }
  // ffmpeg children are spawned while feeders fetch; none of them may inherit a camera connection.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The state of one exchange, fed by libcurl's callbacks. Redirects and the like bring several
// answers through one exchange; only the last one counts.
struct Exchange {
  CURL* curl = nullptr;
  long status = 0;
  bool headersDone = false;
  bool haveChallenge = false;
  std::string challenge;  // the first Digest challenge of the answer
  std::string body;
  // Set when a callback gave up; the transfer is then aborted and the answer does not count.
  const char* failure = nullptr;
};

std::string_view trimmed(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

static_assert(maxSnapshotBytes == 16 * 1024 * 1024, "the failure text names the limit");

// libcurl calls these from C: nothing may be thrown through them. Returning less than was handed
// over aborts the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* userData) noexcept {
  auto& exchange = *static_cast<Exchange*>(userData);
  try {
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a redirect, say): start over, keeping the body's storage.
      exchange.status = 0;
      exchange.headersDone = false;
      exchange.haveChallenge = false;
      exchange.challenge.clear();
      exchange.body.clear();
      return line.size();
    }
    if (trimmed(line).empty()) {
      if (!exchange.headersDone) curl_easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &exchange.status);
      exchange.headersDone = true;
      return line.size();
    }
    constexpr std::string_view name = "WWW-Authenticate:";
    if (!exchange.headersDone && !exchange.haveChallenge && line.size() >= name.size() &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      // A camera may offer Basic beside Digest; only Digest can be answered better than the
      // Basic credentials that already went out.
      auto value = trimmed(line.substr(name.size()));
      constexpr std::string_view digest = "Digest ";
      if (value.size() > digest.size() && strncasecmp(value.data(), digest.data(), digest.size()) == 0) {
        exchange.challenge = value;
        exchange.haveChallenge = true;
      }
    }
    return line.size();
  } catch (...) {
    exchange.failure = "out of memory";
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t count, void* userData) noexcept {
  auto& exchange = *static_cast<Exchange*>(userData);
  size_t length = size * count;
  // Other answers' bodies are read only so that the connection stays reusable.
  if (!exchange.headersDone || exchange.status != 200) return length;
  std::string& body = exchange.body;
  if (length > maxSnapshotBytes - body.size()) {
    exchange.failure = "image larger than 16 MB";
    return 0;
  }
  try {
    // Grow by doubling, but never past the limit: an image just under it must not cost twice that.
    size_t needed = body.size() + length;
    if (needed > body.capacity()) body.reserve(std::min(std::max(needed, 2 * body.capacity()), maxSnapshotBytes));
    body.append(data, length);
  } catch (...) {
    exchange.failure = "out of memory";
    return 0;
  }
  return length;
}

bool isRedirect(long status) { return status >= 300 && status < 400; }

}  // namespace

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->shareLocks[data].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->shareLocks[data].unlock();
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  // Once per process, before the first handle; thread-safe through the static's initialisation.
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  // Image buffers of a megabyte and more come straight from the system and go straight back. By
  // default glibc raises that threshold to the size of the largest block freed (up to 32 MB), after
  // which an outsized answer's growing buffer stayed in the feeder's arena for good (measured: 32 MB
  // kept after one 16 MB answer).
  static const bool mallocTuned = mallopt(M_MMAP_THRESHOLD, largeBlockBytes) == 1;
  (void)mallocTuned;
  if (!curlReady) return;
  impl_->share = curl_share_init();
  if (!impl_->share) return;
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, Impl::lockShare);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, Impl::unlockShare);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  // Only what libcurl supports sharing between threads; the connection cache is not among it.
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  // Every session must be gone by now: the share outlives the handles attached to it.
  if (impl_->share) curl_share_cleanup(impl_->share);
}

HttpClient& httpClient() {
  static HttpClient* client = new HttpClient();
  return *client;
}

struct HttpSession::Impl {
  CURL* curl = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};
  SocketGuard guard;
  bool refusedHeld = false;  // a request of this fetch would have gone to a held account
  ConnectionCheck check;
  Peer peer;

  // libcurl calls this from C before each request goes out: nothing may be thrown through it.
  static int beforeRequest(void* self, char* address, char*, int port, int) noexcept {
    auto& impl = *static_cast<Impl*>(self);
    try {
      impl.peer = Peer{address ? address : "", port};
      if (impl.check && !impl.check(impl.peer.address, port)) {
        impl.refusedHeld = true;
        return CURL_PREREQFUNC_ABORT;
      }
      return CURL_PREREQFUNC_OK;
    } catch (...) {
      return CURL_PREREQFUNC_ABORT;
    }
  }
};

void HttpSession::keepOffThisMachine() { impl_->guard.mayReachThisMachine = false; }

HttpSession::HttpSession(HttpClient& client) : impl_(std::make_unique<Impl>()) {
  if (!client.impl_->share) return;
  CURL* c = impl_->curl = curl_easy_init();
  if (!c) return;
  curl_easy_setopt(c, CURLOPT_SHARE, client.impl_->share);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->errorText);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openCameraSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &impl_->guard);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, Impl::beforeRequest);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, impl_.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, requestTimeoutMs);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, maxRedirects);
  // Camera URLs come from any web page: reading file:// or talking to other services would
  // hand their contents to that page.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The Digest uri must match the request target byte for byte, so the path goes out as written.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
}

HttpSession::~HttpSession() {
  // Closes the session's kept-alive connections with it.
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

void HttpSession::checkConnections(ConnectionCheck check) { impl_->check = std::move(check); }

HttpSession::Peer HttpSession::lastPeer() const { return impl_->peer; }

HttpSession::Result HttpSession::get(const std::string& url, const std::string& authorization, std::string bodyStorage,
                                     bool offerBasic) {
  CURL* c = impl_->curl;
  if (!c) return {std::nullopt, "HTTP client unavailable", FetchFailure::noAnswer};
  // libcurl ends the userinfo at the first "@" and refuses a password holding one, so the
  // credentials travel beside the URL instead of inside it.
  auto target = splitUserInfo(url);
  if (!target) return {std::nullopt, "malformed URL", FetchFailure::noAnswer};

  Exchange exchange;
  exchange.curl = c;
  exchange.body = std::move(bodyStorage);
  exchange.body.clear();
  curl_slist* headers = nullptr;
  if (!authorization.empty()) {
    headers = curl_slist_append(nullptr, ("Authorization: " + authorization).c_str());
    if (!headers) return {std::nullopt, "out of memory", FetchFailure::noAnswer};
  }
  curl_easy_setopt(c, CURLOPT_URL, target->urlWithoutUserInfo.c_str());
  if (authorization.empty() && offerBasic && target->hasUserInfo) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, target->username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, target->password.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  impl_->errorText[0] = '\0';
  impl_->guard.refusedSelf = false;
  impl_->guard.refusedThisMachine = false;
  impl_->refusedHeld = false;

  CURLcode code = curl_easy_perform(c);

  // Leave nothing of this request on the handle for the next one.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
  curl_slist_free_all(headers);

  if (exchange.failure) return {std::nullopt, exchange.failure, FetchFailure::noAnswer};
  if (impl_->refusedHeld) return {std::nullopt, "camera account held", FetchFailure::held};
  std::string curlError = impl_->errorText[0] ? impl_->errorText : curl_easy_strerror(code);
  // A picture cut short (the time-out, a reset, fewer bytes than announced) would reach the viewer
  // with its bottom missing.
  if (code != CURLE_OK && exchange.headersDone && exchange.status == 200)
    return {std::nullopt, "picture cut short: " + curlError, FetchFailure::cutShort};
  // Other answers count once their headers arrived: their status is all that matters. A redirect
  // that could not be followed is no answer.
  bool answered = code == CURLE_OK || (exchange.headersDone && !isRedirect(exchange.status));
  if (!answered && impl_->guard.refusedSelf) return {std::nullopt, selfRequestReason(), FetchFailure::selfRequest};
  if (!answered && impl_->guard.refusedThisMachine)
    return {std::nullopt, thisMachineReason(), FetchFailure::thisMachine};
  if (!answered) return {std::nullopt, std::move(curlError), FetchFailure::noAnswer};
  return {Response{exchange.status, std::move(exchange.body), std::move(exchange.challenge)}, {}, {}};
}

SnapshotResult fetchSnapshot(HttpSession& session, const std::string& url, CameraAuth* auth, std::string imageStorage) {
  std::optional<CameraAuth> oneFetch;
  CameraAuth& state = auth ? *auth : oneFetch.emplace(url);
  const bool hasCredentials = splitUserInfo(url).value_or(URLUserInfo{}).hasUserInfo;
  // At most two requests: the one the state calls for, and one answer to a new challenge.
  for (bool answeredNewChallenge = false;; answeredNewChallenge = true) {
    const bool sentDigest = state.hasChallenge();
    const bool freshNonce = state.nonceUses() == 0;
    const bool sentBasic = !sentDigest && state.offersBasic() && hasCredentials;
    auto authorization = state.nextAuthorization();
    auto result = session.get(url, authorization, std::move(imageStorage), state.offersBasic());
    if (!result.response) return {std::nullopt, std::move(result.error), result.failure};
    auto& response = *result.response;
    if (response.status == 200) return {std::move(response.body), {}};
    auto failed = [&](FetchFailure kind) {
      return SnapshotResult{std::nullopt, "status " + std::to_string(response.status), kind, response.status};
    };
    const bool stale = isStaleNonce(response.challenge);
    const bool challenged = response.status == 401 && !response.challenge.empty();
    // A fresh nonce's answer refused (not as stale) means the credentials are wrong; anything else
    // that brings a challenge gets one answer to it.
    if (challenged && !answeredNewChallenge && !(sentDigest && freshNonce && !stale)) {
      if (!state.takeChallenge(response.challenge)) return failed(FetchFailure::status);  // nothing to answer with
      imageStorage = std::move(response.body);
      continue;
    }
    bool refusal = response.status == 401 || response.status == 403;
    if (refusal && sentDigest) {
      state.forgetChallenge();
      // A stale nonce says the nonce aged, not that the password is wrong; the next poll asks afresh.
      return failed(stale && response.status == 401 ? FetchFailure::status : FetchFailure::refused);
    }
    // Basic credentials refused with no Digest challenge to answer: asking again only adds a failed
    // login to the camera's count.
    return failed(refusal && sentBasic ? FetchFailure::refused : FetchFailure::status);
  }
}

void Ticker::take(Clock::time_point now) {
  auto elapsed = (now - start_) / period_;
  taken_ = std::max<std::int64_t>(taken_ + 1, elapsed);
}

std::string describe(const PictureCheck& check) {
  switch (check.verdict) {
    case PictureVerdict::whole:
      return "";
    case PictureVerdict::notJpeg:
      return "answer is no JPEG picture";
    case PictureVerdict::noFrameHeader:
      return "picture without a frame header";
    case PictureVerdict::noEndMarker:
      return "picture without its end marker";
    case PictureVerdict::tooLarge:
      return "picture of " + std::to_string(check.size.width) + "x" + std::to_string(check.size.height) + " is over " +
             std::to_string(maxPicturePixels / 1'000'000) + " megapixels";
  }
  return "";
}

std::string describe(const FeedEnd& end) {
  switch (end.kind) {
    case FeedEnd::Kind::stopped:
      return "";
    case FeedEnd::Kind::refused:
      return describeRefusal(end.status);
    case FeedEnd::Kind::selfRequest:
      return selfRequestReason();
    case FeedEnd::Kind::thisMachine:
      return thisMachineReason();
  }
  return "";
}

void FeedReport::finish(FeedEnd end) {
  std::lock_guard lock(mutex_);
  end_ = end;
}

std::optional<FeedEnd> FeedReport::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

void FeedReport::noteMiss(std::string_view why) {
  std::lock_guard lock(mutex_);
  // Assigned only when it changes: a camera that keeps failing the same way costs no allocation.
  if (lastMiss_ != why) lastMiss_.assign(why);
}

std::string FeedReport::lastMiss() const {
  std::lock_guard lock(mutex_);
  return lastMiss_;
}

namespace {

FeedEnd pollCamera(const PictureSink& deliver, StopSignal& stop, const std::string& streamURL, CredentialHold& hold,
                   OneShotEvent* firstImage, FeedReport& report, CameraReach reach) {
  Ticker ticker(Ticker::Clock::now(), tickPeriod);
  // The feeder's own handle for its whole life: its connection to the camera stays open between
  // ticks, and no other thread ever touches it.
  HttpSession session(httpClient());
  if (reach == CameraReach::notThisMachine) session.keepOffThisMachine();
  // The name in the URL is resolved by the fetch alone: an account held by its address is known
  // there, before any credentials go out.
  std::optional<HeldRefusal> heldAtAddress;
  session.checkConnections([&](std::string_view address, int port) {
    heldAtAddress = hold.isHeldAt(streamURL, address, port);
    return !heldAtAddress;
  });
  // The camera's login between polls: Digest once challenged, with its nonce reused.
  CameraAuth auth(streamURL);
  // One image's storage serves every tick: a fresh buffer per image made the allocator hand its
  // pages back and fault them in again, 30 times a second.
  std::string imageStorage;
  bool loginAccepted = false;
  // The stop signal is looked at only between fetches: a fetch under way is completed and written.
  while (!stop.waitUntil(ticker.next()) && !serviceStopping()) {
    ticker.take(Ticker::Clock::now());
    // Another viewer of this URL may have had it refused meanwhile.
    if (auto held = hold.isHeld(streamURL)) return {FeedEnd::Kind::refused, held->status};
    try {
      auto snapshot = fetchSnapshot(session, streamURL, &auth, std::move(imageStorage));
      if (!snapshot.image) {
        if (snapshot.failure == FetchFailure::refused) {
          auto peer = session.lastPeer();
          hold.hold(streamURL, static_cast<int>(snapshot.status), peer.address, peer.port);
          return {FeedEnd::Kind::refused, static_cast<int>(snapshot.status)};
        }
        if (snapshot.failure == FetchFailure::held && heldAtAddress)
          return {FeedEnd::Kind::refused, heldAtAddress->status};
        if (snapshot.failure == FetchFailure::selfRequest) return {FeedEnd::Kind::selfRequest};
        if (snapshot.failure == FetchFailure::thisMachine) return {FeedEnd::Kind::thisMachine};
        report.noteMiss(snapshot.error);
        continue;
      }
      auto check = checkPicture(*snapshot.image);
      if (check.verdict == PictureVerdict::whole) {
        deliver(std::string_view(*snapshot.image).substr(0, check.length));
        if (!loginAccepted) {
          // A picture came: the camera accepted the login, which the hold lets through any lock.
          auto peer = session.lastPeer();
          if (peer.address.empty())
            hold.accepted(streamURL);
          else
            hold.accepted(streamURL, peer.address, peer.port);
          loginAccepted = true;
        }
        if (firstImage) firstImage->raise();
        report.noteMiss({});
      } else {
        // An error page, a cut picture or one too large to decode never reaches the transcoder.
        report.noteMiss(describe(check));
      }
      imageStorage = std::move(*snapshot.image);
      // One outsized picture must not pin its memory for the rest of the stream.
      if (imageStorage.capacity() > keptImageCapacity) std::string().swap(imageStorage);
    } catch (...) {
      // Out of memory in this tick: it counts as a failed fetch; the next tick tries again.
      std::string().swap(imageStorage);
    }
  }
  return {};
}

}  // namespace

void feedSnapshots(PictureSink deliver, StopSignal& stop, std::string streamURL, CredentialHold& hold,
                   OneShotEvent* firstImage, std::shared_ptr<FeedReport> report, CameraReach reach) noexcept {
  FeedEnd end;
  try {
    if (!report) report = std::make_shared<FeedReport>();
    end = pollCamera(deliver, stop, streamURL, hold, firstImage, *report, reach);
  } catch (...) {
    // No session could be set up: the camera gives no picture and its stream ends.
  }
  if (report) report->finish(end);
}
