#include "ffmpeg/transcoder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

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

namespace {

// Limited range for every picture, then widened to the JPEG's full range by a table per plane.
const std::string fullRangeFilters =
    "lutyuv=y='clip((val-16)*255/219,0,255)':u='clip((val-128)*255/224+128,0,255)'"
    ":v='clip((val-128)*255/224+128,0,255)',setparams=range=pc";
const std::string filtersAt480 = "setpts=N/TB,scale=480:-1:out_range=tv,format=yuv420p," + fullRangeFilters;

}  // namespace

TEST(TranscoderArgs, MatchTheCommandLines) {
  const std::vector<std::string> log = {"-hide_banner", "-nostats", "-loglevel", "error"};
  auto output = [](std::initializer_list<const char*> filters) {
    std::vector<std::string> args = {"-an", "-sn", "-dn"};
    args.insert(args.end(), filters.begin(), filters.end());
    args.insert(args.end(), {"-fps_mode", "passthrough", "-threads", "1", "-strict", "unofficial", "-vcodec", "mjpeg",
                             "-q:v", "5", "-f", "mpjpeg", "-boundary_tag", "frame", "pipe:1"});
    return args;
  };
  auto line = [&](std::initializer_list<const char*> input, std::vector<std::string> outputArgs = {}) {
    std::vector<std::string> args = log;
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), outputArgs.begin(), outputArgs.end());
    return args;
  };
  EXPECT_EQ(rtspCopyArgs("rtsp://x"), line({"-rtsp_transport",
                                            "tcp",
                                            "-probesize",
                                            "100000",
                                            "-analyzeduration",
                                            "200000",
                                            "-fflags",
                                            "genpts+discardcorrupt",
                                            "-i",
                                            "rtsp://x",
                                            "-map",
                                            "0:v:0",
                                            "-an",
                                            "-sn",
                                            "-dn",
                                            "-c:v",
                                            "copy",
                                            "-f",
                                            "nut",
                                            "-write_index",
                                            "0",
                                            "-flush_packets",
                                            "1",
                                            "pipe:1"}));
  // Every width's transcoder of an RTSP camera has one command line: its filters come on descriptor 3.
  EXPECT_EQ(packetTranscoderArgs(), line({"-f", "nut", "-probesize", "32", "-analyzeduration", "0", "-fpsprobesize",
                                          "0", "-threads", "1", "-max_pixels", "40000000", "-i", "pipe:0"},
                                         output({"-filter_script:v", "pipe:3"})));
  EXPECT_EQ(transcoderFilters(480), filtersAt480);
  // A transcoder started on kept pictures encodes from the newest of them on.
  EXPECT_EQ(transcoderFilters(1280, 2960),
            "select=gte(pts\\,2960),setpts=N/TB,scale=1280:-1:out_range=tv,format=yuv420p," + fullRangeFilters);
  EXPECT_EQ(snapshotTranscoderArgs(480),
            line({"-f", "mpjpeg", "-probesize", "32", "-analyzeduration", "0", "-fpsprobesize", "0", "-threads", "1",
                  "-max_pixels", "40000000", "-vcodec", "mjpeg", "-i", "pipe:0"},
                 output({"-vf", filtersAt480.c_str()})));
}

TEST(SnapshotPartHead, NamesThePictureLengthForTheDemuxer) {
  EXPECT_EQ(snapshotPartHead(12345), "\r\n--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 12345\r\n\r\n");
}

TEST(ExecutableDirectory, CleansAndFallsBack) {
  EXPECT_EQ(executableDirectory("/opt/pellucam/./bin/../pellucam", "/tmp"), "/opt/pellucam");
  EXPECT_EQ(executableDirectory("/pellucam", "/tmp"), "/");
  EXPECT_EQ(executableDirectory("tools/pellucam", "/home/u"), "/home/u/tools");
  EXPECT_EQ(executableDirectory(std::nullopt, "/tmp"), ".");
}

// Each case runs in a fresh folder that is also the working directory.
class FindFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    root_ = fs::temp_directory_path() / ("pellucam-find-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "app");
    fs::create_directories(root_ / "cwd");
    fs::current_path(root_ / "cwd");
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(root_);
  }
  static void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
  }
  std::string appDir() const { return (root_ / "app").string(); }

  fs::path previous_;
  fs::path root_;
};

TEST_F(FindFfmpeg, PrefersTheCopyBesideTheExecutable) {
  touch(root_ / "app/bin/ffmpeg");
  touch(root_ / "cwd/bin/ffmpeg");
  EXPECT_EQ(findFfmpeg(appDir()), appDir() + "/bin/ffmpeg");
}

TEST_F(FindFfmpeg, FallsBackToTheWorkingDirectoryThenToPath) {
  EXPECT_EQ(findFfmpeg(appDir()), "ffmpeg");
  touch(root_ / "cwd/bin/ffmpeg");
  EXPECT_EQ(findFfmpeg(appDir()), "bin/ffmpeg");
  // An unknown executable location makes both candidates the same relative one.
  EXPECT_EQ(findFfmpeg("."), "bin/ffmpeg");
}

TEST_F(FindFfmpeg, AnyObjectCountsAndLinksAreFollowed) {
  // A directory counts: whether it can run is found out when it is started.
  fs::create_directories(root_ / "app/bin/ffmpeg");
  EXPECT_EQ(findFfmpeg(appDir()), appDir() + "/bin/ffmpeg");
  fs::remove_all(root_ / "app/bin");

  // A dangling link is absent; a live one is returned as the link's own path.
  fs::create_directories(root_ / "app/bin");
  fs::create_symlink(root_ / "missing", root_ / "app/bin/ffmpeg");
  EXPECT_EQ(findFfmpeg(appDir()), "ffmpeg");
  touch(root_ / "missing");
  EXPECT_EQ(findFfmpeg(appDir()), appDir() + "/bin/ffmpeg");
}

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
  auto args = snapshotTranscoderArgs(480);
  auto filter = std::find(args.begin(), args.end(), "-vf");
  ASSERT_LT(filter + 1, args.end());
  EXPECT_EQ(filter[1], filtersAt480);
}
