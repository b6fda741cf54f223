#include "tray/menu_bar.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Where no menu bar can be shown, nothing of the menu is kept but its item handles. The loop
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

  // Nothing is shown, so only the item handles are kept: a task may wait on one.
  void setTitle(const std::string&) override {}
  void setTooltip(const std::string&) override {}
  MenuItem* addItem(const std::string&, const std::string&) override {
    std::lock_guard lock(mutex_);
    items_.push_back(std::make_unique<MenuItem>());
    return items_.back().get();
  }
  void disableItem(MenuItem*) override {}
  void addSeparator() override {}
  void setPrimaryItem(MenuItem*) override {}
  void quit() override {
    {
      std::lock_guard lock(mutex_);
      quitting_ = true;
    }
    quitRequested_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable quitRequested_;
  bool quitting_ = false;
  std::vector<std::unique_ptr<MenuItem>> items_;
};

}  // namespace

std::unique_ptr<MenuBar> makeHeadlessMenuBar() { return std::make_unique<HeadlessMenuBar>(); }
