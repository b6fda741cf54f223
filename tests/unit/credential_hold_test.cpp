#include "camera/credential_hold.hpp"
#include "camera/failure_reason.hpp"
#include "camera/rtsp_target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = CredentialHold::Clock;

TEST(CameraAccount, NamesTheAccountWhateverTheSpelling) {
  struct Case {
    const char* url;
    const char* key;  // "" when the URL names no account
  };
  const Case cases[] = {
      {"http://admin:pw@10.0.0.5/snap.jpg", "http://10.0.0.5:80 user admin"},
      {"HTTP://admin:other@10.0.0.5:80/other?x=1", "http://10.0.0.5:80 user admin"},
      {"http://admin@0x0a.0.0.5/", "http://10.0.0.5:80 user admin"},
      {"http://admin:pw@167772165/", "http://10.0.0.5:80 user admin"},
      {"http://admin:pw@%31%30.0.0.5/", "http://10.0.0.5:80 user admin"},
      {"http://admin:pw@[::ffff:10.0.0.5]:80/", "http://10.0.0.5:80 user admin"},
      {"https://admin:pw@10.0.0.5/", "https://10.0.0.5:443 user admin"},
      {"rtsp://admin:pw@10.0.0.5/live", "rtsp://10.0.0.5:554 user admin"},
      {"http://Admin:pw@10.0.0.5/", "http://10.0.0.5:80 user Admin"},  // user names are the camera's to compare
      {"http://ad%6Din:pw@10.0.0.5/", "http://10.0.0.5:80 user admin"},
      {"http://admin:pw@cam.example./", "http://cam.example:80 user admin"},
      {"http://admin:pw@CAM.example:8080/", "http://cam.example:8080 user admin"},
      {"http://admin:pw@[FE80::1%25eth0]:81/", "http://[fe80::1]:81 user admin"},
      // Every spelling of this machine is one host.
      {"http://admin:pw@localhost:8080/", "http://loopback:8080 user admin"},
      {"http://admin:pw@127.0.0.1:8080/", "http://loopback:8080 user admin"},
      {"http://admin:pw@127.1:8080/", "http://loopback:8080 user admin"},
      {"http://admin:pw@2130706433:8080/", "http://loopback:8080 user admin"},
      {"http://admin:pw@[::1]:8080/", "http://loopback:8080 user admin"},
      {"http://admin:pw@cam.localhost:8080/", "http://loopback:8080 user admin"},
      // Without user information, no account: the camera's picture at that target.
      {"http://10.0.0.5/snap.jpg?ch=1#x", "http://10.0.0.5:80 path /snap.jpg?ch=1"},
      {"no scheme", ""},
      {"http:///path", ""},
  };
  for (const auto& c : cases) {
    auto account = cameraAccount(c.url);
    EXPECT_EQ(account ? account->key() : "", c.key) << c.url;
  }
  // Passwords are told apart, and never kept as written.
  auto a = cameraAccount("http://admin:one@cam/"), b = cameraAccount("http://admin:two@cam/");
  auto a2 = cameraAccount("http://admin:one@CAM:80/x?w=1");
  EXPECT_NE(a->passwordDigest, b->passwordDigest);
  EXPECT_EQ(a->passwordDigest, a2->passwordDigest);
  EXPECT_EQ(a->passwordDigest.find("one"), std::string::npos);
}

