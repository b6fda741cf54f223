/*
 * Serves the pages and JSON calls through which a site is allowed or refused, grants are listed
 * and revoked, and another device is paired. routeAccessPages binds each path to its handler, and
 * the handlers share one AccessControl that holds the grants, the pairing and the form token. The
 * token goes out with the /allow form, /grants and /pairing and must come back in the body of a
 * POST that changes a setting. Those handlers check it first, then save, and only then end
 * connections that relied on the old state.
 */
#include "access/access_pages.hpp"

#include "common/json.hpp"
#include "http/http_text.hpp"
#include "http/service_port.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <boost/asio/ip/address.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

std::string encodeComponent(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

std::string confirmationURL(std::string_view origin) {
  return "http://localhost:" + std::to_string(servicePort) + "/allow?origin=" + encodeComponent(origin);
}

// Settings and the confirmation page are the service's own: no other page may read them, frame
// them or have them cached.
void keepPrivate(ResponseWriter& w) {
  // Without these two headers a browser withholds the answer, form token included, from scripts of
  // other origins. Erasing a header that was not set does nothing.
  w.header().erase("Access-Control-Allow-Origin");
  w.header().erase("Access-Control-Allow-Methods");
  w.header().set(http::field::cache_control, "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
}

void answerJSON(ResponseWriter& w, unsigned status, const std::string& json) {
  w.setStatus(status);
  w.header().set(http::field::content_type, "application/json");
  w.write(json);
}

void answerText(ResponseWriter& w, unsigned status, std::string_view text) {
  w.setStatus(status);
  w.header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.write(text);
}

// A small page of the service's own, with nothing in it that can run or be framed.
void answerPage(ResponseWriter& w, unsigned status, std::string_view title, std::string_view body) {
  keepPrivate(w);
  w.setStatus(status);
  w.header().set(http::field::content_type, "text/html; charset=utf-8");
  // With default-src 'none' even inline scripts are refused, so the page's own style block needs
  // its exception, and form-action 'self' lets the /allow form post back to the service.
  w.header().set("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; "
                 "base-uri 'none'");
  w.header().set("X-Frame-Options", "DENY");
  // Not no-referrer: under it a browser sends "Origin: null" with the page's own form, which the
  // door cannot tell from a sandboxed stranger's.
  w.header().set("Referrer-Policy", "same-origin");
  // Only the title is escaped here. The body goes in as markup, so a caller must pass any outside
  // text in it through escapeHTML first.
  std::string page = R"(<!DOCTYPE html>
<html lang="ko">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)" + escapeHTML(title) +
                     R"(</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #111; color: #eee; font-family: -apple-system, BlinkMacSystemFont, "Noto Sans KR", sans-serif; }
  main { max-width: 560px; padding: 32px; line-height: 1.6; }
  h1 { font-size: 22px; }
  .origin { font-family: monospace; font-size: 18px; background: #222; color: #fff; padding: 8px 12px;
            border-radius: 6px; word-break: break-all; }
  .buttons { display: flex; gap: 12px; margin-top: 24px; }
  button, a.button { min-width: 44px; min-height: 44px; padding: 0 24px; font-size: 16px; border-radius: 6px;
                     border: 1px solid #888; background: #222; color: #fff; cursor: pointer; text-decoration: none;
                     display: inline-flex; align-items: center; }
  button.allow { background: #1f5fbf; border-color: #1f5fbf; }
  /* Armed only after a moment, so a click meant for the page that opened this one cannot land here. */
  .buttons { animation: arm 0.8s step-end; }
  @keyframes arm { from { pointer-events: none; opacity: 0.6; } }
  p.note { color: #ccc; }
</style>
</head>
<body><main>
)" + std::string(body) +
                     "\n</main></body>\n</html>\n";
  w.write(page);
}

// A plain HTML form posts key=value pairs joined by "&", the same syntax as a query string, so the
// query parser serves for the body too.
std::optional<std::string> formValue(const Request& r, std::string_view key) { return firstQueryValue(r.body, key); }

asio::awaitable<void> handleAccess(ResponseWriter& w, const Request& r) {
  // Only caching is turned off, not keepPrivate as elsewhere: a page of another site has to be
  // able to read this answer if the response lets it. The answer also changes once the user
  // decides.
  w.header().set(http::field::cache_control, "no-store");
  bool allowed = r.asker != Asker::otherSite;
  JsonObject answer;
  answer.boolean("allowed", allowed);
  // The asker was settled by AccessControl::admit before the route ran. A refused asker without a
  // known origin gets null, since there would be no site to name on the confirmation page.
  if (!allowed && r.askerOrigin)
    answer.string("allowURL", confirmationURL(*r.askerOrigin));
  else
    answer.null("allowURL");
  answerJSON(w, 200, answer.text());
  co_return;
}

asio::awaitable<void> handleAllowPage(AccessControl& access, ResponseWriter& w, const Request& r) {
  auto asked = firstQueryValue(r.rawQuery, "origin");
  // A missing parameter and one that names no origin both end as an empty value, and so in the 400
  // page below.
  auto origin = asked ? originOf(*asked) : std::nullopt;
  if (!origin) {
    answerPage(w, 400, "Pellucam",
               "<h1>허용할 사이트 주소가 올바르지 않습니다</h1>\n<p class=\"note\">http:// 또는 https:// 로 시작하는 "
               "사이트 주소(예: https://cams.example.com)만 허용할 수 있습니다.</p>");
    co_return;
  }
  // The service's own origin needs no grant, so no form is offered for it; handleAllowDecision
  // refuses it as well.
  if (isServiceOrigin(*origin, access.listenAll())) {
    answerPage(w, 200, "Pellucam",
               "<h1>Pellucam 자신의 페이지입니다</h1>\n<p class=\"origin\">" + escapeHTML(*origin) +
                   "</p>\n<p class=\"note\">이 주소는 따로 허용하지 않아도 카메라를 볼 수 있습니다.</p>");
    co_return;
  }
  std::string state = access.grants().contains(*origin)
                          ? "<p class=\"note\">이 사이트는 지금 허용되어 있습니다. 거부하면 허용이 취소됩니다.</p>\n"
                          : "";
  // Showing the page changes nothing. Submitting sends the origin, the token and the decision of
  // whichever button was pressed, and the grant is made or removed by that POST alone.
  answerPage(
      w, 200, "Pellucam: 사이트 허용",
      "<h1>이 사이트가 카메라를 보도록 허용할까요?</h1>\n<p class=\"origin\">" + escapeHTML(*origin) +
          "</p>\n<p>허용하면 이 사이트의 페이지가 이 컴퓨터의 Pellucam을 통해 카메라 화면을 볼 수 있습니다. "
          "믿을 수 있는 사이트만 허용하세요. 허용은 Pellucam 페이지의 설정에서 언제든 취소할 수 있습니다.</p>\n" +
          state + "<form method=\"post\" action=\"/allow\">\n<input type=\"hidden\" name=\"origin\" value=\"" +
          escapeHTML(*origin) + "\">\n<input type=\"hidden\" name=\"token\" value=\"" + escapeHTML(access.formToken()) +
          "\">\n<div class=\"buttons\"><button class=\"allow\" type=\"submit\" name=\"decision\" "
          "value=\"allow\">허용</button>\n<button type=\"submit\" name=\"decision\" value=\"deny\">거부</button>"
          "</div>\n</form>");
  co_return;
}

asio::awaitable<void> handleAllowDecision(AccessControl& access, ResponseWriter& w, const Request& r) {
  auto token = formValue(r, "token");
  auto decision = formValue(r, "decision");
  auto asked = formValue(r, "origin");
  auto origin = asked ? originOf(*asked) : std::nullopt;
  // The token is judged before the other fields, so a form from elsewhere gets the same 403
  // whatever it asks. The method is checked here because the route passes on everything except GET
  // and HEAD.
  if (!token || !access.isFormToken(*token) || r.method != "POST") {
    keepPrivate(w);
    answerText(w, 403, "This form did not come from Pellucam's own confirmation page.\n");
    co_return;
  }
  if (!origin || !decision || (*decision != "allow" && *decision != "deny") ||
      isServiceOrigin(*origin, access.listenAll())) {
    keepPrivate(w);
    answerText(w, 400, "origin and decision (allow or deny) required\n");
    co_return;
  }
  std::string shown = "<p class=\"origin\">" + escapeHTML(*origin) + "</p>\n";
  if (*decision == "allow") {
    // False means the file could not be written and the grants are unchanged, so the user must not
    // be told the site is allowed. A site already allowed succeeds without a write.
    if (!access.grants().add(*origin)) {
      answerPage(w, 500, "Pellucam",
                 "<h1>허용을 저장하지 못했습니다</h1>\n" + shown +
                     "<p class=\"note\">설정 폴더에 쓸 수 없습니다. 다시 시도하세요.</p>");
      co_return;
    }
    answerPage(w, 200, "Pellucam: 허용함",
               "<h1>허용했습니다</h1>\n" + shown +
                   "<p>이제 그 사이트의 페이지에서 카메라를 볼 수 있습니다. 페이지를 새로 고치세요.</p>\n"
                   "<div class=\"buttons\"><a class=\"button\" href=\"" +
                   escapeHTML(*origin) + "/\">사이트로 돌아가기</a></div>");
    co_return;
  }
  // Denying a site that was never allowed also succeeds, since there is nothing to remove.
  if (!access.grants().remove(*origin)) {
    answerPage(w, 500, "Pellucam",
               "<h1>거부를 저장하지 못했습니다</h1>\n" + shown +
                   "<p class=\"note\">설정 폴더에 쓸 수 없습니다. 다시 시도하세요.</p>");
    co_return;
  }
  // Reached only once the removal is saved: after a failed save the grant still stands, and so do
  // its connections.
  access.endConnections(*origin);
  answerPage(w, 200, "Pellucam: 거부함",
             "<h1>거부했습니다</h1>\n" + shown + "<p>이 사이트는 Pellucam을 통해 카메라를 볼 수 없습니다.</p>");
  co_return;
}

asio::awaitable<void> handleGrants(AccessControl& access, ResponseWriter& w, const Request&) {
  keepPrivate(w);
  // The token travels with the list so that the settings page can send it back to /grants/revoke.
  answerJSON(
      w, 200,
      JsonObject().raw("origins", jsonStrings(access.grants().list())).string("token", access.formToken()).text());
  co_return;
}

asio::awaitable<void> handleRevokeGrant(AccessControl& access, ResponseWriter& w, const Request& r) {
  keepPrivate(w);
  auto token = formValue(r, "token");
  auto asked = formValue(r, "origin");
  auto origin = asked ? originOf(*asked) : std::nullopt;
  if (r.method != "POST" || !token || !access.isFormToken(*token)) {
    answerText(w, 403, "This request did not come from Pellucam's own page.\n");
    co_return;
  }
  if (!origin) {
    answerText(w, 400, "origin required\n");
    co_return;
  }
  // Revoking an origin that is not in the list counts as done, so repeating the request gives 204
  // again.
  if (!access.grants().remove(*origin)) {
    answerText(w, 500, "the settings could not be saved\n");
    co_return;
  }
  access.endConnections(*origin);
  w.setStatus(204);
  co_return;
}

// "http://192.168.1.5:7788/" for every address another machine could use: up, not loopback, not
// link-local (which needs an interface name a browser cannot be given).
std::vector<std::string> addressesForOtherMachines() {
  // Kept apart so that the IPv4 addresses, which are easier to type, come first in the result.
  std::vector<std::string> v4, v6;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, so the null test must come before anything reads
    // sa_family.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    std::string port = ":" + std::to_string(servicePort);
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
      if (!address.is_loopback()) v4.push_back("http://" + address.to_string() + port);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      // Both sides hold the 16 bytes in network order, so they are copied without swapping.
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      asio::ip::address_v6 address(bytes);
      if (!address.is_loopback() && !address.is_link_local() && !address.is_v4_mapped())
        v6.push_back("http://[" + address.to_string() + "]" + port);
    }
  }
  ::freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

asio::awaitable<void> handlePairingState(AccessControl& access, ResponseWriter& w, const Request&) {
  keepPrivate(w);
  // Tells whether a pairing exists but not its secret, which is handed out only in the answer to
  // /pairing/renew.
  answerJSON(w, 200,
             JsonObject()
                 .boolean("listenAll", access.listenAll())
                 .boolean("paired", access.pairing().isPaired())
                 .string("token", access.formToken())
                 .text());
  co_return;
}

asio::awaitable<void> handleRenewPairing(AccessControl& access, ResponseWriter& w, const Request& r) {
  keepPrivate(w);
  auto token = formValue(r, "token");
  if (r.method != "POST" || !token || !access.isFormToken(*token)) {
    answerText(w, 403, "This request did not come from Pellucam's own page.\n");
    co_return;
  }
  // Checked before renew, so a refused call leaves the present secret working.
  if (!access.listenAll()) {
    answerText(w, 409, "Pellucam serves this computer alone; start it with --listen-all to pair other machines.\n");
    co_return;
  }
  auto secret = access.pairing().renew();
  if (!secret) {
    answerText(w, 500, "the pairing could not be saved\n");
    co_return;
  }
  // The old secret opens nothing any more, not even what is playing.
  access.endConnections(AccessControl::otherMachinesKey());
  std::vector<std::string> urls;
  for (const auto& address : addressesForOtherMachines()) urls.push_back(address + "/pair?secret=" + *secret);
  answerJSON(w, 200, JsonObject().raw("urls", jsonStrings(urls)).text());
  co_return;
}

asio::awaitable<void> handlePair(AccessControl& access, ResponseWriter& w, const Request& r) {
  // The secret in the address is the only proof asked for here, with no form token. It is then
  // stored as the cookie that admit checks on later requests from that device, for up to 365 days
  // (31536000 seconds).
  auto secret = firstQueryValue(r.rawQuery, "secret");
  if (!secret || !access.pairing().accepts(*secret)) {
    answerPage(w, 403, "Pellucam",
               "<h1>이 연결 주소는 더 이상 쓸 수 없습니다</h1>\n<p class=\"note\">Pellucam이 실행 중인 컴퓨터의 "
               "Pellucam 페이지에서 새 연결 주소를 만드세요.</p>");
    co_return;
  }
  // SameSite=Strict: no other site's page can make this browser use the pairing.
  w.header().set(http::field::set_cookie, std::string(Pairing::cookieName) + "=" + *secret +
                                              "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict");
  // A page of the service's own leads on to the viewer: a redirect would carry on the navigation
  // that brought the user here, and from another site that one sends no SameSite=Strict cookie.
  w.header().set("Refresh", "0; url=/");
  // answerPage leaves the cookie and Refresh headers set above in place. The link serves a browser
  // that does not follow Refresh.
  answerPage(w, 200, "Pellucam: 연결됨",
             "<h1>이 기기를 Pellucam에 연결했습니다</h1>\n<div class=\"buttons\"><a class=\"button\" "
             "href=\"/\">뷰어 열기</a></div>");
  co_return;
}

}  // namespace

// The lambdas keep a reference to access, so it must outlive the router. They are not coroutines
// themselves: each returns its handler's awaitable, which holds references to access, the writer
// and the request until it finishes.
void routeAccessPages(Router& mux, AccessControl& access) {
  mux.handle("/access", handleAccess);
  mux.handle("/allow", [&access](ResponseWriter& w, const Request& r) {
    if (r.method == "GET" || r.method == "HEAD") return handleAllowPage(access, w, r);
    return handleAllowDecision(access, w, r);
  });
  mux.handle("/grants", [&access](ResponseWriter& w, const Request& r) { return handleGrants(access, w, r); });
  mux.handle("/grants/revoke",
             [&access](ResponseWriter& w, const Request& r) { return handleRevokeGrant(access, w, r); });
  mux.handle("/pairing", [&access](ResponseWriter& w, const Request& r) { return handlePairingState(access, w, r); });
  mux.handle("/pairing/renew",
             [&access](ResponseWriter& w, const Request& r) { return handleRenewPairing(access, w, r); });
  mux.handle("/pair", [&access](ResponseWriter& w, const Request& r) { return handlePair(access, w, r); });
}
