#include "video/h264.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

const std::string sps = "\x67\x64\x00\x1f\xac\xd9"s;  // High profile, level 3.1
const std::string pps = "\x68\xeb\xe3\xcb"s;

TEST(WebCodecString, ReadsProfileAndLevelFromTheDecoderConfiguration) {
  struct Case {
    const char* name;
    std::string fourcc;
    std::string codecPrivate;
    std::optional<std::string> codec;
  };
  const Case cases[] = {
      // avcC: version 1, then profile, compatibility and level.
      {"configuration record", "H264", "\x01\x4d\x40\x28\xff\xe1"s, "avc1.4D4028"},
      {"Annex B, four-byte start codes", "H264", "\0\0\0\1"s + sps + "\0\0\0\1"s + pps, "avc1.64001F"},
      {"Annex B, PPS first, three-byte start codes", "H264", "\0\0\1"s + pps + "\0\0\1"s + sps, "avc1.64001F"},
      {"Annex B without an SPS", "H264", "\0\0\0\1"s + pps, std::nullopt},
      {"SPS cut short", "H264", "\0\0\1\x67\x42"s, std::nullopt},
      {"nothing to read", "H264", "", std::nullopt},
      {"H.265", "HEVC", "\x01\x01\x60\x00"s, std::nullopt},
      {"MJPEG", "MJPG", "", std::nullopt},
  };
  for (const auto& c : cases) {
    VideoDescription video;
    video.fourcc = c.fourcc;
    video.codecPrivate = c.codecPrivate;
    EXPECT_EQ(webCodecString(video), c.codec) << c.name;
  }
}

TEST(H264AnnexB, FindsStartCodesAndParameterSets) {
  EXPECT_TRUE(startsWithStartCode("\0\0\1\x65"s));
  EXPECT_TRUE(startsWithStartCode("\0\0\0\1\x65"s));
  EXPECT_FALSE(startsWithStartCode("\0\1\x65"s));
  EXPECT_FALSE(startsWithStartCode("\x01\x64\x00\x1f"s));

  const std::string idr = "\x65\x88\x84"s;
  EXPECT_TRUE(holdsParameterSets("\0\0\0\1"s + sps + "\0\0\0\1"s + pps + "\0\0\0\1"s + idr));
  EXPECT_FALSE(holdsParameterSets("\0\0\0\1"s + pps + "\0\0\0\1"s + idr));
  EXPECT_FALSE(holdsParameterSets(sps)) << "no start code, no unit";
  EXPECT_EQ(codecFromAnnexB("\0\0\1"s + idr + "\0\0\0\1"s + sps), "avc1.64001F");
}

}  // namespace
