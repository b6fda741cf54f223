#include "tray/tray.hpp"

#include "tray/menu_bar.hpp"

#include <atomic>
#include <thread>

namespace {

// Lives as long as the process: quitWatcher may still be on its way out of quit() when the main
// thread leaves runTray and the process ends.
MenuBar& menuBar() {
  static MenuBar* const bar = openMenuBar().release();
  return *bar;
}

// A quit asked for before the loop is up (a signal in the program's first moments) is carried out
// as soon as it is: the menu bar is opened by runTray on the main thread, never by the asker.
std::atomic<bool> quitAsked{false};
std::atomic<bool> loopReady{false};

void quitWatcher(MenuItem* mQuit) {
  mQuit->waitForClick();
  menuBar().quit();
}

void onReady() {
  MenuBar& bar = menuBar();
  loopReady = true;
  if (quitAsked) bar.quit();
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

void quitTray() {
  quitAsked = true;
  if (loopReady) menuBar().quit();
}
