#pragma once
#include "tray/click_channel.hpp"

#include <functional>
#include <memory>
#include <string>

// One entry of the status item's drop-down menu. The menu bar owns it; a handle stays valid for
// the life of the menu bar.
class MenuItem {
 public:
  // Blocks until the item is chosen while this call waits.
  void waitForClick() { clicks_.wait(); }

  // Called by the backend when the user chooses the item.
  bool notifyClick() { return clicks_.click(); }

 private:
  ClickChannel clicks_;
};

// A status item in the desktop's menu bar (or system tray) with a drop-down menu.
//
// run() belongs to the process's main thread. Every other operation may be called from any
// thread; it is carried out on the loop's thread and returns once applied, so calls made one
// after another take effect in that order. After the loop has ended they do nothing.
class MenuBar {
 public:
  using Callback = std::function<void()>;

  virtual ~MenuBar() = default;

  // Runs the event loop until quit() is requested. Once the status item and its empty menu exist,
  // onReady is called once on a thread of its own; onExit is called on this thread as the loop
  // ends, and then run() returns.
  virtual void run(Callback onReady, Callback onExit) = 0;

  // Without an image, the status item shows its title.
  virtual void setTitle(const std::string& title) = 0;
  // An empty text means no tooltip.
  virtual void setTooltip(const std::string& tooltip) = 0;
  // Appends an enabled, unchecked item to the menu.
  virtual MenuItem* addItem(const std::string& title, const std::string& tooltip) = 0;
  // The item is shown greyed and can no longer be chosen.
  virtual void disableItem(MenuItem* item) = 0;
  virtual void addSeparator() = 0;
  // The item a left click on the status item chooses where the host tells a left click from a
  // right one and opens the menu on the right; elsewhere a left click opens the menu.
  virtual void setPrimaryItem(MenuItem* item) = 0;
  // Only the first request has an effect.
  virtual void quit() = 0;
};

// The menu bar of the desktop the program runs on, or a stand-in without one where there is no
// desktop to show it. The choice among the backends is made in menu_bar.cpp and logged there; a
// further platform's backend (a macOS status item, say) joins the order there.
std::unique_ptr<MenuBar> openMenuBar();

// For machines without a display: holds the loop's thread until quit() and shows nothing.
std::unique_ptr<MenuBar> makeHeadlessMenuBar();
