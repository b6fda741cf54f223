/*
 * Converts text between the forms discovery needs: URL escapes, Base64, and camera URLs taken
 * apart or rewritten. The functions keep no state between calls. A URL that does not parse gives
 * nothing from `urlParts`, while `withHost` and `withUserInfo` hand it back unchanged. Parsing is
 * left to Boost.URL; only the RTSP form of `withUserInfo` is put together as plain text, because
 * its password goes in raw.
 */
#include "discovery/discovery_text.hpp"

#include "common/json.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>

namespace discovery {

std::string jsonString(std::string_view text) { return ::jsonString(text, JsonEscape::controlsAndDelete); }

std::string percentEncodeAll(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // `char` may be signed; without the cast a byte such as 0xC3 would give a negative index into
    // `hex`. With it that byte becomes %C3.
    auto u = static_cast<unsigned char>(c);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the `%`, so in `ab%4` the `%` is copied as it is and
    // the 4 follows as plain text.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

namespace {
constexpr std::string_view base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += base64Alphabet[(v >> 18) & 63];
    out += base64Alphabet[(v >> 12) & 63];
    out += base64Alphabet[(v >> 6) & 63];
    out += base64Alphabet[v & 63];
  }
  // One or two bytes are left over here and are padded with zero bits: `M` (77) gives the values
  // 19 and 16, so `TQ==`.
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += base64Alphabet[(v >> 18) & 63];
    out += base64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? base64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : text) {
    auto at = base64Alphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    // At most one byte is complete after each character. `TQ` gives 12 bits, 19 * 64 + 16 = 1232;
    // shifted right by 4 that is 77, `M`, and the 4 bits left over are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((accumulator >> bits) & 0xFF);
    }
  }
  return out;
}

std::optional<UrlParts> urlParts(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  UrlParts parts;
  parts.scheme = parsed->scheme();
  parts.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->encoded_host_address())
                                                                   : std::string(parsed->host());
  if (parts.host.size() >= 2 && parts.host.front() == '[') parts.host = parts.host.substr(1, parts.host.size() - 2);
  if (parsed->has_port()) parts.port = parsed->port_number();
  parts.hasUserInfo = parsed->has_userinfo();
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

std::string withHost(std::string_view url, std::string_view host) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::string(url);
  boost::urls::url changed(*parsed);
  changed.set_host(host);
  return std::string(changed.buffer());
}

std::string withUserInfo(std::string_view url, std::string_view user, std::string_view password) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->has_userinfo() || user.empty()) return std::string(url);
  // Boost.URL has no scheme id for rtsp and reports it as unknown, so the name has to be compared
  // as well.
  if (parsed->scheme_id() != boost::urls::scheme::unknown || parsed->scheme() != "rtsp") {
    boost::urls::url changed(*parsed);
    changed.set_encoded_user(percentEncodeAll(user));
    changed.set_encoded_password(percentEncodeAll(password));
    return std::string(changed.buffer());
  }
  std::string_view text = url;
  size_t authority = text.find("://") + 3;
  // User `a@b` with password `p%1` puts `a%40b:p%1@` in front of the host.
  return std::string(text.substr(0, authority)) + percentEncodeAll(user) + ":" + std::string(password) + "@" +
         std::string(text.substr(authority));
}

}  // namespace discovery
