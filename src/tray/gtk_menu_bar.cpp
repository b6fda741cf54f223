// The menu bar of X11 desktops: a GtkPlug holding the title as a label, docked into the system tray
// through the freedesktop system-tray protocol, with a GtkMenu that drops down on a click.
//
// GtkStatusIcon would squeeze the title into an icon-sized square, and app indicators show neither
// label nor tooltip without a StatusNotifier host, so the item speaks the tray protocol itself.
// Panels that host StatusNotifierItems get the D-Bus item instead (sni_menu_bar.cpp); this one
// serves X11 trays that know only the older protocol.
#include "tray/backends.hpp"
#include "tray/loop_calls.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long kSystemTrayRequestDock = 0;

class TrayMenuBar final : public MenuBar {
 public:
  void run(Callback onReady, Callback onExit) override {
    calls_.begin();
    onReady_ = std::move(onReady);
    g_idle_add(
        [](gpointer self) {
          static_cast<TrayMenuBar*>(self)->start();
          return G_SOURCE_REMOVE;
        },
        this);
    gtk_main();
    calls_.end();
    if (readyTask_.joinable()) readyTask_.join();
    onExit();
  }

  void setTitle(const std::string& title) override {
    onLoop([&] {
      title_ = title;
      if (label_ != nullptr) gtk_label_set_text(GTK_LABEL(label_), title_.c_str());
      if (plug_ != nullptr) gtk_window_set_title(GTK_WINDOW(plug_), title_.c_str());
    });
  }

  void setTooltip(const std::string& tooltip) override {
    onLoop([&] {
      tooltip_ = tooltip;
      if (plug_ != nullptr) setTooltipText(plug_, tooltip_);
    });
  }

