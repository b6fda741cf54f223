/*
 * Carries out camera requests, each on a fresh libcurl handle, and turns the outcome into a
 * `CameraAnswer`. Both entry points build the handle in `commonHandle` and run it in `finish`; in
 * between, libcurl calls back into functions that keep what they learn in an `Exchange`, passed as
 * a bare pointer. That `Exchange` must outlive the handle, so callers declare it first. The SOAP
 * path reads the Digest challenge and computes the reply itself, while the RTSP path leaves
 * authentication to libcurl.
 */
#include "discovery/camera_exchange.hpp"

#include "http/service_address.hpp"
#include "http/service_port.hpp"
#include "snapshot/digest.hpp"
#include "snapshot/http_client.hpp"

#include <boost/url/parse.hpp>

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace discovery {
namespace {

// What the callbacks gather during one transfer. `soapPost` makes a new one for each pass, so
// neither the body nor the challenge of the first answer reaches the second.
struct Exchange {
  std::string body;
  std::string digestChallenge;  // the first WWW-Authenticate: Digest of the last answer
  bool refusedSelf = false;
  bool overflow = false;
};

// libcurl hands over each header line without a terminating null, hence the view with an explicit
// length. Returning anything but the full byte count would abort the transfer, so lines of no
// interest are accepted too.
size_t onHeader(char* data, size_t size, size_t count, void* self) {
  auto* exchange = static_cast<Exchange*>(self);
  std::string_view line(data, size * count);
  // A status line starts each answer: only the last answer's challenge counts.
  if (line.starts_with("HTTP/")) exchange->digestChallenge.clear();
  constexpr std::string_view name = "www-authenticate:";
  if (line.size() > name.size() && exchange->digestChallenge.empty()) {
    bool matches = true;
    for (std::size_t i = 0; i < name.size() && matches; ++i)
      matches = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
    if (matches) {
      std::string_view value = line.substr(name.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
      if (value.size() > 7 && (value.substr(0, 7) == "Digest " || value.substr(0, 7) == "digest "))
        exchange->digestChallenge = std::string(value);
    }
  }
  return size * count;
}

// The Authorization value answering an RFC 2617 Digest challenge (MD5, qop "auth" or none) for a
// POST of `target`.
std::string digestAnswer(const std::string& challenge, std::string_view user, std::string_view password,
                         const std::string& target) {
  // What goes into a quoted header value: a control character could end the header line.
  for (std::string_view text : {std::string_view(user), std::string_view(challenge)})
    for (char c : text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  // Only the header carries the escaped name, `a\"b` for `a"b`; the hash below takes the name as
  // given.
  std::string quotedUser;
  for (char c : user) {
    if (c == '"' || c == '\\') quotedUser += '\\';
    quotedUser += c;
  }
  std::string realm = extractParam(challenge, "realm");
  std::string nonce = extractParam(challenge, "nonce");
  std::string opaque = extractParam(challenge, "opaque");
  std::string qop = extractParam(challenge, "qop");
  bool withQop = qop.find("auth") != std::string::npos;
  std::string ha1 = md5hex(std::string(user) + ":" + realm + ":" + std::string(password));
  std::string ha2 = md5hex("POST:" + target);
  std::string cnonce =
      md5hex(nonce + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())).substr(0, 16);
  // The count is fixed at 00000001 because `soapPost` uses a challenge for one request only.
  // Count, cnonce and qop must read the same here and in the header value, since the camera
  // recomputes the hash from the header.
  std::string response = withQop ? md5hex(ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2)
                                 : md5hex(ha1 + ":" + nonce + ":" + ha2);
  std::string value = "Digest username=\"" + quotedUser + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                      "\", uri=\"" + target + "\", response=\"" + response + "\", algorithm=MD5";
  if (withQop) value += ", qop=auth, nc=00000001, cnonce=\"" + cnonce + "\"";
  if (!opaque.empty()) value += ", opaque=\"" + opaque + "\"";
  return value;
}

size_t onBody(char* data, size_t size, size_t count, void* self) {
  auto* exchange = static_cast<Exchange*>(self);
  size_t bytes = size * count;
  // Checked before the append, so the body never exceeds the limit: with 524,000 bytes held, a
  // chunk of 288 still fits and one of 289 ends the transfer, because libcurl takes a short count
  // as a write error.
  if (exchange->body.size() + bytes > maxCameraAnswerBytes) {
    exchange->overflow = true;
    return 0;
  }
  exchange->body.append(data, bytes);
  return bytes;
}

// Every connection is opened here with its address resolved: a camera address that is this service
// is refused whatever its spelling, and no ffmpeg child inherits a camera connection.
curl_socket_t openSocket(void* self, curlsocktype, curl_sockaddr* address) {
  if (isServiceAddress(&address->addr, address->addrlen, servicePort)) {
    static_cast<Exchange*>(self)->refusedSelf = true;
    return CURL_SOCKET_BAD;
  }
  // The close-on-exec flag is set as the socket is created; setting it afterwards would leave a
  // moment in which another thread could start a child that inherits the socket.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::unique_ptr<CURL, CurlDeleter> commonHandle(const std::string& url, Exchange& exchange,
                                                std::chrono::milliseconds timeout) {
  (void)httpClient();  // libcurl's process-wide set-up, done once there
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) return c;
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // To libcurl a time-out of 0 means no limit at all, so `timeout` must be above zero.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // An address that does not respond is given up early: of 5000 ms at most 1500 go to connecting,
  // while a `timeout` of 800 ms allows all 800.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long>(timeout.count(), 1500)));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // One connection per request: nothing of one camera's exchange is reused for another.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  return c;
}

CameraAnswer finish(CURL* h, Exchange& exchange) {
  CameraAnswer answer;
  CURLcode result = curl_easy_perform(h);
  answer.refusedSelf = exchange.refusedSelf;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  answer.status = status;
  // Status and `answered` can differ: a camera that sends its status line and then stalls, or
  // exceeds the body limit, gives for instance status 200 with `answered` false and an empty body.
  answer.answered = status > 0 && result == CURLE_OK && !exchange.overflow;
  if (answer.answered) answer.body = std::move(exchange.body);
  return answer;
}

}  // namespace

CameraAnswer soapPost(const std::string& url, std::string_view action, const std::string& envelope,
                      std::string_view user, std::string_view password, std::chrono::milliseconds timeout) {
  // One deadline covers both passes: with 4000 ms and a first exchange of 1500 ms, the second gets
  // about 2500.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string authorization;
  CameraAnswer answer;
  // The first request goes without HTTP authentication; a Digest challenge gets one answer. (Not
  // libcurl's own Digest: it sends its first POST without the body, which cameras refuse.)
  for (int pass = 0; pass < 2; ++pass) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    Exchange exchange;
    auto c = commonHandle(url, exchange, left);
    if (!c) return {};
    CURL* h = c.get();
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    // The Digest uri must match the request target byte for byte.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the text, so `envelope` must stay unchanged until
    // `finish` returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, envelope.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(envelope.size()));
    std::string contentType =
        "Content-Type: application/soap+xml; charset=utf-8; action=\"" + std::string(action) + "\"";
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, contentType.c_str()));
    // No "Expect: 100-continue" round trip: many cameras never answer it.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    std::string authorizationLine = "Authorization: " + authorization;
    if (!authorization.empty()) headers.reset(curl_slist_append(headers.release(), authorizationLine.c_str()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    answer = finish(h, exchange);
    // A second 401 is final, so a wrong password costs the camera account one failed login per
    // call.
    if (answer.status != 401 || pass == 1 || user.empty() || exchange.digestChallenge.empty()) break;
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) break;
    std::string target(parsed->encoded_target());
    // For a URL that ends after the host, libcurl still sends `/` in the request line, and the
    // hash must cover the same text.
    if (target.empty()) target = "/";
    authorization = digestAnswer(exchange.digestChallenge, user, password, target);
    if (authorization.empty()) break;
  }
  return answer;
}

CameraAnswer rtspRequest(const std::string& url, RtspMethod method, std::string_view user, std::string_view password,
                         std::chrono::milliseconds timeout) {
  Exchange exchange;
  auto c = commonHandle(url, exchange, timeout);
  if (!c) return {};
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "rtsp");
  curl_easy_setopt(h, CURLOPT_RTSP_STREAM_URI, url.c_str());
  curl_easy_setopt(h, CURLOPT_RTSP_REQUEST,
                   static_cast<long>(method == RtspMethod::options ? CURL_RTSPREQ_OPTIONS : CURL_RTSPREQ_DESCRIBE));
  std::string userCopy(user), passwordCopy(password);
  if (!user.empty()) {
    // With both bits set libcurl sends no password until it is challenged, and prefers Digest when
    // the camera offers both.
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    curl_easy_setopt(h, CURLOPT_USERNAME, userCopy.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, passwordCopy.c_str());
  }
  return finish(h, exchange);
}

}  // namespace discovery
