// The menu bar of desktops that host StatusNotifierItems: KDE Plasma, GNOME with the AppIndicator
// extension, XFCE, Cinnamon, MATE, LXQt and waybar, on Wayland and X11 alike. The item and its
// menu are D-Bus objects of our own, spoken with GDBus; the desktop's host draws them. Only the
// session bus is needed, no display.
//
// The item carries an icon besides its title: these hosts draw icons, and KDE shows no text label
// at all. Hosts that show labels get the title through the XAyatanaLabel property, except MATE's
// notification area: it draws any label, an empty one too, in place of the icon, so there the
// item has no label and shows its icon and tooltip.
//
// The item is registered under the connection's unique bus name, not a well-known one: GNOME's
// AppIndicator extension loses items registered under a well-known name in about half of its
// starts. The watcher's list is read back after each registration, and the item is registered
// again whenever it is missing there.
#include "common/log.hpp"
#include "tray/backends.hpp"
#include "tray/dbus_menu.hpp"
#include "tray/gtk_popup_menu.hpp"
#include "tray/icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/menu";
constexpr const char* kItemId = "Pellucam";

// A watcher that has just taken its name can answer UnknownObject until its object is exported,
// and a host may take a moment to list an item it was told of.
constexpr guint kRegisterRetryMs = 200;
constexpr guint kConfirmDelayMs = 500;
// Per watcher: enough for a slow start, bounded so that a watcher that never lists the item is
// not asked for ever.
constexpr int kRegisterAttempts = 25;
constexpr gint kCallTimeoutMs = 5000;

constexpr const char* kItemXML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";

// The icon's pixels, for hosts that find no icon by its name: ARGB32 in network byte order, one
// entry per size.
GVariant* iconPixmaps() {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  for (const IconPng& png : kIconPngs) {
    GdkPixbuf* image = iconPixbuf(png);
    if (image == nullptr) continue;
    const int width = gdk_pixbuf_get_width(image);
    const int height = gdk_pixbuf_get_height(image);
    const int channels = gdk_pixbuf_get_n_channels(image);
    const bool alpha = gdk_pixbuf_get_has_alpha(image);
    if (gdk_pixbuf_get_bits_per_sample(image) == 8 && channels >= 3) {
      const int stride = gdk_pixbuf_get_rowstride(image);
      const guchar* pixels = gdk_pixbuf_read_pixels(image);
      std::string argb;
      argb.reserve(static_cast<std::size_t>(width) * height * 4);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const guchar* p = pixels + y * stride + x * channels;
          argb.push_back(static_cast<char>(alpha ? p[3] : 0xff));
          argb.append(reinterpret_cast<const char*>(p), 3);
        }
      }
      g_variant_builder_add(&pixmaps, "(ii@ay)", width, height,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    g_object_unref(image);
  }
  return g_variant_ref_sink(g_variant_builder_end(&pixmaps));
}

// True when `entry` of a watcher's list names the connection `unique`: watchers write an item as
// its bus name, with or without the object path.
bool namesItem(const std::string& entry, const std::string& unique) {
  return entry == unique || entry.starts_with(unique + "/");
}

