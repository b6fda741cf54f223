#pragma once
#include "tray/menu_bar.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// What the status item shows, kept apart from the backend that shows it: the program may move
// from one desktop protocol to another while it runs, and the menu's item handles must outlive
// each backend. Loop thread only.
struct MenuEntry {
  MenuItem handle;
  std::string label;
  std::string tooltip;
  bool enabled = true;
  bool separator = false;
};

struct MenuModel {
  std::string title;
  std::string tooltip;
  std::vector<std::unique_ptr<MenuEntry>> entries;
  // What a plain left click on the item chooses, where the host tells it from a right click.
  MenuEntry* primary = nullptr;

  // A greyed item or a separator cannot be chosen, whatever a host sends.
  static void choose(MenuEntry& entry) {
    if (entry.enabled && !entry.separator) entry.handle.notifyClick();
  }

  // False when there is nothing to choose: the host's left click then opens the menu as before.
  bool choosePrimary() {
    if (primary == nullptr || !primary->enabled) return false;
    choose(*primary);
    return true;
  }
};

// One way of showing the model on the desktop. Made, told of changes and destroyed on the loop's
// thread; it reads the model it was given whenever it needs to.
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void titleChanged() = 0;
  virtual void tooltipChanged() = 0;
  // An entry was appended.
  virtual void entriesChanged() = 0;
  // The entry at `index` changed its state.
  virtual void entryChanged(std::size_t index) = 0;
};
