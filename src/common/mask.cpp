#include "common/mask.hpp"

#include <strings.h>

#include <algorithm>
#include <iterator>
#include <optional>

namespace {

bool startsWithNoCase(std::string_view text, size_t at, std::string_view prefix) {
  return text.size() - at >= prefix.size() && strncasecmp(text.data() + at, prefix.data(), prefix.size()) == 0;
}

// Whether a parameter separator ("?", "&", ";", "%3F", "%26") ends just before `at`.
bool followsSeparator(std::string_view text, size_t at) {
  if (at == 0) return false;
  char before = text[at - 1];
  if (before == '?' || before == '&' || before == ';') return true;
  return at >= 3 && (startsWithNoCase(text, at - 3, "%3F") || startsWithNoCase(text, at - 3, "%26"));
}

// The length of "=" or "%3D" at `at`, 0 when neither.
size_t equalsLength(std::string_view text, size_t at) {
  if (at < text.size() && text[at] == '=') return 1;
  return startsWithNoCase(text, at, "%3D") ? 3 : 0;
}

// Where a parameter's value ends: at the next separator, a fragment, a blank or a quote (the URL
// may sit in a longer line, such as ffmpeg's diagnostics).
size_t valueEnd(std::string_view text, size_t at) {
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (c == '&' || c == ';' || c == '#' || c == '\'' || c == '"' || static_cast<unsigned char>(c) <= ' ') break;
    if (startsWithNoCase(text, at, "%26")) break;
  }
  return at;
}

// Where the key starting at `at` ends: at "=" or "%3D". Nothing when a separator, a fragment, a
// blank or a quote comes first: then there is no key=value pair here.
std::optional<size_t> keyEnd(std::string_view text, size_t at) {
  for (; at < text.size(); ++at) {
    if (equalsLength(text, at) > 0) return at;
    char c = text[at];
    if (c == '&' || c == ';' || c == '#' || c == '?' || c == '\'' || c == '"' || static_cast<unsigned char>(c) <= ' ')
      return std::nullopt;
    if (startsWithNoCase(text, at, "%26") || startsWithNoCase(text, at, "%3F")) return std::nullopt;
  }
  return std::nullopt;
}

bool containsNoCase(std::string_view text, std::string_view part) {
  for (size_t at = 0; at + part.size() <= text.size(); ++at)
    if (startsWithNoCase(text, at, part)) return true;
  return false;
}

bool isMaskedKey(std::string_view key) {
  return std::any_of(std::begin(maskedQueryKeys), std::end(maskedQueryKeys),
                     [key](std::string_view part) { return containsNoCase(key, part); });
}

std::string maskQueryCredentials(std::string_view text) {
  std::string masked;
  size_t copied = 0;
  for (size_t at = 1; at < text.size(); ++at) {
    if (!followsSeparator(text, at)) continue;
    auto end = keyEnd(text, at);
    if (!end || !isMaskedKey(text.substr(at, *end - at))) continue;
    size_t valueBegin = *end + equalsLength(text, *end);
    size_t valueStop = valueEnd(text, valueBegin);
    masked.append(text.substr(copied, valueBegin - copied)).append("***");
    copied = valueStop;
    at = valueStop - 1;  // valueStop >= valueBegin > at
  }
  masked.append(text.substr(copied));
  return masked;
}

std::string maskUserInfo(std::string_view url) {
  size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::string(url);
  size_t lastAt = url.rfind('@');
  if (lastAt == std::string_view::npos || lastAt < slashes + 2) return std::string(url);

  std::string masked(url.substr(0, slashes));
  masked += "//***@";
  masked += url.substr(lastAt + 1);
  return masked;
}

}  // namespace

std::string maskCredentials(std::string_view url) { return maskQueryCredentials(maskUserInfo(url)); }
