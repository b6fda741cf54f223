#include "camera/kept_group.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

VideoPacket packet(bool key, size_t bytes, std::int64_t pts) {
  return {std::make_shared<const std::string>(bytes, 'x'), pts, key};
}

std::vector<std::int64_t> keptPts(const KeptGroup& group) {
  std::vector<std::int64_t> pts;
  for (const auto& p : group.packets()) pts.push_back(p.pts);
  return pts;
}

TEST(KeptGroup, KeepsThePacketsSinceTheLastKeyFrameWithinItsBounds) {
  struct Step {
    bool key;
    size_t bytes;
    KeptGroup::Clock::duration at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::int64_t> kept;  // pts are the step's index
    size_t bytes;
  };
  // Bounds of 100 bytes and 10 s.
  const Case cases[] = {
      {"nothing before the first key frame", {{false, 10, 0s}, {true, 10, 0s}, {false, 10, 1s}}, {1, 2}, 20},
      {"a key frame starts afresh", {{true, 10, 0s}, {false, 10, 1s}, {true, 30, 2s}, {false, 5, 3s}}, {2, 3}, 35},
      {"exactly at the byte bound", {{true, 50, 0s}, {false, 50, 1s}}, {0, 1}, 100},
      {"over the byte bound: let go until the next key frame",
       {{true, 50, 0s}, {false, 51, 1s}, {false, 1, 2s}, {true, 1, 3s}},
       {3},
       1},
      {"exactly at the span", {{true, 1, 0s}, {false, 1, 10s}}, {0, 1}, 2},
      {"past the span", {{true, 1, 0s}, {false, 1, 10s + 1ms}, {false, 1, 11s}}, {}, 0},
      {"a key frame larger than the bound is not kept", {{true, 101, 0s}, {false, 1, 1s}}, {}, 0},
  };
  for (const auto& c : cases) {
    KeptGroup group(100, 10s);
    const KeptGroup::Clock::time_point start{};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      group.add(packet(s.key, s.bytes, static_cast<std::int64_t>(i)), start + s.at);
    }
    EXPECT_EQ(keptPts(group), c.kept) << c.name;
    EXPECT_EQ(group.bytes(), c.bytes) << c.name;
  }
}

TEST(KeptGroup, SharesThePacketsItKeepsAndClearsOnRequest) {
  KeptGroup group;
  auto key = packet(true, 10, 0);
  group.add(key);
  ASSERT_EQ(group.packets().size(), 1u);
  EXPECT_EQ(group.packets()[0].data, key.data) << "kept by reference, not copied";
  group.clear();
  EXPECT_TRUE(group.packets().empty());
  EXPECT_EQ(group.bytes(), 0u);
  group.add(packet(false, 10, 1));
  EXPECT_TRUE(group.packets().empty()) << "a cleared group waits for a key frame";
}

}  // namespace
