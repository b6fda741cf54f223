// HTTP Digest authentication (RFC 2617 with MD5, and the older RFC 2069 form that some cameras
// still use) for snapshot cameras, and the user information of a camera URL, which both Basic and
// Digest credentials come from.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The hexadecimal MD5 digest of `s`: 32 lowercase digits.
std::string md5hex(std::string_view s);

// The value of parameter `key` in a WWW-Authenticate challenge, or "" when it is missing. The first
// byte-exact occurrence of `key=` wins, so "cnonce=" answers for "nonce" when it comes first.
std::string extractParam(std::string_view header, std::string_view key);

// A camera URL taken apart at its user information, as CameraURL reads it: a password may hold a
// raw "@", ":", "/", "#" or blank; user name and password come percent-decoded.
struct URLUserInfo {
  std::string urlWithoutUserInfo;  // what goes to the HTTP client
  bool hasUserInfo = false;
  std::string username;
  std::string password;
};
// Fails (nullopt) only when the URL has no "://" or an escape decodes to a NUL byte, which no
// credential can carry.
std::optional<URLUserInfo> splitUserInfo(std::string_view rawURL);

struct credentials {
  std::string username;
  std::string password;
  std::string uri;  // path and query as the request carries them; "/" when the URL has none
};
// Fails (nullopt) when the URL holds no "://" or no user information: such a camera cannot answer
// a Digest challenge.
std::optional<credentials> parseCredentials(std::string_view rawURL);

// The state of one Digest challenge. Made for one retry and never copied.
struct digestAuth {
  std::string realm;
  std::string nonce;
  std::string qop;     // as the challenge offered it; may be a list; empty: an RFC 2069 challenge
  std::string opaque;  // echoed back when the challenge had one
  std::string username;
  std::string password;
  std::string uri;
  std::int64_t nc = 0;  // headers built so far; guarded by mu
  std::mutex mu;

  // The whole Authorization header value; each call counts one use of the nonce.
  std::string authHeader();
};
