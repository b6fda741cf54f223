#include "access/request_guard.hpp"
#include "access/origin_grants.hpp"
#include "access/pairing.hpp"
#include "common/config_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(RequestGuard, HostMustNameTheService) {
  struct Case {
    const char* host;
    bool listenAll;
    bool answered;
  };
  const Case cases[] = {
      {"localhost", false, true},
      {"localhost:7788", false, true},
      {"LOCALHOST:7788", false, true},
      {"127.0.0.1:7788", false, true},
      {"[::1]:7788", false, true},
      {"[0:0:0:0:0:0:0:1]:7788", false, true},
      // DNS rebinding: the attacker's own name, with or without the port.
      {"attacker.example:7788", false, false},
      {"attacker.example", false, false},
      {"localhost:8000", false, false},
      {"localhost.:7788", false, false},
      {"127.0.0.2:7788", false, false},
      {"user@localhost:7788", false, false},
      {"", false, false},
      // Other machines reach it by this machine's addresses only with --listen-all; 0.0.0.0 and
      // loopback spellings count as this machine there.
      {"127.0.0.1:7788", true, true},
      {"attacker.example:7788", true, false},
      {"192.0.2.77:7788", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(namesService(c.host, c.listenAll), c.answered) << c.host << " " << c.listenAll;
}

TEST(RequestGuard, OriginsAreCanonical) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: no origin
  };
  const Case cases[] = {
      {"https://Cams.Example.com", "https://cams.example.com"},
      {"https://cams.example.com:443/", "https://cams.example.com"},
      {"http://cams.example.com:80/path?q#f", "http://cams.example.com"},
      {"http://localhost:7788/", "http://localhost:7788"},
      {"http://[0::1]:7788", "http://[::1]:7788"},
      {"http://127.0.0.1:8123/page.html", "http://127.0.0.1:8123"},
      {"null", nullptr},
      {"file:///home/user/page.html", nullptr},
      {"ftp://cams.example.com", nullptr},
      {"cams.example.com", nullptr},
      {"http://cams%22example.com", nullptr},
      {"http://cams.example.com:0", nullptr},
  };
  for (const auto& c : cases) {
    auto origin = originOf(c.url);
    if (c.origin) {
      ASSERT_TRUE(origin) << c.url;
      EXPECT_EQ(*origin, c.origin) << c.url;
    } else {
      EXPECT_FALSE(origin) << c.url << " gave " << *origin;
    }
  }
}

// What the browsers send (Chromium and Firefox, to loopback), and whom it names.
TEST(RequestGuard, AskerFromBrowserHeaders) {
  auto allowed = [](std::string_view origin) { return origin == "https://cams.example.com"; };
  struct Case {
    const char* what;
    RequestOriginHeaders headers;
    Asker asker;
  };
  const Case cases[] = {
      {"curl, ffprobe, a player", {}, Asker::localProgram},
      {"the page's own fetch", {"http://localhost:7788", {}, "same-origin", "cors", "empty"}, Asker::ownPage},
      {"an image of the page on its own name",
       {{}, "http://localhost:7788/", "same-origin", "no-cors", "image"},
       Asker::ownPage},
      {"an image of the page on another of the service's names",
       {{}, "http://localhost:7788/", "cross-site", "no-cors", "image"},
       Asker::ownPage},
      {"the page's WebSocket in Chromium (no Sec-Fetch)", {"http://[::1]:7788", {}, {}, {}, {}}, Asker::ownPage},
      {"an address typed", {{}, {}, "none", "navigate", "document"}, Asker::ownPage},
      {"a foreign fetch", {"https://evil.example", {}, "cross-site", "cors", "empty"}, Asker::otherSite},
      {"a foreign plain image",
       {{}, "https://evil.example/cams.html", "cross-site", "no-cors", "image"},
       Asker::otherSite},
      {"a foreign image without a referrer", {{}, {}, "cross-site", "no-cors", "image"}, Asker::otherSite},
      {"a page on another port of loopback is same-site, not ours",
       {{}, "http://127.0.0.1:8123/", "same-site", "no-cors", "image"},
       Asker::otherSite},
      {"a sandboxed frame", {"null", {}, "cross-site", "cors", "empty"}, Asker::otherSite},
      {"a foreign WebSocket in Firefox",
       {"https://evil.example", {}, "cross-site", "websocket", "empty"},
       Asker::otherSite},
      {"an allowed site's image",
       {{}, "https://cams.example.com/", "cross-site", "no-cors", "image"},
       Asker::allowedSite},
      {"an allowed site's WebSocket", {"https://cams.example.com", {}, {}, {}, {}}, Asker::allowedSite},
      {"an allowed name on another port is another site",
       {"https://cams.example.com:8443", {}, {}, {}, {}},
       Asker::otherSite},
  };
  for (const auto& c : cases) EXPECT_EQ(identifyAsker(c.headers, false, allowed).asker, c.asker) << c.what;
}

