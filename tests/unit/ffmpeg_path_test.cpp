#include "ffmpeg/ffmpeg_path.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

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
