#include "common/log.hpp"
#include "tray/backends.hpp"
#include "tray/loop_calls.hpp"

#include <glib.h>

#include <string>
#include <thread>

namespace {

// The menu bar of a desktop session (a D-Bus session bus, an X display or both). Which desktop
// protocol shows the item is decided anew whenever a StatusNotifierWatcher comes or goes, for the
// whole run: panels start after programs in many sessions, and GNOME's extension leaves and comes
// back with every screen lock. The D-Bus item comes first: it is the one Wayland desktops and
// current X11 panels show, and it needs no display. The XEmbed item serves X11 trays that host
// only the old protocol.
class FollowingMenuBar final : public MenuBar {
 public:
  FollowingMenuBar(GDBusConnection* bus, bool xDisplay) : bus_(bus), xDisplay_(xDisplay) {}
  ~FollowingMenuBar() override {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  void run(Callback onReady, Callback onExit) override {
    calls_.begin();
    onReady_ = std::move(onReady);
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_idle_add(
        [](gpointer self) {
          static_cast<FollowingMenuBar*>(self)->start();
          return G_SOURCE_REMOVE;
        },
        this);
    g_main_loop_run(loop_);
    calls_.end();
    if (watcherWatch_ != 0) g_bus_unwatch_name(watcherWatch_);
    // Hosts drop the item now, and the answer to the menu event that chose Quit leaves before
    // the process does.
    view_.reset();
    if (bus_ != nullptr) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_main_loop_unref(loop_);
    if (readyTask_.joinable()) readyTask_.join();
    onExit();
  }

  void setTitle(const std::string& title) override {
    onLoop([&] {
      model_.title = title;
      if (view_) view_->titleChanged();
    });
  }

  void setTooltip(const std::string& tooltip) override {
    onLoop([&] {
      model_.tooltip = tooltip;
      if (view_) view_->tooltipChanged();
    });
  }

  MenuItem* addItem(const std::string& title, const std::string& tooltip) override {
    MenuItem* handle = nullptr;
    onLoop([&] {
      auto& entry = model_.entries.emplace_back(std::make_unique<MenuEntry>());
      entry->label = title;
      entry->tooltip = tooltip;
      handle = &entry->handle;
      if (view_) view_->entriesChanged();
    });
    return handle;
  }

  void disableItem(MenuItem* item) override {
    onLoop([&] {
      for (std::size_t i = 0; i < model_.entries.size(); ++i) {
        MenuEntry& entry = *model_.entries[i];
        if (&entry.handle != item || !entry.enabled) continue;
        entry.enabled = false;
        if (view_) view_->entryChanged(i);
      }
    });
  }

  void addSeparator() override {
    onLoop([&] {
      auto& entry = model_.entries.emplace_back(std::make_unique<MenuEntry>());
      entry->separator = true;
      if (view_) view_->entriesChanged();
    });
  }

  void setPrimaryItem(MenuItem* item) override {
    onLoop([&] {
      for (auto& entry : model_.entries) {
        if (&entry->handle == item) model_.primary = entry.get();
      }
    });
  }

  void quit() override {
    onLoop([&] {
      if (quitRequested_) return;
      quitRequested_ = true;
      g_main_loop_quit(loop_);
    });
  }

 private:
  enum class Shown { nothing, statusNotifierItem, xEmbed };

  void onLoop(std::function<void()> body) { calls_.run(std::move(body)); }

  // First thing in the loop: the item and its empty menu, then the ready callback.
  void start() {
    if (bus_ != nullptr && statusNotifierWatcherRuns(bus_)) {
      show(Shown::statusNotifierItem);
    } else if (xDisplay_) {
      show(Shown::xEmbed);
    } else {
      show(Shown::nothing);
    }
    if (bus_ != nullptr) {
      watcherWatch_ = g_bus_watch_name_on_connection(bus_, kStatusNotifierWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     &FollowingMenuBar::onWatcherAppeared,
                                                     &FollowingMenuBar::onWatcherVanished, this, nullptr);
    }
    readyTask_ = std::thread(std::move(onReady_));
  }

  static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<FollowingMenuBar*>(self)->show(Shown::statusNotifierItem);
  }

  // Without a watcher the D-Bus item stays where it is, ready for the next one, unless an X11 tray
  // can show the item meanwhile.
  static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    auto& bar = *static_cast<FollowingMenuBar*>(self);
    if (bar.shown_ == Shown::statusNotifierItem && bar.xDisplay_ && xTrayRuns()) bar.show(Shown::xEmbed);
  }

  void show(Shown wanted) {
    if (started_ && wanted == shown_) return;
    started_ = true;
    view_.reset();
    shown_ = wanted;
    switch (wanted) {
      case Shown::statusNotifierItem:
        view_ = makeStatusNotifierView(bus_, model_, xDisplay_);
        logLine("menu bar: StatusNotifierItem");
        break;
      case Shown::xEmbed:
        view_ = makeXEmbedView(model_);
        logLine("menu bar: XEmbed system tray");
        break;
      case Shown::nothing:
        logLine("menu bar: none, running headless");
        break;
    }
  }

  GDBusConnection* const bus_;
  const bool xDisplay_;
  LoopCalls calls_;
  Callback onReady_;
  std::thread readyTask_;

  // Loop thread only.
  GMainLoop* loop_ = nullptr;
  bool quitRequested_ = false;
  bool started_ = false;
  MenuModel model_;
  Shown shown_ = Shown::nothing;
  std::unique_ptr<TrayView> view_;
  guint watcherWatch_ = 0;
};

}  // namespace

// Without a session bus no watcher can ever appear, so only an X11 tray can show the item; without a
// display either, the service runs headless and GTK is never set up.
std::unique_ptr<MenuBar> openMenuBar() {
  const bool xDisplay = openXDisplay();
  GDBusConnection* bus = sessionBus();
  if (bus == nullptr && !xDisplay) {
    logLine("menu bar: none, running headless");
    return makeHeadlessMenuBar();
  }
  return std::make_unique<FollowingMenuBar>(bus, xDisplay);
}