TEST(CredentialHold, ARefusedPasswordWaitsAndAnotherPlaysAtOnce) {
  CredentialHold hold;
  const Clock::time_point t0{};
  hold.hold("http://admin:wrong@cam/snap.jpg", 401, t0);
  // The same password under any spelling of the account: held for 30 s.
  for (const char* url : {"http://admin:wrong@cam/snap.jpg", "http://admin:wrong@CAM:80/other.jpg?w=640",
                          "http://admin:wr%6Fng@cam./snap.jpg"}) {
    auto held = hold.isHeld(url, t0 + 10s);
    ASSERT_TRUE(held) << url;
    EXPECT_EQ(held->status, 401);
    EXPECT_EQ(held->left, 20s);
  }
  EXPECT_FALSE(hold.isHeld("http://admin:wrong@cam/snap.jpg", t0 + 30s));
  // The typo corrected, another user, another camera: asked at once.
  EXPECT_FALSE(hold.isHeld("http://admin:right@cam/snap.jpg", t0 + 1s));
  EXPECT_FALSE(hold.isHeld("http://viewer:wrong@cam/snap.jpg", t0 + 1s));
  EXPECT_FALSE(hold.isHeld("http://admin:wrong@cam:8080/snap.jpg", t0 + 1s));
  EXPECT_FALSE(hold.isHeld("https://admin:wrong@cam/snap.jpg", t0 + 1s));
  // Without credentials only the refused picture waits: the camera may serve others openly.
  hold.hold("rtsp://cam/private", 401, t0);
  EXPECT_TRUE(hold.isHeld("rtsp://cam:554/private", t0 + 1s));
  EXPECT_FALSE(hold.isHeld("rtsp://cam/public", t0 + 1s));
}

TEST(CredentialHold, AFewRefusalsHoldTheWholeAccount) {
  CredentialHold hold;
  const Clock::time_point t0{};
  // Two guesses, far enough apart for the first password's own hold to end.
  hold.hold("http://admin:guess1@localhost:8080/a.jpg", 401, t0);
  hold.hold("rtsp://x", 401, t0);  // another account altogether
  hold.hold("http://admin:guess2@127.0.0.1:8080/b.jpg?w=2", 401, t0 + 1min);
  EXPECT_FALSE(hold.isHeld("http://admin:guess3@[::1]:8080/a.jpg", t0 + 1min + 1s));
  hold.hold("http://admin:guess3@[::1]:8080/a.jpg", 403, t0 + 2min);
  // The third within 5 minutes: every password waits 5 minutes.
  auto held = hold.isHeld("http://admin:right@127.0.0.1:8080/a.jpg", t0 + 2min + 1s);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 403);
  EXPECT_EQ(held->left, 5min - 1s);
  EXPECT_FALSE(hold.isHeld("http://admin:right@127.0.0.1:8080/a.jpg", t0 + 7min));
  EXPECT_FALSE(hold.isHeld("http://viewer:right@127.0.0.1:8080/a.jpg", t0 + 2min + 1s));

  // Refusals spread wider than the window never add up.
  CredentialHold slow;
  for (int i = 0; i < 10; ++i) slow.hold("http://admin:g" + std::to_string(i) + "@cam/", 401, t0 + i * 3min);
  EXPECT_FALSE(slow.isHeld("http://admin:right@cam/", t0 + 27min + 1s));
}

