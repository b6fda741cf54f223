#include "log.hpp"
#include "tray/backends.hpp"

// The one place that decides how the program shows itself. The D-Bus item comes first: it is the
// one that Wayland desktops and current X11 panels show, and it needs no display. The XEmbed item
// serves X11 trays that host only the old protocol. Without either, the service runs headless.
std::unique_ptr<MenuBar> openMenuBar() {
  if (auto bar = openStatusNotifierMenuBar()) {
    logLine("menu bar: StatusNotifierItem");
    return bar;
  }
  if (auto bar = openXEmbedMenuBar()) {
    logLine("menu bar: XEmbed system tray");
    return bar;
  }
  logLine("menu bar: none, running headless");
  return makeHeadlessMenuBar();
}
