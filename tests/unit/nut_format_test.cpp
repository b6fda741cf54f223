// The NUT framing against the real ffmpeg: what a copying ffmpeg writes is read back packet by
// packet, and what we write is decoded by ffmpeg, from any key frame on.
#include "ffmpeg/nut_format.hpp"
#include "ffmpeg/ffmpeg_args.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string runToString(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

size_t count(const std::string& text, const std::string& what) {
  size_t found = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

class NutFormat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("pellucam-nut-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // 30 frames of 640x360 from the given encoder, copied into NUT by ffmpeg as the camera source's
  // connection copies them.
  static std::string copiedByFfmpeg(const std::string& encoder) {
    auto path = dir_ / "copied.nut";
    std::string command =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 "
        "-frames:v 30 " +
        encoder + " -f nut " + path.string();
    if (std::system(command.c_str()) != 0) return {};
    return readFile(path);
  }

  static std::vector<VideoPacket> readAll(const std::string& nut, std::optional<VideoDescription>& video) {
    NutReader reader;
    std::vector<VideoPacket> packets;
    // In small pieces, as a pipe hands them over.
    for (size_t at = 0; at < nut.size(); at += 777) {
      reader.append(std::string_view(nut).substr(at, 777));
      while (auto item = reader.next()) {
        if (auto* description = std::get_if<VideoDescription>(&*item))
          video = *description;
        else
          packets.push_back(std::get<VideoPacket>(*item));
      }
    }
    EXPECT_EQ(reader.error(), "");
    return packets;
  }

  static fs::path dir_;
};

fs::path NutFormat::dir_;

TEST_F(NutFormat, ReadsWhatACopyingFfmpegWrites) {
  struct Case {
    const char* encoder;
    const char* fourcc;
    size_t keys;
  };
  const Case cases[] = {
      {"-c:v libx264 -g 10 -bf 0", "H264", 3},
      {"-c:v libx265 -x265-params keyint=10:min-keyint=10:bframes=0:log-level=error", "HEVC", 3},
      {"-c:v mjpeg", "MJPG", 30},
  };
  for (const Case& c : cases) {
    std::optional<VideoDescription> video;
    auto packets = readAll(copiedByFfmpeg(c.encoder), video);
    ASSERT_TRUE(video) << c.encoder;
    EXPECT_EQ(video->fourcc, c.fourcc);
    EXPECT_EQ(video->width, 640);
    EXPECT_EQ(video->height, 360);
    ASSERT_EQ(packets.size(), 30u) << c.encoder;
    EXPECT_TRUE(packets[0].key);
    EXPECT_EQ(static_cast<size_t>(std::count_if(packets.begin(), packets.end(), [](auto& p) { return p.key; })),
              c.keys);
    for (size_t i = 1; i < packets.size(); ++i) EXPECT_GT(packets[i].pts, packets[i - 1].pts) << c.encoder << " " << i;
  }
}

TEST_F(NutFormat, FfmpegDecodesWhatWeWriteFromAKeyFrameOn) {
  std::optional<VideoDescription> video;
  auto packets = readAll(copiedByFfmpeg("-c:v libx264 -g 10 -bf 0"), video);
  ASSERT_TRUE(video);
  ASSERT_EQ(packets.size(), 30u);
  ASSERT_TRUE(packets[10].key);

  NutWriter writer;
  std::string written = writer.fileHead(*video);
  for (size_t i = 10; i < packets.size(); ++i) written += writer.packet(packets[i]);
  auto path = dir_ / "written.nut";
  std::ofstream(path, std::ios::binary) << written;

  // Every packet decodes, with no error.
  auto frames = runToString("ffmpeg -hide_banner -loglevel error -f nut -i " + path.string() + " -f framecrc - 2>&1");
  EXPECT_EQ(count(frames, "\n0,"), 20u) << frames;
  EXPECT_EQ(frames.find("rror"), std::string::npos) << frames;

  // A transcoder started on a kept group shows only its newest picture.
  auto filtersPath = dir_ / "filters.txt";
  std::ofstream(filtersPath) << transcoderFilters(320, writer.writtenPts(packets.back().pts));
  std::string command = "ffmpeg";
  for (auto& arg : packetTranscoderArgs()) command += " '" + arg + "'";
  auto parts = runToString(command + " < " + path.string() + " 3< " + filtersPath.string() + " 2>&1");
  EXPECT_EQ(count(parts, "Content-type"), 1u) << parts.substr(0, 400);
}

TEST(NutReader, RefusesWhatIsNoNut) {
  NutReader reader;
  reader.append("--frame\r\nContent-Type: image/jpeg\r\n\r\n");
  EXPECT_FALSE(reader.next());
  EXPECT_NE(reader.error(), "");
}

}  // namespace
