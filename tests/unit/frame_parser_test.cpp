#include "mjpeg/frame_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string jpegA =
    "\xFF\xD8"
    "picture A"
    "\xFF\xD9";
const std::string jpegB =
    "\xFF\xD8"
    "B\r\n--frame\r\n inside"
    "\xFF\xD9";

// A part as ffmpeg's mpjpeg muxer writes it: head with length, JPEG, then the next boundary.
std::string ffmpegPart(const std::string& jpeg) {
  return "Content-type: image/jpeg\r\nContent-length: " + std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg +
         "\r\n--frame\r\n";
}

std::vector<std::string> parseInSlices(const std::string& output, size_t slice) {
  FrameParser parser;
  std::vector<std::string> frames;
  for (size_t at = 0; at < output.size(); at += slice) {
    parser.append(std::string_view(output).substr(at, slice));
    while (auto frame = parser.next()) frames.push_back(*frame);
  }
  return frames;
}

}  // namespace

TEST(FrameParser, ReadsWholeJPEGsWhateverTheReadSizes) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> frames;
  };
  const std::string noLength = "--frame\r\nContent-Type: image/jpeg\r\n\r\n" + jpegA + "\r\n--frame\r\n";
  const Case cases[] = {
      {"ffmpeg's own framing", "--frame\r\n" + ffmpegPart(jpegA) + ffmpegPart(jpegB), {jpegA, jpegB}},
      {"no length: up to the next boundary", noLength + "\r\n" + jpegA + "\r\n--frame\r\n", {jpegA, jpegA}},
      {"bare line feeds", "--frame\nContent-length: 13\n\n" + jpegA + "\n--frame\n", {jpegA}},
      {"garbage before the first boundary", "ffmpeg says hi\r\n--frameX\r\n--frame\r\n" + ffmpegPart(jpegA), {jpegA}},
      {"a part that is no JPEG is skipped",
       "--frame\r\n" + ffmpegPart("<html>oops</html>") + ffmpegPart(jpegA),
       {jpegA}},
      {"a JPEG cut short is skipped", "--frame\r\n" + ffmpegPart(jpegA.substr(0, 8)) + ffmpegPart(jpegB), {jpegB}},
      {"a length too long swallows its neighbour, then the stream recovers",
       "--frame\r\nContent-length: 20\r\n\r\n" + jpegA + "\r\n--frame\r\n" + ffmpegPart(jpegA) + ffmpegPart(jpegB),
       {jpegB}},
      {"an output that ends inside a part gives nothing of it",
       "--frame\r\n" + ffmpegPart(jpegA) + "Content-length: 13\r\n\r\n\xFF\xD8half",
       {jpegA}},
      {"a head that never ends is dropped",
       "--frame\r\n" + std::string(9000, 'h') + "\r\n--frame\r\n" + ffmpegPart(jpegA),
       {jpegA}},
      {"a closing boundary ends nothing", "--frame\r\n" + ffmpegPart(jpegA) + "--frame--\r\n", {jpegA}},
  };
  for (const Case& c : cases) {
    for (size_t slice : {size_t{1}, size_t{7}, size_t{65536}}) {
      EXPECT_EQ(parseInSlices(c.output, slice), c.frames) << c.name << ", read " << slice << " bytes at a time";
    }
  }
}

TEST(FrameParser, CountsWhatItSkips) {
  FrameParser parser;
  parser.append("--frame\r\n" + ffmpegPart("not a picture") + ffmpegPart(jpegA));
  EXPECT_EQ(parser.next(), jpegA);
  EXPECT_EQ(parser.next(), std::nullopt);
  EXPECT_EQ(parser.skippedParts(), 1u);
}

TEST(FrameParser, NeverHoldsMoreThanOneFrameLimitOfAnEndlessPart) {
  FrameParser parser;
  parser.append("--frame\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8");
  const std::string megabyte(1024 * 1024, 'x');
  for (size_t i = 0; i < maxFrameBytes / megabyte.size() + 2; ++i) {
    parser.append(megabyte);
    EXPECT_EQ(parser.next(), std::nullopt);
  }
  EXPECT_EQ(parser.skippedParts(), 1u);
  parser.append("\r\n--frame\r\n" + ffmpegPart(jpegA));
  EXPECT_EQ(parser.next(), jpegA);
}
