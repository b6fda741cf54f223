#include "access/access_control.hpp"

#include "camera/camera_url.hpp"
#include "common/config_file.hpp"
#include "common/random_token.hpp"
#include "common/use_tuple.hpp"
#include "http/http_text.hpp"
#include "http/service_address.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include <openssl/crypto.h>
#include <sys/socket.h>

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

std::optional<std::filesystem::path> configFile(const char* name) {
  auto directory = configDirectory();
  if (!directory) return std::nullopt;
  return *directory / name;
}

std::optional<std::string_view> headerValue(const http::request_header<>& head, http::field field) {
  auto found = head.find(field);
  if (found == head.end()) return std::nullopt;
  return std::string_view(found->value());
}

std::optional<std::string_view> headerValue(const http::request_header<>& head, std::string_view name) {
  auto found = head.find(name);
  if (found == head.end()) return std::nullopt;
  return std::string_view(found->value());
}

// The host of a camera URL, without brackets, and its port as text (or the scheme's name).
std::optional<std::pair<std::string, std::string>> cameraHost(const std::string& url) {
  CameraURL camera(url);
  std::string_view rest = camera.hostAndRest();
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  auto parsed = boost::urls::parse_authority(authority);
  if (!parsed) return std::nullopt;
  std::string host = parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                                         : std::string(parsed->host());
  std::string_view scheme = camera.schemePart();
  std::string port = parsed->has_port()            ? std::string(parsed->port())
                     : scheme.starts_with("rtsp")  ? "554"
                     : scheme.starts_with("https") ? "443"
                                                   : "80";
  return std::pair(host, port);
}

}  // namespace

AccessControl::AccessControl(bool listenAll)
    : listenAll_(listenAll),
      grants_(configFile("allowed-origins")),
      pairing_(configFile("pairing")),
      formToken_(randomToken(16)) {}

bool AccessControl::isFormToken(std::string_view token) const {
  return !formToken_.empty() && token.size() == formToken_.size() &&
         CRYPTO_memcmp(token.data(), formToken_.data(), token.size()) == 0;
}

std::optional<Refusal> AccessControl::admit(const http::request_header<>& head, const asio::ip::address& peer,
                                            Request& request) const {
  // A page whose name was rebound to this machine sends its own name: answering it would make the
  // page same-origin with the service.
  auto host = headerValue(head, http::field::host);
  if (host ? !namesService(*host, listenAll_) : head.version() >= 11) {
    return Refusal{421, listenAll_ ? "This service answers only to the names and addresses of its own machine.\n"
                                   : "This service answers only to localhost, 127.0.0.1 and [::1].\n"};
  }

  RouteKind kind = routeKindOf(request.method, request.path);
  request.fromThisMachine = isThisMachine(peer);
  if (!request.fromThisMachine) {
    if (kind == RouteKind::pairing) return std::nullopt;
    auto cookies = headerValue(head, http::field::cookie);
    auto secret = cookies ? cookieValue(*cookies, Pairing::cookieName) : std::nullopt;
    if (!secret || !pairing_.accepts(*secret)) {
      return Refusal{403,
                     "This device is not paired with Pellucam: open the pairing address that Pellucam's page "
                     "shows on its own computer.\n"};
    }
    if (kind == RouteKind::control) {
      return Refusal{403, "Pellucam's settings can be changed only on its own computer.\n"};
    }
  }

  RequestOriginHeaders origin{headerValue(head, http::field::origin), headerValue(head, http::field::referer),
                              headerValue(head, "Sec-Fetch-Site"), headerValue(head, "Sec-Fetch-Mode"),
                              headerValue(head, "Sec-Fetch-Dest")};
  auto asker = identifyAsker(origin, listenAll_, [this](std::string_view o) { return grants_.contains(o); });
  request.asker = asker.asker;
  request.askerOrigin = asker.origin;
  // The same answer whatever the camera, and before any is contacted: nothing tells one camera
  // address from another to a page that may not use them.
  if (!mayUse(kind, asker.asker, origin)) {
    return Refusal{403,
                   "This web site is not allowed to use Pellucam; its user can allow it on Pellucam's own page.\n"};
  }
  return std::nullopt;
}

asio::awaitable<std::optional<Refusal>> AccessControl::checkCameraForOtherMachine(const Request& request) const {
  Refusal refusal{403, "Cameras at the addresses of Pellucam's own computer are not open to other machines.\n"};
  auto url = firstQueryValue(request.rawQuery, "url");
  if (!url || url->empty()) co_return std::nullopt;
  auto host = cameraHost(*url);
  // No host to be read: no fetch will reach one either, but nor is this the place to find out.
  if (!host) co_return std::nullopt;
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host->first, host->second, useTuple);
  if (ec) co_return std::nullopt;
  for (const auto& entry : results) {
    if (isThisMachine(entry.endpoint().address())) co_return refusal;
  }
  co_return std::nullopt;
}

std::uint64_t AccessControl::holdConnection(const std::string& key, int socket) {
  std::uint64_t ticket = nextTicket_++;
  connections_.emplace(ticket, HeldConnection{key, socket});
  return ticket;
}

void AccessControl::releaseConnection(std::uint64_t ticket) { connections_.erase(ticket); }

void AccessControl::endConnections(const std::string& key) {
  // Shut down, not closed: the connection's own coroutine sees its reads and writes fail and ends
  // as for a departed client, and the descriptor stays its own to close.
  for (const auto& [ticket, connection] : connections_) {
    if (connection.key == key) ::shutdown(connection.socket, SHUT_RDWR);
  }
}
