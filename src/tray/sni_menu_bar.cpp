// The menu bar of desktops that host StatusNotifierItems: KDE Plasma, GNOME with the AppIndicator
// extension, XFCE, Cinnamon, MATE, LXQt and waybar, on Wayland and X11 alike. The item and its
// menu are D-Bus objects of our own, spoken with GDBus; the desktop's host draws them. Only the
// session bus is needed, no display.
//
// The item carries an icon besides its title: these hosts draw icons, and KDE shows no text label
// at all. Hosts that show labels get the title through the XAyatanaLabel property.
#include "log.hpp"
#include "tray/backends.hpp"
#include "tray/dbus_menu.hpp"
#include "tray/loop_calls.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/menu";
constexpr const char* kItemId = "Pellucam";
constexpr const char* kIconName = "pellucam";

// A watcher that has just taken its name can answer UnknownObject until its object is exported.
constexpr guint kRegisterRetryMs = 200;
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

// Where the icon is found when the program runs from its build tree; an installed program finds
// it in the hicolor theme, and the property stays empty.
std::string iconThemePath() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const auto dir = exe.parent_path() / "icons";
  if (!std::filesystem::exists(dir / "hicolor" / "scalable" / "apps" / (std::string(kIconName) + ".svg"), error)) {
    return {};
  }
  return dir.string();
}

