// Text helpers discovery shares: JSON strings, percent-encoding, Base64, URL hosts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace discovery {

// `text` as a JSON string literal, quotes included; bytes below 0x20 and 0x7F escaped.
std::string jsonString(std::string_view text);

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX: safe in any URL part.
std::string percentEncodeAll(std::string_view text);
// %XX decoded; a malformed escape is kept as it is.
std::string percentDecode(std::string_view text);

std::string base64Encode(std::string_view bytes);
// Nothing when `text` holds anything but Base64 (padding optional).
std::optional<std::string> base64Decode(std::string_view text);

// The parts of an http(s) or rtsp URL discovery needs; nothing when it does not parse as one.
struct UrlParts {
  std::string scheme;
  std::string host;        // as written, brackets of an IPv6 literal removed
  std::uint16_t port = 0;  // 0: none written
  bool hasUserInfo = false;
};
std::optional<UrlParts> urlParts(std::string_view url);

// `url` with its host replaced by `host` (an IPv4 literal or a name), port and the rest kept.
std::string withHost(std::string_view url, std::string_view host);
// `url` with `user` and `password` as its user information, written as the service reads a camera
// URL: the user name percent-encoded; the password percent-encoded for an HTTP camera (the snapshot
// client decodes it) but raw for an RTSP one, whose password the service encodes itself on the way
// to ffmpeg (an escape there would be encoded twice). An URL that already carries user information
// is returned as it is.
std::string withUserInfo(std::string_view url, std::string_view user, std::string_view password);

}  // namespace discovery
