#include "mjpeg/width_steps.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

TEST(PictureWidth, PicksTheSmallestStepThatCoversTheTile) {
  struct Case {
    std::optional<std::string_view> w;
    int width;
  };
  const Case cases[] = {
      {std::nullopt, 1280}, {"1", 320},     {"320", 320},    {"321", 480},
      {"480", 480},         {"700", 960},   {"960", 960},    {"961", 1280},
      {"1280", 1280},       {"1281", 1280}, {"5000", 1280},  {"12345678901234567890", 1280},
      {"0", 1280},          {"000", 1280},  {"0320", 320},   {"-3", 1280},
      {"+3", 1280},         {"abc", 1280},  {"480px", 1280}, {"", 1280},
      {" 480", 1280},       {"4.5", 1280},
  };
  for (const Case& c : cases) EXPECT_EQ(pictureWidthFor(c.w), c.width) << (c.w ? *c.w : "(absent)");
}
