#include "tray/menu_bar.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Where no menu bar can be shown, the menu is kept in memory only and never clicked. The loop
// just holds the main thread, so the service keeps running until quit() or until a signal's
// default action ends the process.
class HeadlessMenuBar final : public MenuBar {
 public:
  void run(Callback onReady, Callback onExit) override {
    std::thread readyTask(std::move(onReady));
    {
      std::unique_lock lock(mutex_);
      quitRequested_.wait(lock, [&] { return quitting_; });
    }
    readyTask.join();
    onExit();
  }

  void setTitle(const std::string& title) override {
    std::lock_guard lock(mutex_);
    title_ = title;
  }

  void setTooltip(const std::string& tooltip) override {
    std::lock_guard lock(mutex_);
    tooltip_ = tooltip;
  }

  MenuItem* addItem(const std::string& title, const std::string& tooltip) override {
    std::lock_guard lock(mutex_);
    items_.push_back(Item{title, tooltip, true, std::make_unique<MenuItem>()});
    return items_.back().handle.get();
  }

  void disableItem(MenuItem* item) override {
    std::lock_guard lock(mutex_);
    for (auto& entry : items_) {
      if (entry.handle.get() == item) entry.enabled = false;
    }
  }

  void addSeparator() override {
    std::lock_guard lock(mutex_);
    items_.push_back(Item{});
  }

  void quit() override {
    {
      std::lock_guard lock(mutex_);
      quitting_ = true;
    }
    quitRequested_.notify_all();
  }

 private:
  struct Item {
    std::string title;
    std::string tooltip;
    bool enabled = true;
    std::unique_ptr<MenuItem> handle;  // empty for a separator
  };

  std::mutex mutex_;
  std::condition_variable quitRequested_;
  bool quitting_ = false;
  std::string title_;
  std::string tooltip_;
  std::vector<Item> items_;
};

}  // namespace

std::unique_ptr<MenuBar> makeHeadlessMenuBar() { return std::make_unique<HeadlessMenuBar>(); }
