/*
 * Reads form-encoded queries, tidies URL paths and escapes text for HTML, each from its arguments
 * alone. firstQueryValue cuts the raw query at "&" and "=" first and has decodeFormComponent
 * decode the two halves afterwards, so an escaped %26 or %3D stays part of its value.
 */
#include "http/http_text.hpp"

#include <boost/url/pct_string_view.hpp>

#include <vector>

namespace {

std::optional<std::string> decodeFormComponent(std::string_view text) {
  auto escaped = boost::urls::make_pct_string_view(text);
  if (!escaped) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return escaped->decode(options);
}

}  // namespace

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);

    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    // A name without "=" counts as present with an empty value: for the key "url", the query "url"
    // gives an empty string, not nothing.
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);

    auto name = decodeFormComponent(rawName);
    auto value = decodeFormComponent(rawValue);
    if (!name || !value) continue;
    if (*name == key) return value;
  }
  return std::nullopt;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  bool trailingSlash = path.back() == '/';

  // The segments are views into path, joined again below: "/a//b/../c/" leaves a and c and becomes
  // "/a/c/".
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view segment = path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos);
    if (segment == "..") {
      // At the root there is nothing to step back from, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }

  std::string clean;
  for (std::string_view segment : segments) clean.append("/").append(segment);
  // Without segments the result is the bare root, returned here so that a trailing slash does not
  // make it "//".
  if (clean.empty()) return "/";
  if (trailingSlash) clean.push_back('/');
  return clean;
}

std::string escapeHTML(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}
