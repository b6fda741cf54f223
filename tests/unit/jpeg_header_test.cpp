#include "snapshot/jpeg_header.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

std::string segment(unsigned char marker, const std::string& payload) {
  std::string s{'\xFF', static_cast<char>(marker)};
  auto length = payload.size() + 2;
  s += static_cast<char>(length >> 8);
  s += static_cast<char>(length & 0xFF);
  return s + payload;
}

std::string frameHeader(unsigned char marker, unsigned width, unsigned height) {
  std::string payload{'\x08',
                      static_cast<char>(height >> 8),
                      static_cast<char>(height & 0xFF),
                      static_cast<char>(width >> 8),
                      static_cast<char>(width & 0xFF),
                      '\x01',
                      '\x01',
                      '\x11',
                      '\x00'};
  return segment(marker, payload);
}

const std::string soi = "\xFF\xD8";
const std::string eoi = "\xFF\xD9";
const std::string app0 = segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
const std::string quantTable = segment(0xDB, std::string(65, '\x01'));
const std::string huffmanTable = segment(0xC4, std::string(29, '\x00'));
const std::string scan = segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) + "\x12\x34\xFF\x00\x56";

std::string picture(unsigned width, unsigned height, unsigned char sof = 0xC0) {
  return soi + app0 + quantTable + huffmanTable + frameHeader(sof, width, height) + scan + eoi;
}

TEST(JpegFrameSize, ReadsTheFrameHeaderPastOtherSegments) {
  // A camera's EXIF block carries a thumbnail, a whole JPEG with a frame header of its own.
  const std::string exifWithThumbnail = segment(0xE1, "Exif\0\0" + picture(160, 120));
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<JpegSize> size;
  };
  const Case cases[] = {
      {"baseline", picture(640, 360), JpegSize{640, 360}},
      {"progressive", picture(7680, 4320, 0xC2), JpegSize{7680, 4320}},
      {"lossless", picture(1, 65535, 0xC3), JpegSize{1, 65535}},
      {"largest", picture(65535, 65535), JpegSize{65535, 65535}},
      {"thumbnail in EXIF", soi + exifWithThumbnail + frameHeader(0xC0, 1920, 1080) + scan + eoi, JpegSize{1920, 1080}},
      {"fill bytes before a marker", soi + "\xFF\xFF\xFF" + app0.substr(1) + frameHeader(0xC1, 800, 600) + eoi,
       JpegSize{800, 600}},
      {"restart marker before the frame", soi + "\xFF\xD0" + frameHeader(0xC0, 320, 240) + eoi, JpegSize{320, 240}},
      {"no start marker", picture(640, 360).substr(2), std::nullopt},
      {"HTML", "<html><body>503</body></html>", std::nullopt},
      {"empty", "", std::nullopt},
      {"scan before any frame header", soi + app0 + scan + eoi, std::nullopt},
      {"end before any frame header", soi + app0 + eoi, std::nullopt},
      {"cut inside the frame header", (soi + frameHeader(0xC0, 640, 360)).substr(0, 8), std::nullopt},
      {"cut inside a segment", soi + app0.substr(0, 3), std::nullopt},
      {"height left to a later marker", picture(640, 0), std::nullopt},
      {"garbage between segments", soi + app0 + "xx" + frameHeader(0xC0, 640, 360), std::nullopt},
      {"segment length below 2", soi + std::string("\xFF\xE0\x00\x01", 4) + frameHeader(0xC0, 640, 360), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jpegFrameSize(c.bytes), c.size) << c.name;
}

TEST(CheckPicture, PassesOnlyWholePicturesOfAtMost40Megapixels) {
  struct Case {
    const char* name;
    std::string bytes;
    PictureVerdict verdict;
    std::size_t length;  // for whole pictures
  };
  const std::string eightK = picture(7680, 4320);
  const std::string atLimit = picture(8000, 5000);
  const Case cases[] = {
      {"8K", eightK, PictureVerdict::whole, eightK.size()},
      {"exactly 40 MP", atLimit, PictureVerdict::whole, atLimit.size()},
      {"one column over 40 MP", picture(8001, 5000), PictureVerdict::tooLarge, 0},
      {"8200x8200", picture(8200, 8200), PictureVerdict::tooLarge, 0},
      {"CR LF after the end marker", eightK + "\r\n", PictureVerdict::whole, eightK.size()},
      {"NUL padding after the end marker", eightK + std::string(3, '\0'), PictureVerdict::whole, eightK.size()},
      {"cut before the end marker", eightK.substr(0, eightK.size() - 2), PictureVerdict::noEndMarker, 0},
      {"cut in the image data", eightK.substr(0, eightK.size() - 4), PictureVerdict::noEndMarker, 0},
      {"garbage after the end marker", eightK + "xyz", PictureVerdict::noEndMarker, 0},
      {"no frame header", soi + app0 + eoi, PictureVerdict::noFrameHeader, 0},
      {"HTML error page", "<html>503</html>", PictureVerdict::notJpeg, 0},
      {"empty", "", PictureVerdict::notJpeg, 0},
  };
  for (const auto& c : cases) {
    auto check = checkPicture(c.bytes);
    EXPECT_EQ(check.verdict, c.verdict) << c.name;
    if (c.verdict == PictureVerdict::whole) {
      EXPECT_EQ(check.length, c.length) << c.name;
    }
  }
  EXPECT_EQ(checkPicture(picture(8200, 8200)).size, (JpegSize{8200, 8200}));
}

}  // namespace
