#include "common/log.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(EscapeControlCharacters, EveryLineOfTheLogIsTheProgramsOwn) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"Stream failed: http://cam/a\n2026/01/01 00:00:00 Stopping on SIGTERM",
       "Stream failed: http://cam/a\\n2026/01/01 00:00:00 Stopping on SIGTERM"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0bell\a", 9) + "\x1b[31m\x7f", "nul\\x00bell\\x07\\x1b[31m\\x7f"},
      // A backslash is doubled, so a typed "\n" never reads as an escaped line break.
      {"C:\\cam\\n", "C:\\\\cam\\\\n"},
      // Text beyond ASCII passes as it is.
      {"카메라 é", "카메라 é"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControlCharacters(c.text), c.logged) << c.text;
}