// The icon's pixels too, for hosts that find no icon by its name: ARGB32 in network byte order,
// one entry per size. Read from the same hicolor folder the icon is installed in (or from the
// build tree's); empty where there is none.
GVariant* iconPixmaps(const std::string& themePath) {
  std::error_code error;
  std::filesystem::path hicolor;
  if (!themePath.empty()) {
    hicolor = std::filesystem::path(themePath) / "hicolor";
  } else {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    hicolor = exe.parent_path().parent_path() / "share" / "icons" / "hicolor";
  }
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {16, 22, 24, 32, 48}) {
    const auto file = hicolor / (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
                      (std::string(kIconName) + ".png");
    GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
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

class StatusNotifierMenuBar final : public MenuBar {
 public:
  explicit StatusNotifierMenuBar(GDBusConnection* bus)
      : bus_(bus),
        busName_("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"),
        iconThemePath_(iconThemePath()),
        iconPixmaps_(iconPixmaps(iconThemePath_)),
        menu_(bus, kMenuPath) {}

  ~StatusNotifierMenuBar() override {
    g_variant_unref(iconPixmaps_);
    g_object_unref(bus_);
  }

  void run(Callback onReady, Callback onExit) override {
    calls_.begin();
    onReady_ = std::move(onReady);
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_idle_add(
        [](gpointer self) {
          static_cast<StatusNotifierMenuBar*>(self)->start();
          return G_SOURCE_REMOVE;
        },
        this);
    g_main_loop_run(loop_);
    calls_.end();
    stop();
    if (readyTask_.joinable()) readyTask_.join();
    onExit();
  }

  void setTitle(const std::string& title) override {
    onLoop([&] {
      title_ = title;
      emit("NewTitle", nullptr);
      emit("XAyatanaNewLabel", g_variant_new("(ss)", title_.c_str(), title_.c_str()));
    });
  }

  void setTooltip(const std::string& tooltip) override {
    onLoop([&] {
      tooltip_ = tooltip;
      emit("NewToolTip", nullptr);
    });
  }

  MenuItem* addItem(const std::string& title, const std::string& tooltip) override {
    MenuItem* handle = nullptr;
    onLoop([&] { handle = menu_.addItem(title, tooltip); });
    return handle;
  }

  void disableItem(MenuItem* item) override {
    onLoop([&] { menu_.disable(item); });
  }

  void addSeparator() override {
    onLoop([&] { menu_.addSeparator(); });
  }

  void quit() override {
    onLoop([&] {
      if (quitRequested_) return;
      quitRequested_ = true;
      g_main_loop_quit(loop_);
    });
  }

 private:
  void onLoop(std::function<void()> body) { calls_.run(std::move(body)); }

  // First thing in the loop: the item and its empty menu on the bus, then the ready callback.
  // The watcher learns of the item once our name is ours.
  void start() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXML, &error);
    g_assert_no_error(error);
    static const GDBusInterfaceVTable vtable = {&StatusNotifierMenuBar::onMethod,
                                                &StatusNotifierMenuBar::onGetProperty, nullptr, {}};
    itemObject_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this,
                                                    nullptr, &error);
    g_dbus_node_info_unref(node);
    if (itemObject_ == 0) {
      logLine(std::string("menu bar: cannot export the StatusNotifierItem: ") + error->message);
      g_clear_error(&error);
    }
    menu_.exportOn();

    nameOwner_ = g_bus_own_name_on_connection(bus_, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                              &StatusNotifierMenuBar::onNameAcquired,
                                              &StatusNotifierMenuBar::onNameLost, this, nullptr);
    watcherWatch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &StatusNotifierMenuBar::onWatcherAppeared,
                                                   &StatusNotifierMenuBar::onWatcherVanished, this, nullptr);

    readyTask_ = std::thread(std::move(onReady_));
  }

  // Once the loop has ended: hosts drop the item now, and the answer to the menu event that chose
  // Quit leaves before the process does.
  void stop() {
    cancelRegistration();
    if (watcherWatch_ != 0) g_bus_unwatch_name(watcherWatch_);
    if (nameOwner_ != 0) g_bus_unown_name(nameOwner_);
    if (itemObject_ != 0) g_dbus_connection_unregister_object(bus_, itemObject_);
    menu_.unexport();
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_main_loop_unref(loop_);
  }

  void emit(const char* signal, GVariant* parameters) {
    if (itemObject_ == 0) {
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, parameters, nullptr);
  }

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer) {
    // The host opens the menu itself (ItemIsMenu); activation and scrolling mean nothing here.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer self) {
    const auto& bar = *static_cast<StatusNotifierMenuBar*>(self);
    const std::string property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(kItemId);
    if (property == "Title") return g_variant_new_string(bar.title_.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconName") return g_variant_new_string(kIconName);
    if (property == "IconThemePath") return g_variant_new_string(bar.iconThemePath_.c_str());
    if (property == "IconPixmap") return g_variant_ref(bar.iconPixmaps_);
    if (property == "OverlayIconName" || property == "AttentionIconName") return g_variant_new_string("");
    if (property == "ToolTip") {
      // Icon name, icon pixmaps, title, body: the tooltip's text is its title.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           bar.tooltip_.c_str(), "");
    }
    if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    if (property == "XAyatanaLabel" || property == "XAyatanaLabelGuide") return g_variant_new_string(bar.title_.c_str());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void onNameAcquired(GDBusConnection*, const gchar*, gpointer self) {
    auto& bar = *static_cast<StatusNotifierMenuBar*>(self);
    bar.nameForWatcher_ = bar.busName_;
    bar.registerAfresh();
  }

  // Without the well-known name, the unique one serves just as well.
  static void onNameLost(GDBusConnection* bus, const gchar*, gpointer self) {
    auto& bar = *static_cast<StatusNotifierMenuBar*>(self);
    if (bus == nullptr || !bar.nameForWatcher_.empty()) return;
    bar.nameForWatcher_ = g_dbus_connection_get_unique_name(bus);
    bar.registerAfresh();
  }

  // Every new watcher, a restarted one too, is told of the item.
  static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto& bar = *static_cast<StatusNotifierMenuBar*>(self);
    bar.watcherPresent_ = true;
    bar.registerAfresh();
  }

  static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    auto& bar = *static_cast<StatusNotifierMenuBar*>(self);
    bar.watcherPresent_ = false;
    bar.cancelRegistration();
  }

  void registerAfresh() {
    cancelRegistration();
    if (!watcherPresent_ || nameForWatcher_.empty()) return;
    attemptsLeft_ = kRegisterAttempts;
    sendRegistration();
  }

  void cancelRegistration() {
    if (retrySource_ != 0) {
      g_source_remove(retrySource_);
      retrySource_ = 0;
    }
    if (registering_ != nullptr) {
      g_cancellable_cancel(registering_);
      g_clear_object(&registering_);
    }
  }

  void sendRegistration() {
    --attemptsLeft_;
    registering_ = g_cancellable_new();
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", nameForWatcher_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kCallTimeoutMs, registering_, &StatusNotifierMenuBar::onRegistered, this);
  }

  static void onRegistered(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    if (error == nullptr || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      // Cancelled: `self` may have moved on to a newer watcher; nothing of it is touched.
      if (error == nullptr) g_clear_object(&static_cast<StatusNotifierMenuBar*>(self)->registering_);
      g_clear_error(&error);
      return;
    }
    auto& bar = *static_cast<StatusNotifierMenuBar*>(self);
    g_clear_object(&bar.registering_);
    if (bar.attemptsLeft_ > 0) {
      bar.retrySource_ = g_timeout_add(kRegisterRetryMs, &StatusNotifierMenuBar::retryRegistration, self);
    } else {
      logLine(std::string("menu bar: the StatusNotifierWatcher did not take the item: ") + error->message);
    }
    g_clear_error(&error);
  }

  static gboolean retryRegistration(gpointer self) {
    auto& bar = *static_cast<StatusNotifierMenuBar*>(self);
    bar.retrySource_ = 0;
    bar.sendRegistration();
    return G_SOURCE_REMOVE;
  }

  GDBusConnection* const bus_;
  const std::string busName_;
  const std::string iconThemePath_;
  GVariant* const iconPixmaps_;
  LoopCalls calls_;
  Callback onReady_;
  std::thread readyTask_;

  // Loop thread only.
  GMainLoop* loop_ = nullptr;
  bool quitRequested_ = false;
  std::string title_;
  std::string tooltip_;
  DBusMenu menu_;
  guint itemObject_ = 0;
  guint nameOwner_ = 0;
  guint watcherWatch_ = 0;
  std::string nameForWatcher_;
  bool watcherPresent_ = false;
  GCancellable* registering_ = nullptr;
  guint retrySource_ = 0;
  int attemptsLeft_ = 0;
};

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

bool watcherRuns(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

std::unique_ptr<MenuBar> openStatusNotifierMenuBar() {
  GDBusConnection* bus = sessionBus();
  if (bus == nullptr) return nullptr;
  if (!watcherRuns(bus)) {
    g_object_unref(bus);
    return nullptr;
  }
  return std::make_unique<StatusNotifierMenuBar>(bus);
}
