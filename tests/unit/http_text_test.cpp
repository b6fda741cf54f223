#include "http/http_text.hpp"

#include <gtest/gtest.h>

TEST(FirstQueryValue, ReadsTheFormEncodingPairByPair) {
  struct Case {
    const char* query;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"url=", ""},
      {"url", ""},
      {"URL=x", std::nullopt},
      {"url=rtsp%3A%2F%2Fu%3Ap%40h%2Fs", "rtsp://u:p@h/s"},
      {"url=a+b%20c", "a b c"},
      {"url=&url=second", ""},
      {"x=1&&url=two", "two"},
      // A bad pair is skipped on its own; the rest of the query still counts.
      {"url=bad%zz&url=good", "good"},
      {"url=a;b&url=c", "c"},
      {"u%zzrl=x&url=y", "y"},
      {"url=%", std::nullopt},
      {"url=%E2%9C%93", "\xE2\x9C\x93"},
      {"url=nul%00byte", std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(firstQueryValue(c.query, "url"), c.url) << c.query;
}

TEST(CleanPath, MatchesTheRedirectRules) {
  struct Case {
    const char* path;
    const char* clean;
  };
  const Case cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/health", "/health"},
      {"//health", "/health"},
      {"/stream/", "/stream/"},
      {"/a/../health", "/health"},
      {"/./health", "/health"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/b/./", "/a/b/"},
      {"/a//b///", "/a/b/"},
      {"/health/.", "/health"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
}