  MenuItem* addItem(const std::string& title, const std::string& tooltip) override {
    MenuItem* handle = nullptr;
    onLoop([&] {
      auto& item = items_.emplace_back(std::make_unique<Item>());
      item->widget = gtk_menu_item_new_with_label(title.c_str());
      setTooltipText(item->widget, tooltip);
      g_signal_connect(item->widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer handle) {
                         static_cast<MenuItem*>(handle)->notifyClick();
                       }),
                       &item->handle);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item->widget);
      gtk_widget_show(item->widget);
      handle = &item->handle;
    });
    return handle;
  }

  void disableItem(MenuItem* handle) override {
    onLoop([&] {
      for (const auto& item : items_) {
        if (&item->handle == handle) gtk_widget_set_sensitive(item->widget, FALSE);
      }
    });
  }

  void addSeparator() override {
    onLoop([&] {
      GtkWidget* separator = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
      gtk_widget_show(separator);
    });
  }

  void quit() override {
    onLoop([&] {
      if (quitRequested_) return;
      quitRequested_ = true;
      gtk_main_quit();
    });
  }

 private:
  struct Item {
    MenuItem handle;
    GtkWidget* widget = nullptr;
  };

  static void setTooltipText(GtkWidget* widget, const std::string& text) {
    gtk_widget_set_tooltip_text(widget, text.empty() ? nullptr : text.c_str());
  }

  void onLoop(std::function<void()> body) { calls_.run(std::move(body)); }

  // First thing in the loop: the status item with its empty menu, then the ready callback.
  void start() {
    Display* display = xDisplay();
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    selectionAtom_ = XInternAtom(display, selection.c_str(), False);
    opcodeAtom_ = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    managerAtom_ = XInternAtom(display, "MANAGER", False);

    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    createPlug();

    // A tray host that starts later announces itself with a MANAGER message on the root window.
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(nullptr, &TrayMenuBar::filterXEvent, this);
    findManager();

    readyTask_ = std::thread(std::move(onReady_));
  }

  static Display* xDisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

  void createPlug() {
    plug_ = gtk_plug_new(0);
    gtk_window_set_title(GTK_WINDOW(plug_), title_.c_str());
    label_ = gtk_label_new(title_.c_str());
    gtk_widget_set_margin_start(label_, kLabelMargin);
    gtk_widget_set_margin_end(label_, kLabelMargin);
    gtk_container_add(GTK_CONTAINER(plug_), label_);
    setTooltipText(plug_, tooltip_);
    gtk_widget_add_events(plug_, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(plug_, "button-press-event", G_CALLBACK(&TrayMenuBar::onPress), this);
    g_signal_connect(plug_, "destroy", G_CALLBACK(&TrayMenuBar::onPlugDestroyed), this);
    // A plug stays off screen until the tray host embeds and maps it.
    gtk_widget_show_all(plug_);
    dockedTo_ = None;
  }

  // The tray host went away with our plug inside: GtkPlug ends itself when it finds itself back on
  // the root window. Build a fresh one, to be docked with the current or the next tray host.
  static void onPlugDestroyed(GtkWidget*, gpointer self) {
    auto& bar = *static_cast<TrayMenuBar*>(self);
    bar.plug_ = nullptr;
    bar.label_ = nullptr;
    if (bar.quitRequested_) return;
    bar.createPlug();
    bar.findManager();
  }

  static gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer self) {
    if (event->type != GDK_BUTTON_PRESS) return FALSE;  // the second half of a double click
    auto& bar = *static_cast<TrayMenuBar*>(self);
    gtk_menu_popup_at_widget(GTK_MENU(bar.menu_), bar.plug_, GDK_GRAVITY_SOUTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  }

  // The tray host is whoever owns the system-tray selection of our screen.
  void findManager() {
    Display* display = xDisplay();
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    manager_ = XGetSelectionOwner(display, selectionAtom_);
    // To hear of its end, and so of our plug being handed back.
    if (manager_ != None) XSelectInput(display, manager_, StructureNotifyMask);
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    if (manager_ != None && manager_ != dockedTo_ && plug_ != nullptr) dock();
  }

  void dock() {
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    XClientMessageEvent request{};
    request.type = ClientMessage;
    request.window = manager_;
    request.message_type = opcodeAtom_;
    request.format = 32;
    request.data.l[0] = CurrentTime;
    request.data.l[1] = kSystemTrayRequestDock;
    request.data.l[2] = static_cast<long>(gtk_plug_get_id(GTK_PLUG(plug_)));
    gdk_x11_display_error_trap_push(gdkDisplay);
    XSendEvent(xDisplay(), manager_, False, NoEventMask, reinterpret_cast<XEvent*>(&request));
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    dockedTo_ = manager_;
  }

  static GdkFilterReturn filterXEvent(GdkXEvent* raw, GdkEvent*, gpointer self) {
    auto& bar = *static_cast<TrayMenuBar*>(self);
    const auto* event = static_cast<XEvent*>(raw);
    if (event->type == ClientMessage && event->xclient.message_type == bar.managerAtom_ &&
        static_cast<Atom>(event->xclient.data.l[1]) == bar.selectionAtom_) {
      bar.findManager();
    } else if (event->type == DestroyNotify && bar.manager_ != None &&
               event->xdestroywindow.window == bar.manager_) {
      bar.manager_ = None;
      bar.dockedTo_ = None;
      bar.findManager();
    }
    return GDK_FILTER_CONTINUE;
  }

  static constexpr int kLabelMargin = 4;

  LoopCalls calls_;
  Callback onReady_;
  std::thread readyTask_;

  // Loop thread only.
  bool quitRequested_ = false;
  std::string title_;
  std::string tooltip_;
  GtkWidget* plug_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* menu_ = nullptr;
  Atom selectionAtom_ = None;
  Atom opcodeAtom_ = None;
  Atom managerAtom_ = None;
  Window manager_ = None;
  Window dockedTo_ = None;
  std::vector<std::unique_ptr<Item>> items_;
};

}  // namespace

std::unique_ptr<MenuBar> openXEmbedMenuBar() {
  // The tray protocol is spoken over X11; a Wayland-only session counts as no display. Without a
  // display name GTK's set-up is skipped altogether: it costs a headless service memory for nothing.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<TrayMenuBar>();
}