TEST(RequestGuard, WhoMayUseWhichRoute) {
  RequestOriginHeaders navigation{{}, "https://evil.example/", "cross-site", "navigate", "document"};
  RequestOriginHeaders frame{{}, "https://evil.example/", "cross-site", "navigate", "iframe"};
  RequestOriginHeaders script{"https://evil.example", {}, "cross-site", "cors", "empty"};

  EXPECT_EQ(routeKindOf("GET", "/stream"), RouteKind::camera);
  EXPECT_EQ(routeKindOf("OPTIONS", "/video"), RouteKind::camera);
  EXPECT_EQ(routeKindOf("GET", "//stream/./"), RouteKind::open);  // redirected, then judged
  EXPECT_EQ(routeKindOf("GET", "/stream/../stream"), RouteKind::camera);
  EXPECT_EQ(routeKindOf("GET", "/allow"), RouteKind::confirmation);
  EXPECT_EQ(routeKindOf("POST", "/allow"), RouteKind::control);
  EXPECT_EQ(routeKindOf("GET", "/grants"), RouteKind::control);
  EXPECT_EQ(routeKindOf("POST", "/discover/streams"), RouteKind::control);
  EXPECT_EQ(routeKindOf("GET", "/health"), RouteKind::open);
  EXPECT_EQ(routeKindOf("GET", "/"), RouteKind::open);

  EXPECT_TRUE(mayUse(RouteKind::open, Asker::otherSite, script));
  EXPECT_FALSE(mayUse(RouteKind::camera, Asker::otherSite, navigation));
  EXPECT_TRUE(mayUse(RouteKind::camera, Asker::allowedSite, script));
  EXPECT_FALSE(mayUse(RouteKind::control, Asker::allowedSite, script));
  EXPECT_TRUE(mayUse(RouteKind::control, Asker::ownPage, {}));
  // The confirmation page opens from the site's link, but no script reads it and no frame shows it.
  EXPECT_TRUE(mayUse(RouteKind::confirmation, Asker::otherSite, navigation));
  EXPECT_FALSE(mayUse(RouteKind::confirmation, Asker::otherSite, frame));
  EXPECT_FALSE(mayUse(RouteKind::confirmation, Asker::otherSite, script));
}

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pellucam-config-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  std::filesystem::path directory_;
};

TEST_F(ConfigFiles, GrantsAreKeptAcrossRestartsAndRevokedAtOnce) {
  auto file = directory_ / "pellucam" / "allowed-origins";
  {
    OriginGrants grants(file);
    EXPECT_TRUE(grants.add("https://cams.example.com"));
    EXPECT_TRUE(grants.add("http://192.0.2.5:8080"));
    EXPECT_TRUE(grants.contains("https://cams.example.com"));
  }
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  OriginGrants again(file);
  EXPECT_EQ(again.list(), (std::vector<std::string>{"http://192.0.2.5:8080", "https://cams.example.com"}));
  EXPECT_TRUE(again.remove("https://cams.example.com"));
  EXPECT_FALSE(again.contains("https://cams.example.com"));
  EXPECT_EQ(OriginGrants(file).list(), std::vector<std::string>{"http://192.0.2.5:8080"});
  // Nothing left behind by the atomic writes.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigFiles, AGrantThatCannotBeSavedDoesNotCount) {
  // A file where the directory should be: no user, root included, can write below it.
  { std::ofstream(directory_ / "blocked") << "x"; }
  OriginGrants grants(directory_ / "blocked" / "allowed-origins");
  EXPECT_FALSE(grants.add("https://cams.example.com"));
  EXPECT_FALSE(grants.contains("https://cams.example.com"));
}

TEST_F(ConfigFiles, PairingKeepsOnlyADigestAndRenewingEndsTheOldSecret) {
  auto file = directory_ / "pellucam" / "pairing";
  Pairing pairing(file);
  EXPECT_FALSE(pairing.isPaired());
  EXPECT_FALSE(pairing.accepts(""));
  auto first = pairing.renew();
  ASSERT_TRUE(first);
  EXPECT_TRUE(pairing.accepts(*first));
  EXPECT_EQ(readConfigFile(file)->find(*first), std::string::npos);
  EXPECT_TRUE(Pairing(file).accepts(*first));

  auto second = pairing.renew();
  ASSERT_TRUE(second);
  EXPECT_FALSE(pairing.accepts(*first));
  EXPECT_TRUE(Pairing(file).accepts(*second));
  EXPECT_FALSE(Pairing(file).accepts(*first));
}

TEST(Pairing, CookieValueIsFoundAmongOthers) {
  EXPECT_EQ(cookieValue("a=1; pellucam_pairing=abc ; b=2", "pellucam_pairing"), "abc");
  EXPECT_EQ(cookieValue("xpellucam_pairing=abc", "pellucam_pairing"), std::nullopt);
  EXPECT_EQ(cookieValue("", "pellucam_pairing"), std::nullopt);
}

}  // namespace
