#include "snapshot.hpp"

#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <vector>

namespace {

constexpr long requestTimeoutMs = 2000;
// Ten requests in one chain: the tenth redirect answer in a row fails the fetch.
constexpr long maxRedirects = 9;
constexpr auto tickPeriod = std::chrono::milliseconds(33);

// ffmpeg children are spawned while feeders fetch; none of them may inherit a camera connection.
curl_socket_t openCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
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
  std::string challenge;
  std::string body;
};

std::string_view trimmed(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

size_t onHeader(char* data, size_t size, size_t count, void* userData) {
  auto& exchange = *static_cast<Exchange*>(userData);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect, say): start over, keeping the body's storage.
    Exchange fresh;
    fresh.curl = exchange.curl;
    fresh.body = std::move(exchange.body);
    fresh.body.clear();
    exchange = std::move(fresh);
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
    exchange.challenge = trimmed(line.substr(name.size()));
    exchange.haveChallenge = true;
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* userData) {
  auto& exchange = *static_cast<Exchange*>(userData);
  // Other answers' bodies are read only so that the connection stays reusable.
  if (exchange.headersDone && exchange.status == 200) exchange.body.append(data, size * count);
  return size * count;
}

bool isRedirect(long status) { return status >= 300 && status < 400; }

}  // namespace

struct HttpClient::Impl {
  struct Handle {
    CURL* curl = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
  };

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  std::mutex idleMutex;
  std::vector<std::unique_ptr<Handle>> idle;
  int users = 0;  // running feeders; guarded by idleMutex

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->shareLocks[data].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->shareLocks[data].unlock();
  }

  std::unique_ptr<Handle> acquire() {
    {
      std::lock_guard lock(idleMutex);
      if (!idle.empty()) {
        auto handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    auto handle = std::make_unique<Handle>();
    handle->curl = curl_easy_init();
    if (!handle->curl) return nullptr;
    CURL* c = handle->curl;
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, handle->errorText);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExecSocket);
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
    return handle;
  }

  void release(std::unique_ptr<Handle> handle) {
    std::lock_guard lock(idleMutex);
    idle.push_back(std::move(handle));
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  // Once per process, before the first handle; thread-safe through the static's initialisation.
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curlReady) return;
  impl_->share = curl_share_init();
  if (!impl_->share) return;
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, Impl::lockShare);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, Impl::unlockShare);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::Use::Use(HttpClient& client) : client_(client) {
  std::lock_guard lock(client_.impl_->idleMutex);
  ++client_.impl_->users;
}

HttpClient::Use::~Use() {
  auto& impl = *client_.impl_;
  std::lock_guard lock(impl.idleMutex);
  --impl.users;
  while (impl.idle.size() > static_cast<size_t>(std::max(impl.users, 0))) {
    curl_easy_cleanup(impl.idle.back()->curl);
    impl.idle.pop_back();
  }
}

HttpClient::~HttpClient() {
  // The share must outlive every handle attached to it.
  for (auto& handle : impl_->idle) curl_easy_cleanup(handle->curl);
  impl_->idle.clear();
  if (impl_->share) curl_share_cleanup(impl_->share);
}

HttpClient::Result HttpClient::get(const std::string& url, const std::string& authorization,
                                   std::string bodyStorage) {
  if (!impl_->share) return {std::nullopt, "HTTP client unavailable"};
  // libcurl ends the userinfo at the first "@" and refuses a password holding one, so the
  // credentials travel beside the URL instead of inside it.
  auto target = splitUserInfo(url);
  if (!target) return {std::nullopt, "malformed URL"};
  auto handle = impl_->acquire();
  if (!handle) return {std::nullopt, "HTTP client unavailable"};
  CURL* c = handle->curl;

  Exchange exchange;
  exchange.curl = c;
  exchange.body = std::move(bodyStorage);
  exchange.body.clear();
  curl_slist* headers = nullptr;
  curl_easy_setopt(c, CURLOPT_URL, target->urlWithoutUserInfo.c_str());
  if (authorization.empty() && target->hasUserInfo) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, target->username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, target->password.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
  }
  if (!authorization.empty()) headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  handle->errorText[0] = '\0';

  CURLcode code = curl_easy_perform(c);

  // Leave nothing of this request on the pooled handle.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
  curl_slist_free_all(headers);
  std::string errorText = handle->errorText[0] ? handle->errorText : curl_easy_strerror(code);
  impl_->release(std::move(handle));

  // An answer whose body was cut short (the time-out, say) still counts: its headers arrived. A
  // redirect that could not be followed is no answer.
  bool answered = code == CURLE_OK || (exchange.headersDone && !isRedirect(exchange.status));
  if (!answered) return {std::nullopt, errorText};
  return {Response{exchange.status, std::move(exchange.body), std::move(exchange.challenge)}, {}};
}

HttpClient& httpClient() {
  static HttpClient* client = new HttpClient();
  return *client;
}

SnapshotResult fetchSnapshot(HttpClient& client, const std::string& url, digestAuth* auth,
                             std::string imageStorage) {
  auto result = client.get(url, auth ? auth->authHeader() : std::string(), std::move(imageStorage));
  if (!result.response) return {std::nullopt, std::move(result.error)};
  auto& response = *result.response;
  if (response.status == 200) return {std::move(response.body), {}};
  if (response.status == 401 && !auth) {
    auto parsed = parseCredentials(url);
    if (!parsed) return {std::nullopt, "status 401"};  // nothing to answer the challenge with
    // A fresh challenge on every tick: nothing of it outlives this retry.
    digestAuth retry;
    retry.realm = extractParam(response.challenge, "realm");
    retry.nonce = extractParam(response.challenge, "nonce");
    retry.qop = extractParam(response.challenge, "qop");
    retry.opaque = extractParam(response.challenge, "opaque");
    retry.username = std::move(parsed->username);
    retry.password = std::move(parsed->password);
    retry.uri = std::move(parsed->uri);
    return fetchSnapshot(client, url, &retry, std::move(response.body));
  }
  return {std::nullopt, "status " + std::to_string(response.status)};
}

void Ticker::take(Clock::time_point now) {
  auto elapsed = (now - start_) / period_;
  taken_ = std::max<std::int64_t>(taken_ + 1, elapsed);
}

void feedSnapshots(UniqueFd stdinWriter, StopSignal& stop, std::string streamURL, OneShotEvent* firstImage) {
  Ticker ticker(Ticker::Clock::now(), tickPeriod);
  auto& client = httpClient();
  HttpClient::Use use(client);
  // One image's storage serves every tick: a fresh buffer per image made the allocator hand its
  // pages back and fault them in again, 30 times a second.
  std::string imageStorage;
  // The stop signal is looked at only between fetches: a fetch under way is completed and written.
  while (!stop.waitUntil(ticker.next())) {
    ticker.take(Ticker::Clock::now());
    auto snapshot = fetchSnapshot(client, streamURL, nullptr, std::move(imageStorage));
    // Back to back, whole; a failed write is dropped (the transcoder is gone or never started) and
    // the feeder keeps polling until it is told to stop.
    if (snapshot.image) {
      if (writeAll(stdinWriter.get(), *snapshot.image) && firstImage) firstImage->raise();
      imageStorage = std::move(*snapshot.image);
    }
  }
  // Closing the input is the transcoder's end of input.
  stdinWriter.reset();
}
