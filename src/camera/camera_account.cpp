/*
 * Reduces a camera URL to the account it logs in to, so that different spellings of one host
 * compare equal. cameraAccount() splits the text into scheme, host, port and user, passes the host
 * through canonicalHost(), and adds a salted digest of user and password. key() and origin() then
 * build strings from those fields, and atAddress() swaps in the address a connection reached.
 * Nothing here resolves a name, and the only shared state is the salt.
 */
#include "camera/camera_account.hpp"

#include "camera/camera_url.hpp"
#include "snapshot/digest.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr std::string_view loopbackHost = "loopback";

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

std::string percentDecoded(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  if (!decoded) return std::string(text);
  // Built from the reported length, since "%00" may decode to a zero byte that would end a C
  // string early.
  std::string out(decoded, static_cast<size_t>(length));
  curl_free(decoded);
  return out;
}

std::string ipv4Text(in_addr address) {
  // 127/8 and 0.0.0.0 all reach this machine.
  std::uint32_t host = ntohl(address.s_addr);
  if ((host >> 24) == 127 || host == 0) return std::string(loopbackHost);
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &address, text, sizeof text) ? text : "";
}

std::optional<std::string> ipv6Text(std::string_view literal) {
  // A zone ("%25eth0" in a URL, "%eth0" once decoded) does not change the camera.
  std::string address(literal.substr(0, literal.find('%')));
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr v4{};
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return ipv4Text(v4);
  }
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return std::string(loopbackHost);
  char text[INET6_ADDRSTRLEN];
  // Printing the parsed bytes gives one spelling for all: "fe80:0:0:0:0:0:0:1" comes out as
  // "fe80::1".
  return inet_ntop(AF_INET6, &v6, text, sizeof text) ? std::optional<std::string>(text) : std::nullopt;
}

int defaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "rtsp") return 554;
  if (scheme == "rtsps") return 322;
  return 0;
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0x0f];
  }
  return hex;
}

// A random salt of this run: the digests tell passwords apart, and without it the table would be
// a list of plain SHA-256 digests of passwords, looked up in any dictionary of them.
const std::string& passwordSalt() {
  // Made once, on first use, and constant for the rest of the process; digests could not be
  // compared with one another if it changed.
  static const std::string salt = [] {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      // No randomness at all: the digests still hide the password, only less well.
      return std::string("pellucam");
    }
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }();
  return salt;
}

}  // namespace

std::string canonicalHost(std::string_view written) {
  // Decoding comes before lower-casing, because an escape can hide a capital: "%41" is 'A', then
  // 'a'.
  std::string host = lowerCase(percentDecoded(written));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    if (auto v6 = ipv6Text(std::string_view(host).substr(1, host.size() - 2))) return *v6;
    // Bracketed text that does not parse as IPv6 stays as written, in lower case.
    return host;
  }
  if (host.find(':') != std::string::npos) {
    // An address as the HTTP client reports it: IPv6 without brackets.
    if (auto v6 = ipv6Text(host)) return *v6;
  }
  while (host.size() > 1 && host.back() == '.') host.pop_back();
  // inet_aton reads the IPv4 forms the HTTP client accepts too: "2130706433", "0x7f.1", "127.1".
  in_addr v4{};
  if (!host.empty() && inet_aton(host.c_str(), &v4) == 1) return ipv4Text(v4);
  if (host == "localhost" || host.ends_with(".localhost")) return std::string(loopbackHost);
  return host;
}

std::string CameraAccount::key() const { return origin() + (anonymous ? " path " + target : " user " + user); }

std::string CameraAccount::origin() const {
  // canonicalHost() returns IPv6 without brackets; they are put back so that the port's colon
  // stands apart from the address's own.
  bool ipv6 = host.find(':') != std::string::npos;
  return scheme + "://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<CameraAccount> cameraAccount(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  CameraURL camera{std::string(url)};
  auto rest = camera.hostAndRest();
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    // The brackets stay on the host, which is how canonicalHost() recognises a literal:
    // "[::1]:8554" splits into "[::1]" and "8554".
    host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
    if (close != std::string_view::npos && authority.substr(close + 1).starts_with(':'))
      port = authority.substr(close + 2);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;

  CameraAccount account;
  account.scheme = lowerCase(url.substr(0, schemeEnd));
  account.host = canonicalHost(host);
  // The default goes in first and stays when the URL's port is missing, longer than five
  // characters or not all digits.
  account.port = defaultPort(account.scheme);
  // Five digits at most keep std::stoi from overflowing and throwing.
  if (!port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit))
    account.port = std::stoi(std::string(port));
  auto userInfo = splitUserInfo(url);
  if (userInfo && userInfo->hasUserInfo) {
    account.user = userInfo->username;
  } else {
    account.anonymous = true;
    account.target = camera.requestTarget();
  }
  // The newline marks where the user name ends; without it, user "ab" with password "c" would give
  // the same digest as "a" with "bc".
  account.passwordDigest =
      sha256Hex(passwordSalt() + account.user + "\n" + (userInfo ? userInfo->password : std::string()));
  return account;
}

// Works on its own copy, so the caller's account keeps the host as the URL gave it.
CameraAccount atAddress(CameraAccount account, std::string_view address, int port) {
  // The password digest stays that of the URL's account: it only tells passwords apart.
  account.host = canonicalHost(address);
  // A port of zero or less leaves the account's port as it was.
  if (port > 0) account.port = port;
  return account;
}
