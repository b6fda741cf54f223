#include "access/request_guard.hpp"

#include "http/http_text.hpp"
#include "http/service_address.hpp"
#include "http/service_port.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace {

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

// The host of a parsed URL or authority in canonical form: IP literals as their address's text
// (IPv6 in brackets), names lower-cased.
template <class Parsed>
std::string canonicalHostOf(const Parsed& parsed) {
  switch (parsed.host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed.host_ipv4_address().to_string();
    case boost::urls::host_type::ipv6:
      return "[" + parsed.host_ipv6_address().to_string() + "]";
    default:
      break;
  }
  // Names as browsers send them are ASCII (IDNs in punycode); anything else is no origin of ours
  // to judge, nor text to put in a page.
  std::string name = lowerCase(parsed.host());
  bool plain =
      std::ranges::all_of(name, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
  return plain ? name : std::string();
}

std::string thisHostName() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return lowerCase(name.data());
}

// A host (as canonicalHostOf writes it) that is one of this machine's addresses or its name.
bool isThisMachinesHost(const std::string& host) {
  std::string_view literal = host;
  if (literal.starts_with('[') && literal.ends_with(']')) literal = literal.substr(1, literal.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(literal, ec);
  if (!ec) return isThisMachine(address);
  std::string name = thisHostName();
  return !name.empty() && (host == name || host == name + ".local");
}

bool isOneOf(std::optional<std::string_view> value, std::initializer_list<std::string_view> choices) {
  return value && std::ranges::find(choices, *value) != choices.end();
}

}  // namespace

RouteKind routeKindOf(std::string_view method, std::string_view path) {
  std::string clean = cleanPath(path);
  if (clean == "/stream" || clean == "/video" || clean == "/status") return RouteKind::camera;
  if (clean == "/allow") return method == "GET" || method == "HEAD" ? RouteKind::confirmation : RouteKind::control;
  if (clean == "/pair") return RouteKind::pairing;
  if (clean == "/grants" || clean == "/grants/revoke" || clean == "/pairing" || clean == "/pairing/renew" ||
      clean == "/discover" || clean.starts_with("/discover/")) {
    return RouteKind::control;
  }
  return RouteKind::open;
}

std::optional<std::string> originOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string scheme = lowerCase(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string host = canonicalHostOf(*parsed);
  if (host.empty()) return std::nullopt;
  std::string origin = scheme + "://" + host;
  if (parsed->has_port() && !parsed->port().empty()) {
    unsigned port = parsed->port_number();
    if (port == 0) return std::nullopt;
    if (!(scheme == "http" && port == 80) && !(scheme == "https" && port == 443)) {
      origin += ":" + std::to_string(port);
    }
  }
  return origin;
}

bool namesService(std::string_view host, bool listenAll) {
  auto authority = boost::urls::parse_authority(host);
  if (!authority || authority->has_userinfo()) return false;
  if (authority->has_port() && authority->port_number() != servicePort) return false;
  std::string name = canonicalHostOf(*authority);
  if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
  return listenAll && isThisMachinesHost(name);
}

bool isServiceOrigin(std::string_view origin, bool listenAll) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed || lowerCase(parsed->scheme()) != "http" || parsed->port_number() != servicePort) return false;
  return namesService(parsed->encoded_host_and_port(), listenAll);
}

AskerOrigin identifyAsker(const RequestOriginHeaders& headers, bool listenAll,
                          const std::function<bool(std::string_view)>& isAllowed) {
  auto judge = [&](std::optional<std::string> origin) -> AskerOrigin {
    // "null" (a sandboxed frame, a file) and anything but a web origin can be nobody's grant.
    if (!origin) return {Asker::otherSite, std::nullopt};
    if (isServiceOrigin(*origin, listenAll)) return {Asker::ownPage, std::move(origin)};
    if (isAllowed(*origin)) return {Asker::allowedSite, std::move(origin)};
    return {Asker::otherSite, std::move(origin)};
  };
  if (headers.origin) return judge(originOf(*headers.origin));
  // The service's own page (its Host checked already), or an address the user typed.
  if (isOneOf(headers.secFetchSite, {"same-origin", "none"})) return {Asker::ownPage, std::nullopt};
  // A plain image carries no Origin; its Referer names the page (the origin part at least, under
  // every default referrer policy). The page spreads its images over the service's three names,
  // which the browser calls cross-site to one another.
  if (headers.referer && !headers.referer->empty()) return judge(originOf(*headers.referer));
  // A browser said the request comes from another site, and not which: a page that hides its
  // Referer gains nothing by it.
  if (headers.secFetchSite) return {Asker::otherSite, std::nullopt};
  return {Asker::localProgram, std::nullopt};
}

bool isTopLevelNavigation(const RequestOriginHeaders& headers) {
  // A browser too old for Sec-Fetch-* sends no Origin on a navigation, and a script's cross-origin
  // request always carries one.
  if (!headers.secFetchMode) return !headers.origin;
  return headers.secFetchMode == "navigate" && (!headers.secFetchDest || headers.secFetchDest == "document");
}

bool mayUse(RouteKind kind, Asker asker, const RequestOriginHeaders& headers) {
  bool own = asker == Asker::ownPage || asker == Asker::localProgram;
  switch (kind) {
    case RouteKind::open:
    case RouteKind::pairing:
      return true;
    case RouteKind::confirmation:
      return own || isTopLevelNavigation(headers);
    case RouteKind::control:
      return own;
    case RouteKind::camera:
      return own || asker == Asker::allowedSite;
  }
  return false;
}
