#include "tray/menu_bar.hpp"
#include "tray/click_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Clicks until a waiting task takes one; false if none did within the time-out.
bool clickUntilTaken(ClickChannel& channel, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!channel.click()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ClickChannel, ClickWithNobodyWaitingIsDroppedNotQueued) {
  ClickChannel channel;
  EXPECT_FALSE(channel.click());
  EXPECT_FALSE(channel.click());
  // A task that starts waiting afterwards sees none of them.
  EXPECT_FALSE(channel.waitFor(50ms));
}

TEST(ClickChannel, ClickIsHandedToTheWaitingTaskOnlyOnce) {
  ClickChannel channel;
  std::atomic<int> woken = 0;
  std::thread waiter([&] {
    channel.wait();
    ++woken;
  });
  ASSERT_TRUE(clickUntilTaken(channel));
  waiter.join();
  EXPECT_EQ(woken, 1);
  // The waiter is gone: the next click finds nobody.
  EXPECT_FALSE(channel.click());
  EXPECT_FALSE(channel.waitFor(20ms));
}

TEST(HeadlessMenuBar, QuitFromTheReadyTaskEndsTheLoopAfterTheExitCallback) {
  auto bar = makeHeadlessMenuBar();
  const auto loopThread = std::this_thread::get_id();
  std::atomic<bool> exitedOnLoopThread = false;
  std::atomic<int> exits = 0;
  bar->run(
      [&] {
        bar->setTitle("Title");
        bar->setTooltip("Tooltip");
        bar->disableItem(bar->addItem("Disabled", ""));
        bar->addSeparator();
        bar->addItem("Item", "Tip");
        bar->quit();
        bar->quit();  // no further effect
      },
      [&] {
        ++exits;
        exitedOnLoopThread = std::this_thread::get_id() == loopThread;
      });
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(exitedOnLoopThread);
}

TEST(HeadlessMenuBar, LoopHoldsItsThreadUntilQuitIsRequested) {
  auto bar = makeHeadlessMenuBar();
  std::atomic<bool> returned = false;
  std::thread loop([&] {
    bar->run([] {}, [] {});
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned);
  bar->quit();
  loop.join();
  EXPECT_TRUE(returned);
}

}  // namespace
