/*
 * Resolves a camera's host once and builds the URL and the hold key from that single answer.
 * resolveRTSPTarget parses the host with writtenHost, looks it up against a timer and a stop
 * event, and returns an RTSPTarget with or without an address. Whether address_ is set then
 * decides how held, refused and accepted reach the credential hold, so the three agree on the
 * account they mean.
 */
#include "camera/rtsp_target.hpp"

#include "http/service_address.hpp"

#include "common/use_tuple.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <chrono>
#include <variant>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr int defaultRTSPPort = 554;
// A name server that does not answer: ffmpeg is left to try the name itself, under the source's
// watchdog.
constexpr auto resolveTimeout = std::chrono::seconds(10);

struct WrittenHost {
  size_t begin = 0;  // within hostAndRest()
  size_t length = 0;
  std::string name;  // without brackets
  int port = defaultRTSPPort;
};

// The host and port of the authority that hostAndRest() starts with.
std::optional<WrittenHost> writtenHost(std::string_view hostAndRest) {
  // Cut at the first path, query or fragment mark, so a colon later in the URL is not taken for
  // the port's.
  auto authority = hostAndRest.substr(0, hostAndRest.find_first_of("/?#"));
  WrittenHost host;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The length counts the brackets but the name leaves them out: "[h]:8554" gives length 3, name
    // "h" and port 8554.
    host.length = close + 1;
    host.name = std::string(authority.substr(1, close - 1));
    if (authority.substr(close + 1).starts_with(':')) port = authority.substr(close + 2);
  } else {
    size_t colon = authority.rfind(':');
    host.length = colon == std::string_view::npos ? authority.size() : colon;
    host.name = std::string(authority.substr(0, host.length));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.name.empty()) return std::nullopt;
  // With no port text, as in "cam" or "cam:", the default 554 stays.
  if (!port.empty()) {
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), host.port);
    // The whole text must be a number from 1 to 65535; "85x", "0" and "70000" all give no host.
    if (error != std::errc() || end != port.data() + port.size() || host.port <= 0 || host.port > 65535)
      return std::nullopt;
  }
  return host;
}

std::string hostText(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  // A zone ("fe80::1%eth0") is "%25eth0" in a URL.
  std::string text = address.to_string();
  if (size_t zone = text.find('%'); zone != std::string::npos) text.replace(zone, 1, "%25");
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  return "[" + text + "]";
}

}  // namespace

std::string rtspURLAt(const CameraURL& camera, const asio::ip::address& address) {
  auto rest = camera.hostAndRest();
  auto host = writtenHost(rest);
  if (!host) return encodeRTSPPassword(camera);
  std::string_view text = camera.text();
  // Relies on rest being the tail of text: what precedes it, scheme and user part, is copied
  // unchanged. With rest "cam:8554/live" the host length is 3, so ":8554/live" follows the new
  // address.
  std::string url(text.substr(0, text.size() - rest.size()));
  url += hostText(address);
  url += rest.substr(host->length);
  // Encoding comes last because the lengths above are counted in the text as written.
  return encodeRTSPPassword(url);
}

RTSPTarget::RTSPTarget(const CameraURL& camera, CredentialHold& hold)
    : hold_(&hold), url_(camera.text()), inputURL_(encodeRTSPPassword(camera)) {}

RTSPTarget::RTSPTarget(const CameraURL& camera, CredentialHold& hold, const asio::ip::address& address, int port)
    : hold_(&hold),
      url_(camera.text()),
      inputURL_(rtspURLAt(camera, address)),
      address_(address.to_string()),
      port_(port) {}

std::optional<HeldRefusal> RTSPTarget::held() const {
  // Asks by url_, the text as written, not by inputURL_. refused and accepted choose their key the
  // same way; if one differed, a hold set by one would not be found by another.
  return address_ ? hold_->isHeldAt(url_, *address_, port_) : hold_->isHeld(url_);
}

void RTSPTarget::refused(int status) const {
  if (address_)
    hold_->hold(url_, status, *address_, port_);
  else
    hold_->hold(url_, status);
}

void RTSPTarget::accepted() const {
  if (address_)
    hold_->accepted(url_, *address_, port_);
  else
    hold_->accepted(url_);
}

asio::awaitable<std::optional<RTSPTarget>> resolveRTSPTarget(const CameraURL& camera, CredentialHold& hold,
                                                             OneShotEvent& stop) {
  auto host = writtenHost(camera.hostAndRest());
  if (!host) co_return RTSPTarget(camera, hold);
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, resolveTimeout);
  // The first of the three to finish ends the wait, and its position is the index of outcome: 0
  // look-up, 1 timer, 2 stop. A failed look-up also finishes, with its error in the tuple.
  auto outcome = co_await (resolver.async_resolve(host->name, std::to_string(host->port),
                                                  asio::ip::tcp::resolver::numeric_service, useTuple) ||
                           timer.async_wait(useTuple) || stop.wait());
  if (outcome.index() == 2) co_return std::nullopt;
  auto* resolved = std::get_if<0>(&outcome);
  // The timer won, so the camera is used as written, just as after a failed or empty look-up.
  if (!resolved) co_return RTSPTarget(camera, hold);
  auto& [error, results] = *resolved;
  if (error || results.empty()) co_return RTSPTarget(camera, hold);
  // The system's first choice, as ffmpeg's own look-up would have made it.
  auto endpoint = results.begin()->endpoint();
  co_return RTSPTarget(camera, hold, endpoint.address(), endpoint.port());
}

bool RTSPTarget::isElsewhere() const {
  if (!address_) return false;
  boost::system::error_code ec;
  // An address that cannot be parsed back counts as not elsewhere, the same answer as for an
  // unresolved host.
  auto address = boost::asio::ip::make_address(*address_, ec);
  return !ec && !isThisMachine(address);
}
