#include "credential_hold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = CredentialHold::Clock;

TEST(CredentialHold, HoldsTheExactURLForThirtySeconds) {
  CredentialHold hold;
  const Clock::time_point t0{};
  const std::string url = "http://admin:wrong@cam/snap.jpg";
  hold.hold(url, 401, t0);
  auto held = hold.isHeld(url, t0 + 10s);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 401);
  EXPECT_EQ(held->left, 20s);
  EXPECT_TRUE(hold.isHeld(url, t0 + 30s - 1ms));
  EXPECT_FALSE(hold.isHeld(url, t0 + 30s));
  // Another password, another spelling: asked at once.
  EXPECT_FALSE(hold.isHeld("http://admin:right@cam/snap.jpg", t0 + 1s));
  EXPECT_FALSE(hold.isHeld("http://admin:wrong@CAM/snap.jpg", t0 + 1s));
  // A second refusal starts the time again.
  hold.hold(url, 403, t0 + 25s);
  EXPECT_EQ(hold.isHeld(url, t0 + 40s)->status, 403);
}

TEST(CredentialHold, StaysWithinItsCapacityDroppingTheOldestFirst) {
  CredentialHold hold(3);
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) hold.hold("u" + std::to_string(i), 401, t0 + i * 1s);
  hold.hold("u3", 401, t0 + 3s);
  EXPECT_EQ(hold.size(), 3u);
  EXPECT_FALSE(hold.isHeld("u0", t0 + 3s));
  EXPECT_TRUE(hold.isHeld("u1", t0 + 3s));
  EXPECT_TRUE(hold.isHeld("u3", t0 + 3s));
  // Expired entries make room before any live one goes.
  hold.hold("u4", 401, t0 + 31s + 500ms);  // u1 expired at 31 s
  EXPECT_TRUE(hold.isHeld("u2", t0 + 31s + 500ms));
  EXPECT_TRUE(hold.isHeld("u4", t0 + 31s + 500ms));
}

TEST(CredentialHold, ConcurrentViewersSeeOneTable) {
  CredentialHold hold(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&hold, t] {
      for (int i = 0; i < 200; ++i) {
        auto url = "u" + std::to_string((t * 200 + i) % 100);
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
