// Who may use the service. It listens on loopback, but the user's own browser is on loopback too:
// every web page the user opens can send it requests, and a page whose name is rebound to
// 127.0.0.1 would be same-origin with it. So every request is judged before any route runs:
// - its Host must name the service (DNS rebinding sends the attacker's name);
// - a browser request must come from the service's own page, or from a site the user allowed;
//   requests that carry no browser header at all come from local programs (curl, players), which
//   could reach the cameras without the service anyway;
// - with --listen-all, a client on another machine must have been paired.
// Browsers say who asks with `Origin` (fetch, WebSocket, cross-origin images), `Sec-Fetch-Site`
// (every current browser, to loopback) and `Referer` (a plain image carries no Origin). "Same-site"
// ignores the port, so a page on another port of 127.0.0.1 counts as another site here.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// What a request is for, by its path: which askers it is open to.
enum class RouteKind {
  open,          // the page, /health, /access: anyone who reaches the service
  confirmation,  // the page where the user allows a site: only as a navigation of its own
  pairing,       // opening a pairing address: any machine, the secret decides
  control,       // the user's settings (grants, pairing, camera search): the service's own page
  camera,        // whatever makes the service contact a camera
};

RouteKind routeKindOf(std::string_view method, std::string_view path);

enum class Asker {
  ownPage,       // the service's own page, or the user typing an address
  localProgram,  // no browser header at all
  allowedSite,   // a site the user allowed
  otherSite,     // any other web page
};

// The headers a browser uses to say where a request comes from; absent ones are empty optionals.
struct RequestOriginHeaders {
  std::optional<std::string_view> origin;
  std::optional<std::string_view> referer;
  std::optional<std::string_view> secFetchSite;
  std::optional<std::string_view> secFetchMode;
  std::optional<std::string_view> secFetchDest;
};

// "scheme://host[:port]" in its canonical form (lower case, the scheme's default port left out),
// for an http or https origin or URL; nothing for anything else ("null", file:, a bare host).
std::optional<std::string> originOf(std::string_view url);

// Whether a Host header value names this service: localhost, 127.0.0.1 or [::1], without a port
// or with the service's; with `listenAll` also this machine's own addresses and host name.
bool namesService(std::string_view host, bool listenAll);

// Whether a canonical origin is one of the service's own pages: http, a name of the service, its port.
bool isServiceOrigin(std::string_view origin, bool listenAll);

struct AskerOrigin {
  Asker asker = Asker::otherSite;
  // The asking site's canonical origin, when the browser told it.
  std::optional<std::string> origin;
};

// Who asks, from the browser's headers; `isAllowed` tells whether the user allowed an origin.
AskerOrigin identifyAsker(const RequestOriginHeaders& headers, bool listenAll,
                          const std::function<bool(std::string_view)>& isAllowed);

// Whether the request is a top-level navigation (a link followed, an address typed), as opposed
// to a script's fetch, an image or a frame.
bool isTopLevelNavigation(const RequestOriginHeaders& headers);

// Whether an asker may use a route of this kind (the Host and pairing checks come first).
bool mayUse(RouteKind kind, Asker asker, const RequestOriginHeaders& headers);
