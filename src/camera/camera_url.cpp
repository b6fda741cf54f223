/*
 * Splits a camera URL into offsets for its user part, password and host, and builds from them the
 * forms that requests and ffmpeg need. The constructor does all the splitting; the accessors cut
 * views out of text_ at its offsets, so a view must not outlive the object it came from. The RTSP
 * password encoder reassembles the URL from those same pieces, so it changes exactly the bytes
 * that password() reports.
 */
#include "camera/camera_url.hpp"

#include "common/mask.hpp"

#include <algorithm>

namespace {

bool isHostByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool isPort(std::string_view port) {
  // An empty port passes too, so "cam:" still counts as a host.
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// host, host:port, [IPv6] or [IPv6]:port, as an authority may end.
bool isHostAndPort(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '[') {
    size_t close = text.find(']');
    // "[]" is no host; what stands between the brackets is not examined further.
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view after = text.substr(close + 1);
    return after.empty() || (after.front() == ':' && isPort(after.substr(1)));
  }
  // Splitting at the first colon turns away an IPv6 address without brackets: "fe80::1" leaves
  // ":1" as its port, which is not all digits.
  size_t colon = text.find(':');
  std::string_view host = text.substr(0, colon);
  if (host.empty() || !std::all_of(host.begin(), host.end(), isHostByte)) return false;
  return colon == std::string_view::npos || isPort(text.substr(colon + 1));
}

// "%" is not kept, so a password written "a%40" is sent as "a%2540" and decodes to what was
// written, not to "a@".
bool keepsPasswordByte(unsigned char byte) {
  if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) return true;
  switch (byte) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

CameraURL::CameraURL(std::string text) : text_(std::move(text)) {
  // Reads text_, since the parameter has been moved from.
  std::string_view url(text_);
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return;
  authorityBegin_ = hostBegin_ = scheme + 3;
  std::string_view rest = url.substr(authorityBegin_);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  size_t at = authority.rfind('@');
  if (at == std::string_view::npos && isHostAndPort(authority)) return;
  if (at == std::string_view::npos || !isHostAndPort(authority.substr(at + 1))) at = rest.rfind('@');
  if (at == std::string_view::npos) return;

  hasUserInfo_ = true;
  hostBegin_ = authorityBegin_ + at + 1;
  size_t colon = rest.substr(0, at).find(':');
  if (colon != std::string_view::npos) passwordBegin_ = authorityBegin_ + colon + 1;
}

bool CameraURL::isRTSP() const { return text_.starts_with("rtsp://"); }

std::string_view CameraURL::user() const {
  if (!hasUserInfo_) return {};
  // Either way the end falls on the separator, ":" or "@", which is left out.
  size_t end = hasPassword() ? passwordBegin_ - 1 : hostBegin_ - 1;
  return std::string_view(text_).substr(authorityBegin_, end - authorityBegin_);
}

std::string_view CameraURL::password() const {
  if (!hasPassword()) return {};
  return std::string_view(text_).substr(passwordBegin_, hostBegin_ - 1 - passwordBegin_);
}

std::string CameraURL::requestTarget() const {
  std::string_view rest = hostAndRest();
  size_t pathBegin = rest.find_first_of("/?#");
  std::string_view target = pathBegin == std::string_view::npos ? std::string_view() : rest.substr(pathBegin);
  // The fragment never travels in a request, and a bare query travels after "/".
  target = target.substr(0, target.find('#'));
  // "cam?x=1" gives "/?x=1", and "cam#top" gives "/".
  std::string uri = target.empty() || target.front() != '/' ? "/" : "";
  uri += target;
  return uri;
}

std::string CameraURL::masked() const { return maskCredentials(text_); }

bool CameraURL::hasControlCharacters() const {
  auto isControl = [](unsigned char byte) { return byte < 0x20 || byte == 0x7F; };
  auto hexValue = [](char digit) -> int {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text_.size(); ++i) {
    if (isControl(static_cast<unsigned char>(text_[i]))) return true;
    // One level of escapes is decoded: "%0A" is caught, while "%250A" passes as an escaped "%"
    // followed by "0A".
    if (text_[i] == '%' && i + 2 < text_.size()) {
      int high = hexValue(text_[i + 1]), low = hexValue(text_[i + 2]);
      if (high >= 0 && low >= 0 && isControl(static_cast<unsigned char>(high * 16 + low))) return true;
    }
  }
  return false;
}

std::string encodeRTSPPassword(const CameraURL& camera) {
  if (!camera.hasUserInfo() || !camera.hasPassword()) return camera.text();
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  std::string encoded(camera.schemePart());
  encoded.append(camera.user()).push_back(':');
  // The bytes must be unsigned: a negative char would shift to a negative index into hexDigits.
  // "/" is 0x2F and becomes "%2F".
  for (unsigned char byte : camera.password()) {
    if (keepsPasswordByte(byte)) {
      encoded.push_back(static_cast<char>(byte));
    } else {
      encoded.push_back('%');
      encoded.push_back(hexDigits[byte >> 4]);
      encoded.push_back(hexDigits[byte & 0x0F]);
    }
  }
  encoded.push_back('@');
  encoded.append(camera.hostAndRest());
  return encoded;
}

std::string encodeRTSPPassword(std::string_view rawURL) { return encodeRTSPPassword(CameraURL(std::string(rawURL))); }
