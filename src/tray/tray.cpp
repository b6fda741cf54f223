#include "tray/tray.hpp"

#include "tray/menu_bar.hpp"

#include <thread>

namespace {

// Lives as long as the process: quitWatcher may still be on its way out of quit() when the main
// thread leaves runTray and the process ends.
MenuBar& menuBar() {
  static MenuBar* const bar = openMenuBar().release();
  return *bar;
}

void quitWatcher(MenuItem* mQuit) {
  mQuit->waitForClick();
  menuBar().quit();
}

void onReady() {
  MenuBar& bar = menuBar();
  bar.setTitle("Pellucam");
  bar.setTooltip("Pellucam running - localhost:7788");
  bar.disableItem(bar.addItem("Port: 7788", ""));
  bar.addSeparator();
  MenuItem* mQuit = bar.addItem("Quit", "Quit Pellucam");
  std::thread(quitWatcher, mQuit).detach();
}

void onExit() {}

}  // namespace

void runTray() { menuBar().run(onReady, onExit); }

void quitTray() { menuBar().quit(); }
