#include "camera/camera_url.hpp"
#include "snapshot/digest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// One reading of the user part for all three of its users: the log mask, the RTSP password
// encoding and the snapshot client's credentials.
TEST(CameraURL, OneUserPartForMaskEncodingAndCredentials) {
  struct Case {
    std::string url;
    std::optional<std::string> user, password;  // as typed; nullopt: no user part / no password
    std::string hostAndRest;
    std::string requestTarget;
  };
  const Case cases[] = {
      {"rtsp://cam/s", std::nullopt, std::nullopt, "cam/s", "/s"},
      {"rtsp://admin:secret@cam:554/s?x=1#f", "admin", "secret", "cam:554/s?x=1#f", "/s?x=1"},
      {"rtsp://viewer@cam/s", "viewer", std::nullopt, "cam/s", "/s"},
      {"rtsp://u:p@ss:w@cam/s", "u", "p@ss:w", "cam/s", "/s"},
      // A password holding "/", "#", "?" or a blank: the user part runs to the last "@".
      {"rtsp://user:p@ss:w/rd#1 x@127.0.0.1:8554/cam", "user", "p@ss:w/rd#1 x", "127.0.0.1:8554/cam", "/cam"},
      {"http://u:a/b?c@cam/pic", "u", "a/b?c", "cam/pic", "/pic"},
      // An "@" in the path or query of a camera with or without credentials stays there.
      {"http://u:p@[::1]:81/p@q?m=a@b", "u", "p", "[::1]:81/p@q?m=a@b", "/p@q?m=a@b"},
      {"http://cam:8080/snap?mail=a@b", std::nullopt, std::nullopt, "cam:8080/snap?mail=a@b", "/snap?mail=a@b"},
      {"http://cam?x=1", std::nullopt, std::nullopt, "cam?x=1", "/?x=1"},
      {"no scheme:x@y", std::nullopt, std::nullopt, "no scheme:x@y", "/"},
  };
  for (const Case& c : cases) {
    CameraURL camera(c.url);
    EXPECT_EQ(camera.hasUserInfo(), c.user.has_value()) << c.url;
    if (c.user) {
      EXPECT_EQ(camera.user(), *c.user) << c.url;
    }
    EXPECT_EQ(camera.hasPassword(), c.password.has_value()) << c.url;
    if (c.password) {
      EXPECT_EQ(camera.password(), *c.password) << c.url;
    }
    EXPECT_EQ(camera.hostAndRest(), c.hostAndRest) << c.url;
    EXPECT_EQ(camera.requestTarget(), c.requestTarget) << c.url;
    // The mask hides at least the whole user part: what it shows comes from after it.
    if (c.user) {
      std::string shown = camera.masked();
      ASSERT_NE(shown.find("//***@"), std::string::npos) << c.url;
      EXPECT_TRUE(c.hostAndRest.ends_with(shown.substr(shown.find("//***@") + 6))) << shown;
    }

    // The snapshot client sends what the URL names, decoded; the RTSP URL carries it encoded.
    auto info = splitUserInfo(c.url);
    if (c.url.find("://") == std::string::npos) continue;
    ASSERT_TRUE(info) << c.url;
    EXPECT_EQ(info->hasUserInfo, c.user.has_value()) << c.url;
    if (c.password) {
      EXPECT_EQ(info->password, *c.password) << c.url;
      EXPECT_EQ(info->urlWithoutUserInfo, c.url.substr(0, c.url.find("://") + 3) + c.hostAndRest) << c.url;
      std::string encoded = encodeRTSPPassword(camera);
      ASSERT_TRUE(encoded.ends_with("@" + c.hostAndRest)) << encoded;
      std::string userPart = encoded.substr(0, encoded.size() - c.hostAndRest.size());
      EXPECT_EQ(userPart.find_first_of(" #/?", userPart.find("://") + 3), std::string::npos) << encoded;
    }
  }
}

TEST(CameraURL, IsRTSPComparesTheFirstSevenBytesExactly) {
  EXPECT_TRUE(CameraURL("rtsp://").isRTSP());
  EXPECT_TRUE(CameraURL("rtsp://cam/x").isRTSP());
  EXPECT_FALSE(CameraURL("RTSP://cam/x").isRTSP());
  EXPECT_FALSE(CameraURL("rtsps://cam/x").isRTSP());
  EXPECT_FALSE(CameraURL(" rtsp://cam/x").isRTSP());
  EXPECT_FALSE(CameraURL("rtsp:/").isRTSP());
}

TEST(CameraURL, ControlCharactersRawOrEscapedAreTold) {
  struct Case {
    std::string url;
    bool control;
  };
  const Case cases[] = {
      {"rtsp://cam/live", false},
      {"rtsp://cam/a%0Ab", true},
      {"rtsp://cam/a%0ab", true},
      {"rtsp://cam/a%7Fb", true},
      {"rtsp://cam/a%1", false},
      {"rtsp://cam/a%", false},
      {"rtsp://cam/100%20off", false},
      {std::string("rtsp://cam/a\nb"), true},
      {std::string("rtsp://cam/a\0b", 13), true},
      {"http://cam/snap.cgi?user=a%25&pwd=b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CameraURL(c.url).hasControlCharacters(), c.control) << c.url;
}

TEST(EncodeRTSPPassword, EncodesOnlyThePasswordUpToTheLastAt) {
  struct Case {
    const char* raw;
    const char* expected;
  };
  const Case cases[] = {
      {"rtsp://cam.local:554/stream", "rtsp://cam.local:554/stream"},
      {"rtsp://admin@cam.local/stream", "rtsp://admin@cam.local/stream"},
      {"rtsp://:@cam.local/", "rtsp://:@cam.local/"},
      {"rtsp://admin:secret@cam.local/s", "rtsp://admin:secret@cam.local/s"},
      {"rtsp://admin:a b#c/d?e%f@cam/s", "rtsp://admin:a%20b%23c%2Fd%3Fe%25f@cam/s"},
      {"rtsp://admin:p@ss:w@cam/s", "rtsp://admin:p@ss:w@cam/s"},
      {"rtsp://admin:p%40ss@cam/s", "rtsp://admin:p%2540ss@cam/s"},
      {"rtsp://admin:$&+=:@-._~@cam/s", "rtsp://admin:$&+=:@-._~@cam/s"},
      {"rtsp://admin:;,!*'()[]^{|}<>\"\\`@cam",
       "rtsp://admin:%3B%2C%21%2A%27%28%29%5B%5D%5E%7B%7C%7D%3C%3E%22%5C%60@cam"},
      {"rtsp://admin:\x01\x7f@cam", "rtsp://admin:%01%7F@cam"},
      {"rtsp://admin:비번@cam", "rtsp://admin:%EB%B9%84%EB%B2%88@cam"},
      // An "@" in the path of a URL without credentials stays in its path.
      {"rtsp://cam:554/a/b?x@y", "rtsp://cam:554/a/b?x@y"},
      {"rtsp://u:p w@cam/a@b", "rtsp://u:p%20w@cam/a@b"},
      {"rtsp://cam/a@b", "rtsp://cam/a@b"},
      {"no scheme:x@y", "no scheme:x@y"},
      {"rtsp://u:@cam", "rtsp://u:@cam"},
      {"rtsp://u:p@", "rtsp://u:p@"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeRTSPPassword(c.raw), c.expected) << c.raw;
}