class StatusNotifierView final : public TrayView {
 public:
  StatusNotifierView(GDBusConnection* bus, MenuModel& model, bool gtkMenus)
      : bus_(bus),
        model_(model),
        gtkMenus_(gtkMenus),
        uniqueName_(g_dbus_connection_get_unique_name(bus)),
        icon_(findIcon()),
        iconPixmaps_(iconPixmaps()),
        menu_(bus, kMenuPath, model) {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXML, &error);
    g_assert_no_error(error);
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierView::onMethod, &StatusNotifierView::onGetProperty, nullptr, {}};
    itemObject_ =
        g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (itemObject_ == 0) {
      logLine(std::string("menu bar: cannot export the StatusNotifierItem: ") + error->message);
      g_clear_error(&error);
    }
    menu_.exportOn();

    // A watcher that drops the item while it runs is told of it again.
    unregisteredSignal_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, kStatusNotifierWatcherName, "StatusNotifierItemUnregistered", kWatcherPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &StatusNotifierView::onItemUnregistered, this, nullptr);
    watcherWatch_ = g_bus_watch_name_on_connection(bus_, kStatusNotifierWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &StatusNotifierView::onWatcherAppeared,
                                                   &StatusNotifierView::onWatcherVanished, this, nullptr);
  }

  ~StatusNotifierView() override {
    cancelRegistration();
    g_bus_unwatch_name(watcherWatch_);
    g_dbus_connection_signal_unsubscribe(bus_, unregisteredSignal_);
    if (itemObject_ != 0) g_dbus_connection_unregister_object(bus_, itemObject_);
    menu_.unexport();
    g_variant_unref(iconPixmaps_);
  }

  void titleChanged() override {
    emit("NewTitle", nullptr);
    // A signal reaches every host, MATE's notification area too once it has read the item.
    if (!labelWithheld_) {
      emit("XAyatanaNewLabel", g_variant_new("(ss)", model_.title.c_str(), model_.title.c_str()));
    }
  }

  void tooltipChanged() override { emit("NewToolTip", nullptr); }
  void entriesChanged() override {
    menu_.layoutChanged();
    if (ownMenu_) ownMenu_->entriesChanged();
  }

  void entryChanged(std::size_t index) override {
    menu_.entryChanged(index);
    if (ownMenu_) ownMenu_->entryChanged(index);
  }

 private:
  struct Icon {
    std::string name;       // empty where no host could find it by name
    std::string themePath;  // the folder beside a program run from its build tree
  };

  // A host looks the name up in its icon theme, with the item's theme path added. Where neither
  // holds the icon (a bare binary), the name is left out so that hosts draw the pixels instead of a
  // placeholder.
  static Icon findIcon() {
    std::error_code error;
    const std::string file = std::string("apps/") + kIconName + ".svg";
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
      const auto beside = exe.parent_path() / "icons";
      if (std::filesystem::exists(beside / "hicolor" / "scalable" / file, error)) {
        return {kIconName, beside.string()};
      }
    }
    std::vector<std::filesystem::path> dataDirs;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home != nullptr && *home != '\0') {
      dataDirs.emplace_back(home);
    } else if (const char* user = std::getenv("HOME"); user != nullptr && *user != '\0') {
      dataDirs.push_back(std::filesystem::path(user) / ".local" / "share");
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
    if (!error) list += ":" + (exe.parent_path().parent_path() / "share").string();
    for (std::size_t from = 0; from <= list.size();) {
      const std::size_t to = std::min(list.find(':', from), list.size());
      if (to > from) dataDirs.emplace_back(list.substr(from, to - from));
      from = to + 1;
    }
    for (const auto& dir : dataDirs) {
      if (std::filesystem::exists(dir / "icons" / "hicolor" / "scalable" / file, error)) return {kIconName, ""};
    }
    return {};
  }

  void emit(const char* signal, GVariant* parameters) {
    if (itemObject_ == 0) {
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, parameters, nullptr);
  }

  static void onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto& view = *static_cast<StatusNotifierView*>(self);
    if (std::string(method) != "Activate") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // Hosts that honour ItemIsMenu (XFCE, waybar, GNOME's extension) open the menu on a left
    // click and call Activate, if ever, for another gesture (a double click in GNOME). Plasma
    // ignores ItemIsMenu: its left click calls Activate and its right click opens the menu, so
    // there the primary item is chosen. MATE's notification area opens nothing on a left click
    // whatever Activate answers, so the item opens the menu there itself.
    if (view.gtkMenus_ && view.isMateNotificationArea(sender)) {
      if (!view.ownMenu_) view.ownMenu_ = std::make_unique<GtkPopupMenu>(view.model_);
      view.ownMenu_->popUpAtPointer();
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (view.model_.choosePrimary()) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // Without a primary item the item is only a menu: Plasma opens it on a left click only when
    // Activate fails, the same answer as from an item without the method.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "the item is a menu");
  }

  // MATE's notification area opens no menu on a left click, whatever Activate answers, and shows
  // either the label or the icon. A host reads the label twice in one GetAll and a bus never gives
  // a unique name twice, so the last caller's answer is kept.
  bool isMateNotificationArea(const gchar* sender) {
    if (sender == nullptr) return false;
    if (sender != lastCaller_) {
      lastCaller_ = sender;
      lastCallerIsMate_ = runsMateNotificationArea(bus_, sender);
    }
    return lastCallerIsMate_;
  }

  // Whether the connection `sender` is the applet of MATE's notification area, a program of its own.
  static bool runsMateNotificationArea(GDBusConnection* bus, const gchar* sender) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    gchar* commandLine = nullptr;
    gsize length = 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    if (!g_file_get_contents(path.c_str(), &commandLine, &length, nullptr)) return false;
    // The first word, up to its NUL: the program's path.
    const std::string program = std::filesystem::path(std::string(commandLine)).filename().string();
    g_free(commandLine);
    return program == "notification-area-applet";
  }

  static GVariant* onGetProperty(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer self) {
    auto& view = *static_cast<StatusNotifierView*>(self);
    const std::string& title = view.model_.title;
    const std::string property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(kItemId);
    if (property == "Title") return g_variant_new_string(title.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconName") return g_variant_new_string(view.icon_.name.c_str());
    if (property == "IconThemePath") return g_variant_new_string(view.icon_.themePath.c_str());
    if (property == "IconPixmap") return g_variant_ref(view.iconPixmaps_);
    if (property == "OverlayIconName" || property == "AttentionIconName") return g_variant_new_string("");
    if (property == "ToolTip") {
      // Icon name, icon pixmaps, title, body: the tooltip's text is its title.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           view.model_.tooltip.c_str(), "");
    }
    if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    if (property == "XAyatanaLabel" || property == "XAyatanaLabelGuide") {
      if (view.isMateNotificationArea(sender)) {
        view.labelWithheld_ = true;
      } else {
        return g_variant_new_string(title.c_str());
      }
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  // Every new watcher, a restarted one too, is told of the item.
  static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto& view = *static_cast<StatusNotifierView*>(self);
    view.watcherPresent_ = true;
    view.attemptsLeft_ = kRegisterAttempts;
    view.registerAfresh();
  }

  static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    auto& view = *static_cast<StatusNotifierView*>(self);
    view.watcherPresent_ = false;
    view.cancelRegistration();
  }

  static void onItemUnregistered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self) {
    auto& view = *static_cast<StatusNotifierView*>(self);
    const char* entry = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) return;
    g_variant_get(parameters, "(&s)", &entry);
    if (!namesItem(entry, view.uniqueName_) || !view.watcherPresent_) return;
    view.scheduleRegistration(kConfirmDelayMs);
  }

  void registerAfresh() {
    cancelRegistration();
    if (!watcherPresent_ || attemptsLeft_ <= 0) return;
    --attemptsLeft_;
    registering_ = g_cancellable_new();
    g_dbus_connection_call(bus_, kStatusNotifierWatcherName, kWatcherPath, kStatusNotifierWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", uniqueName_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, registering_, &StatusNotifierView::onRegistered,
                           this);
  }

  void cancelRegistration() {
    if (timer_ != 0) {
      g_source_remove(timer_);
      timer_ = 0;
    }
    if (registering_ != nullptr) {
      g_cancellable_cancel(registering_);
      g_clear_object(&registering_);
    }
  }

  // Registers again after `delayMs`, or gives up once the attempts are spent.
  void scheduleRegistration(guint delayMs) {
    cancelRegistration();
    if (attemptsLeft_ <= 0) return;
    timer_ = g_timeout_add(delayMs, &StatusNotifierView::onTimer, this);
    timerConfirms_ = false;
  }

  static gboolean onTimer(gpointer self) {
    auto& view = *static_cast<StatusNotifierView*>(self);
    view.timer_ = 0;
    if (view.timerConfirms_) {
      view.confirm();
    } else {
      view.registerAfresh();
    }
    return G_SOURCE_REMOVE;
  }

  // Each reply comes with the cancellable of its call: a cancelled one may belong to a view that no
  // longer exists, and nothing of it is touched.
  static void onRegistered(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;
    }
    auto& view = *static_cast<StatusNotifierView*>(self);
    g_clear_object(&view.registering_);
    if (error == nullptr) {
      view.timer_ = g_timeout_add(kConfirmDelayMs, &StatusNotifierView::onTimer, self);
      view.timerConfirms_ = true;
      return;
    }
    if (view.attemptsLeft_ > 0) {
      view.scheduleRegistration(kRegisterRetryMs);
    } else {
      logLine(std::string("menu bar: the StatusNotifierWatcher did not take the item: ") + error->message);
    }
    g_error_free(error);
  }

  // The watcher's list, read back: a host that failed to take the item leaves it out.
  void confirm() {
    registering_ = g_cancellable_new();
    g_dbus_connection_call(bus_, kStatusNotifierWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kStatusNotifierWatcherName, "RegisteredStatusNotifierItems"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, registering_,
                           &StatusNotifierView::onListed, this);
  }

  static void onListed(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;
    }
    auto& view = *static_cast<StatusNotifierView*>(self);
    g_clear_object(&view.registering_);
    bool listed = false;
    if (reply != nullptr) {
      GVariant* items = nullptr;
      g_variant_get(reply, "(v)", &items);
      if (g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY)) {
        GVariantIter iter;
        const char* entry = nullptr;
        g_variant_iter_init(&iter, items);
        while (g_variant_iter_next(&iter, "&s", &entry)) listed = listed || namesItem(entry, view.uniqueName_);
      }
      g_variant_unref(items);
      g_variant_unref(reply);
    }
    // A watcher that cannot tell (no such property) is taken at its word.
    if (error != nullptr) {
      g_error_free(error);
      return;
    }
    if (!listed) {
      if (view.attemptsLeft_ > 0) {
        view.scheduleRegistration(kRegisterRetryMs);
      } else {
        logLine("menu bar: the StatusNotifierWatcher does not list the item");
      }
    }
  }

  GDBusConnection* const bus_;
  MenuModel& model_;
  const bool gtkMenus_;
  bool labelWithheld_ = false;  // MATE's notification area has read the item: it gets the icon
  std::string lastCaller_;
  bool lastCallerIsMate_ = false;
  std::unique_ptr<GtkPopupMenu> ownMenu_;  // made on the first left click that needs it
  const std::string uniqueName_;
  const Icon icon_;
  GVariant* const iconPixmaps_;
  DBusMenu menu_;
  guint itemObject_ = 0;
  guint watcherWatch_ = 0;
  guint unregisteredSignal_ = 0;
  bool watcherPresent_ = false;
  int attemptsLeft_ = 0;
  GCancellable* registering_ = nullptr;  // the call in flight: a registration or a read-back
  guint timer_ = 0;
  bool timerConfirms_ = false;
};

}  // namespace

// The session bus, if this session has one. Without an address GLib would try to start a bus of
// its own through X11, which is no desktop's tray.
GDBusConnection* sessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    if (runtime == nullptr || *runtime == '\0' ||
        !std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error)) {
      return nullptr;
    }
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

bool statusNotifierWatcherRuns(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", kStatusNotifierWatcherName),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

std::unique_ptr<TrayView> makeStatusNotifierView(GDBusConnection* bus, MenuModel& model, bool gtkMenus) {
  return std::make_unique<StatusNotifierView>(bus, model, gtkMenus);
}