TEST(CredentialHold, GuardsAgainstGuessingNeverAgainstTheUser) {
  const Clock::time_point t0{};
  const std::string right = "rtsp://admin:right@cam/live", typo = "rtsp://admin:rihgt@cam/live";
  // One try of a URL as a page makes it: asked when not held, and refused unless it is `right`.
  auto attempt = [&](CredentialHold& hold, const std::string& url, Clock::time_point now) {
    if (hold.isHeld(url, now)) return false;
    if (url == right)
      hold.accepted(url, now);
    else
      hold.hold(url, 401, now);
    return true;
  };

  struct Case {
    const char* name;
    bool playedBefore;     // the right password played before the guessing began
    int wrongPasswords;    // distinct ones, tried in turn by a page that retries every 3 s
    bool rightAskedAfter;  // whether the right password is asked 10 minutes in
  };
  const Case cases[] = {
      {"a typo left on screen is one password, however often retried", false, 1, true},
      {"two typos still leave the account open", false, 2, true},
      {"three different passwords lock a password never accepted", false, 3, false},
      {"a password the camera accepted is tried through the lock", true, 3, true},
      {"and through a page that tries many", true, 50, true},
  };
  for (const Case& c : cases) {
    CredentialHold hold;
    if (c.playedBefore) {
      EXPECT_TRUE(attempt(hold, right, t0)) << c.name;
    }
    for (auto t = 1s; t < 10min; t += 3s) {
      int index = static_cast<int>(t / 3s) % c.wrongPasswords;
      (void)attempt(hold, c.wrongPasswords == 1 ? typo : "rtsp://admin:g" + std::to_string(index) + "@cam/live",
                    t0 + t);
    }
    EXPECT_EQ(attempt(hold, right, t0 + 10min), c.rightAskedAfter) << c.name;
  }

  // However many passwords a page offers, the camera hears three every five minutes at most.
  CredentialHold hold;
  int asked = 0;
  for (int second = 0; second < 30 * 60; ++second)
    asked += attempt(hold, "rtsp://admin:g" + std::to_string(second) + "@cam/live", t0 + second * 1s);
  EXPECT_LE(asked, accountRefusalLimit * (30 / 5 + 1));
  EXPECT_GE(asked, accountRefusalLimit * (30 / 5));

  // Once refused, an accepted password is one more refused one: the camera's password changed.
  CredentialHold changed;
  changed.accepted(right, t0);
  changed.hold(right, 401, t0 + 1min);
  EXPECT_TRUE(changed.isHeld(right, t0 + 1min + 1s));
  // Accepted at the address it went to, it plays under any name of that address through a lock.
  CredentialHold named;
  named.accepted("rtsp://admin:right@a.example/live", "10.0.0.5", 554, t0);
  for (int i = 0; i < 3; ++i)
    named.hold("rtsp://admin:g" + std::to_string(i) + "@b.example/live", 401, "10.0.0.5", 554, t0 + i * 1s);
  EXPECT_TRUE(named.isHeldAt("rtsp://admin:g9@c.example/live", "10.0.0.5", 554, t0 + 5s));
  EXPECT_FALSE(named.isHeldAt("rtsp://admin:right@c.example/live", "10.0.0.5", 554, t0 + 5s));
}

TEST(CredentialHold, TheLogNeverBlamesAPasswordTheCameraHasNotRefused) {
  CredentialHold hold;
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) hold.hold("http://admin:g" + std::to_string(i) + "@cam/", 401, t0);
  EXPECT_EQ(describeHold(*hold.isHeld("http://admin:g0@cam/", t0 + 1s)),
            "camera refused the credentials (401); not asked again for 299 s");
  EXPECT_EQ(describeHold(*hold.isHeld("http://admin:right@cam/", t0 + 1s)),
            "camera account held after 3 refused passwords (401); not asked again for 299 s");
}

TEST(CredentialHold, AnAccountIsKnownByTheAddressAConnectionWentTo) {
  CredentialHold hold;
  const Clock::time_point t0{};
  // Refused through a name that resolved to 10.0.0.5.
  hold.hold("http://admin:wrong@cam.example/snap.jpg", 401, "10.0.0.5", 80, t0);
  EXPECT_TRUE(hold.isHeld("http://admin:wrong@10.0.0.5/snap.jpg", t0 + 1s));
  // Another name for the same address is known only once its connection shows the address.
  const std::string other = "http://admin:wrong@other.example/snap.jpg";
  EXPECT_FALSE(hold.isHeld(other, t0 + 1s));
  EXPECT_TRUE(hold.isHeldAt(other, "10.0.0.5", 80, t0 + 1s));
  EXPECT_FALSE(hold.isHeldAt(other, "10.0.0.6", 80, t0 + 1s));
  EXPECT_FALSE(hold.isHeldAt(other, "10.0.0.5", 8080, t0 + 1s));
  // Refusals through two names of one address count for one account.
  hold.hold("http://admin:g2@a.example/", 401, "10.0.0.5", 80, t0 + 31s);
  hold.hold("http://admin:g3@b.example/", 401, "10.0.0.5", 80, t0 + 62s);
  EXPECT_TRUE(hold.isHeldAt("http://admin:right@c.example/", "10.0.0.5", 80, t0 + 63s));
}

