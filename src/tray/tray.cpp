#include "tray/tray.hpp"

#include "common/log.hpp"
#include "tray/menu_bar.hpp"
#include "tray/open_viewer.hpp"

#include <atomic>
#include <string>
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

// For the life of the process: the item is never removed.
void viewerWatcher(MenuItem* mOpenViewer) {
  for (;;) {
    mOpenViewer->waitForClick();
    std::string error;
    if (!openViewer(error)) logLine("cannot open the viewer: " + error);
  }
}

void onReady() {
  MenuBar& bar = menuBar();
  loopReady = true;
  if (quitAsked) bar.quit();
  bar.setTitle("Pellucam");
  bar.setTooltip("Pellucam running - localhost:7788");
  // A loop already quitting (a signal in the program's first moments) adds no item: nothing to watch.
  MenuItem* mOpenViewer = bar.addItem("뷰어 열기", "Open the viewer in the browser");
  if (mOpenViewer) {
    bar.setPrimaryItem(mOpenViewer);
    std::thread(viewerWatcher, mOpenViewer).detach();
  }
  bar.disableItem(bar.addItem("Port: 7788", ""));
  bar.addSeparator();
  MenuItem* mQuit = bar.addItem("Quit", "Quit Pellucam");
  if (mQuit) std::thread(quitWatcher, mQuit).detach();
}

void onExit() {}

}  // namespace

void runTray() { menuBar().run(onReady, onExit); }

void quitTray() {
  quitAsked = true;
  if (loopReady) menuBar().quit();
}
