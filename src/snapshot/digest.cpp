#include "snapshot/digest.hpp"

#include "camera/camera_url.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>

std::string md5hex(std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(s.data(), s.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0x0f];
  }
  return hex;
}

std::string extractParam(std::string_view header, std::string_view key) {
  std::string search(key);
  search += '=';
  auto at = header.find(search);
  if (at == std::string_view::npos) return {};
  auto value = header.substr(at + search.size());
  if (!value.empty() && value.front() == '"') {
    value.remove_prefix(1);
    return std::string(value.substr(0, value.find('"')));
  }
  return std::string(value.substr(0, value.find_first_of(", ")));
}

namespace {

// libcurl's decoding leaves a "%" that starts no valid escape as typed: users paste raw passwords
// into URLs. A NUL byte fails, since no credential can carry one.
std::optional<std::string> percentDecode(std::string_view s) {
  if (s.empty()) return std::string();  // a length of 0 would make libcurl measure with strlen
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, s.data(), static_cast<int>(s.size()), &length);
  if (!decoded) return std::nullopt;
  std::string out(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

namespace {

// The client's view of a parsed camera URL; fails only on a user part that decodes to a NUL byte.
std::optional<URLUserInfo> userInfoOf(const CameraURL& camera) {
  URLUserInfo info;
  if (!camera.hasUserInfo()) {
    info.urlWithoutUserInfo = camera.text();
    return info;
  }
  auto username = percentDecode(camera.user());
  auto password = percentDecode(camera.password());
  if (!username || !password) return std::nullopt;
  info.hasUserInfo = true;
  info.username = std::move(*username);
  info.password = std::move(*password);
  info.urlWithoutUserInfo = std::string(camera.schemePart()) + std::string(camera.hostAndRest());
  return info;
}

}  // namespace

std::optional<URLUserInfo> splitUserInfo(std::string_view rawURL) {
  if (rawURL.find("://") == std::string_view::npos) return std::nullopt;
  return userInfoOf(CameraURL(std::string(rawURL)));
}

std::optional<credentials> parseCredentials(std::string_view rawURL) {
  if (rawURL.find("://") == std::string_view::npos) return std::nullopt;
  CameraURL camera{std::string(rawURL)};
  auto info = userInfoOf(camera);
  if (!info || !info->hasUserInfo) return std::nullopt;
  return credentials{std::move(info->username), std::move(info->password), camera.requestTarget()};
}

namespace {

// RFC 2617 lets a server offer several qop options; answering with the whole list is refused, and
// "auth" is the one we can compute for a body-less GET.
std::string chosenQop(const std::string& offered) {
  if (offered.find(',') == std::string::npos) return offered;
  std::string_view rest = offered;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto option = rest.substr(0, comma);
    auto first = option.find_first_not_of(" \t");
    auto last = option.find_last_not_of(" \t");
    if (first != std::string_view::npos && option.substr(first, last - first + 1) == "auth") return "auth";
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return offered;
}

std::string hex08(std::uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%08" PRIx64, value);
  return buffer;
}

}  // namespace

std::string digestAuth::authHeader() {
  std::lock_guard lock(mu);
  ++nc;
  auto ha1 = md5hex(username + ":" + realm + ":" + password);
  auto ha2 = md5hex("GET:" + uri);
  std::string value =
      "Digest username=\"" + username + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", ";
  if (qop.empty()) {
    // RFC 2069, still spoken by older cameras: no qop, nc or cnonce, and a response without them.
    value += "response=\"" + md5hex(ha1 + ":" + nonce + ":" + ha2) + "\"";
  } else {
    auto qopSent = chosenQop(qop);
    auto ncStr = hex08(static_cast<std::uint64_t>(nc));
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto cnonce = hex08(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    auto response = md5hex(ha1 + ":" + nonce + ":" + ncStr + ":" + cnonce + ":" + qopSent + ":" + ha2);
    value += "qop=" + qopSent + ", nc=" + ncStr + ", cnonce=\"" + cnonce + "\", response=\"" + response + "\"";
  }
  if (!opaque.empty()) value += ", opaque=\"" + opaque + "\"";
  return value;
}