TEST(RTSPTarget, FfmpegGoesToTheResolvedAddressWithThePasswordEncoded) {
  struct Case {
    const char* url;
    const char* address;
    const char* input;
  };
  const Case cases[] = {
      {"rtsp://admin:p@ss w/rd@cam.example:8554/live?ch=1", "10.0.0.5",
       "rtsp://admin:p@ss%20w%2Frd@10.0.0.5:8554/live?ch=1"},
      {"rtsp://cam.example/live", "10.0.0.5", "rtsp://10.0.0.5/live"},
      {"rtsp://u:p@cam.example", "10.0.0.5", "rtsp://u:p@10.0.0.5"},
      // Interface 1 is loopback on every Linux machine.
      {"rtsp://u:p@cam.example:554/live", "fe80::1%1", "rtsp://u:p@[fe80::1%25lo]:554/live"},
      {"rtsp://u:p@[::1]:8554/live", "::1", "rtsp://u:p@[::1]:8554/live"},
      {"rtsp://u:p@cam.example/a@b", "2001:db8::5", "rtsp://u:p@[2001:db8::5]/a@b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rtspURLAt(CameraURL(c.url), boost::asio::ip::make_address(c.address)), c.input) << c.url;
}

TEST(CredentialHold, StaysWithinItsCapacityDroppingTheOldestFirst) {
  CredentialHold hold(3);
  const Clock::time_point t0{};
  auto url = [](int i) { return "http://u:p@cam" + std::to_string(i) + "/"; };
  for (int i = 0; i < 3; ++i) hold.hold(url(i), 401, t0 + i * 1s);
  hold.hold(url(3), 401, t0 + 3s);
  EXPECT_EQ(hold.size(), 3u);
  EXPECT_FALSE(hold.isHeld(url(0), t0 + 3s));
  EXPECT_TRUE(hold.isHeld(url(1), t0 + 3s));
  EXPECT_TRUE(hold.isHeld(url(3), t0 + 3s));
  // Accounts whose holds and counts have ended make room before any live one goes.
  hold.hold(url(4), 401, t0 + 6min);
  EXPECT_EQ(hold.size(), 1u);
}

TEST(CredentialHold, ConcurrentViewersSeeOneTable) {
  CredentialHold hold(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&hold, t] {
      for (int i = 0; i < 200; ++i) {
        auto url = "http://u:p@cam" + std::to_string((t * 200 + i) % 100) + "/";
        hold.hold(url, 401);
        (void)hold.isHeld(url);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(hold.size(), 64u);
}

TEST(RefusedLoginStatus, RecognisesFfmpegsRefusalLines) {
  struct Case {
    const char* line;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"[rtsp @ 0x55f46814e940] method DESCRIBE failed: 401 Unauthorized\n", 401},
      {"rtsp://***@127.0.0.1:8554/cam: Server returned 401 Unauthorized (authorization failed)\n", 401},
      {"rtsp://***@127.0.0.1:8554/cam: Server returned 403 Forbidden (access denied)\n", 403},
      {"[rtsp @ 0x1] method SETUP failed: 403 Forbidden\n", 403},
      {"rtsp://127.0.0.1:8554/cam: Server returned 404 Not Found\n", std::nullopt},
      {"[rtsp @ 0x1] method DESCRIBE failed: 404 Not Found\n", std::nullopt},
      {"frame=  100 fps= 25 q=5.0 size=N/A time=00:00:04.00 bitrate=N/A speed=1x\r", std::nullopt},
      {"rtsp://***@cam/: Connection refused\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(refusedLoginStatus(c.line), c.status) << c.line;
}

}  // namespace
