#include "ffmpeg/child_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The children of this process that the kernel still lists, zombies included.
int childCount() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    while (children >> pid) ++count;
  }
  return count;
}

bool waitFor(auto condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Sleeper {
  Pipe output = *makePipe();
  Started<ChildProcess> child;
  explicit Sleeper(asio::io_context& io, const std::string& program = "sleep")
      : child(spawnChild(io.get_executor(), program, {program, "60"},
                         ChildStdio{-1, output.writeEnd.get(), output.writeEnd.get(), -1})) {
    // As the callers do: only the child keeps its end.
    output.writeEnd.reset();
  }
};

TEST(ChildProcess, AProgramThatIsNotThereFailsAtOnce) {
  asio::io_context io;
  Sleeper missing(io, "no-such-program-of-pellucam");
  EXPECT_FALSE(missing.child);
  EXPECT_EQ(missing.child.error(), std::errc::no_such_file_or_directory);
}

TEST(ChildProcess, KilledWhileItIsStillBeingSpawnedItEndsAndIsReaped) {
  asio::io_context io;
  int before = childCount();
  Sleeper sleeper(io);
  ASSERT_TRUE(sleeper.child) << sleeper.child.error().message();
  // At once, before the worker can have spawned it.
  sleeper.child->kill();
  bool reaped = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleeper.child->reap();
        reaped = true;
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(reaped);
  EXPECT_TRUE(sleeper.child->hasEnded());
  EXPECT_EQ(childCount(), before);
  // Its output ends: no copy of the pipe's write end was left open anywhere.
  char byte;
  EXPECT_EQ(::read(sleeper.output.readEnd.get(), &byte, 1), 0);
}

TEST(ChildProcess, OneLetGoUnreapedIsKilledAndReapedWithoutItsOwner) {
  asio::io_context io;
  int before = childCount();
  for (int i = 0; i < 2; ++i) {
    Sleeper sleeper(io);
    ASSERT_TRUE(sleeper.child) << sleeper.child.error().message();
    // The second is let go once it surely runs, the first perhaps before it does.
    if (i == 1) {
      ASSERT_TRUE(waitFor([&] { return childCount() > before; }, 5000ms));
    }
  }
  EXPECT_TRUE(waitFor([&] { return childCount() == before; }, 5000ms)) << childCount() - before << " left";
}

}  // namespace
