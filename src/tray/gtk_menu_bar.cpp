// The menu bar of X11 desktops: a GtkPlug showing the application icon, docked into the system
// tray through the freedesktop system-tray protocol, with a GtkMenu that drops down on a click
// (on a right click once the menu has a primary item, which a left click chooses).
//
// The plug shows the icon, not the title as text: KDE's XEmbed proxy shows a tray window as an
// icon-sized picture of it, which cut a text label to a few clipped letters. The title stays the
// window's name, and the tooltip says what the program is. GtkStatusIcon would do much the same,
// but without a say in how the icon is scaled, and app indicators show nothing without a
// StatusNotifier host, so the item speaks the tray protocol itself. Panels that host
// StatusNotifierItems get the D-Bus item instead (sni_menu_bar.cpp); this one serves X11 trays that
// know only the older protocol.
#include "tray/backends.hpp"
#include "tray/gtk_popup_menu.hpp"
#include "tray/icon.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr long kSystemTrayRequestDock = 0;
// The size asked for before the tray host says how much room it gives.
constexpr int kNaturalIconSize = 22;

Display* xDisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

Atom traySelection() {
  Display* display = xDisplay();
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  return XInternAtom(display, selection.c_str(), False);
}

class XEmbedView final : public TrayView {
 public:
  explicit XEmbedView(MenuModel& model) : model_(model), menu_(model) {
    selectionAtom_ = traySelection();
    opcodeAtom_ = XInternAtom(xDisplay(), "_NET_SYSTEM_TRAY_OPCODE", False);
    managerAtom_ = XInternAtom(xDisplay(), "MANAGER", False);

    createPlug();

    // A tray host that starts later announces itself with a MANAGER message on the root window.
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(nullptr, &XEmbedView::filterXEvent, this);
    findManager();
  }

  ~XEmbedView() override {
    gdk_window_remove_filter(nullptr, &XEmbedView::filterXEvent, this);
    if (plug_ != nullptr) {
      g_signal_handlers_disconnect_by_data(plug_, this);
      gtk_widget_destroy(plug_);
    }
    if (icon_ != nullptr) g_object_unref(icon_);
  }

  void titleChanged() override {
    if (plug_ != nullptr) gtk_window_set_title(GTK_WINDOW(plug_), model_.title.c_str());
  }

  void tooltipChanged() override {
    if (plug_ != nullptr) setTooltipText(plug_, model_.tooltip);
  }

  void entriesChanged() override { menu_.entriesChanged(); }
  void entryChanged(std::size_t index) override { menu_.entryChanged(index); }

 private:
  static void setTooltipText(GtkWidget* widget, const std::string& text) {
    gtk_widget_set_tooltip_text(widget, text.empty() ? nullptr : text.c_str());
  }

  void createPlug() {
    plug_ = gtk_plug_new(0);
    gtk_window_set_title(GTK_WINDOW(plug_), model_.title.c_str());
    GtkWidget* icon = gtk_drawing_area_new();
    gtk_widget_set_size_request(icon, kNaturalIconSize, kNaturalIconSize);
    g_signal_connect(icon, "draw", G_CALLBACK(&XEmbedView::onDraw), this);
    gtk_container_add(GTK_CONTAINER(plug_), icon);
    setTooltipText(plug_, model_.tooltip);
    gtk_widget_add_events(plug_, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(plug_, "button-press-event", G_CALLBACK(&XEmbedView::onPress), this);
    g_signal_connect(plug_, "destroy", G_CALLBACK(&XEmbedView::onPlugDestroyed), this);
    // A plug stays off screen until the tray host embeds and maps it.
    gtk_widget_show_all(plug_);
    dockedTo_ = None;
  }

  // The icon fills the room the tray host gives, as a square in its middle.
  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
    auto& view = *static_cast<XEmbedView*>(self);
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    const int side = std::max(1, std::min(width, height));
    if (view.icon_ == nullptr || gdk_pixbuf_get_width(view.icon_) != side) {
      if (view.icon_ != nullptr) g_object_unref(view.icon_);
      view.icon_ = iconPixbufScaled(side);
    }
    if (view.icon_ == nullptr) return FALSE;
    gdk_cairo_set_source_pixbuf(cr, view.icon_, (width - side) / 2.0, (height - side) / 2.0);
    cairo_paint(cr);
    return FALSE;
  }

  // The tray host went away with our plug inside: GtkPlug ends itself when it finds itself back on
  // the root window. Build a fresh one, to be docked with the current or the next tray host.
  static void onPlugDestroyed(GtkWidget*, gpointer self) {
    auto& view = *static_cast<XEmbedView*>(self);
    view.plug_ = nullptr;
    view.createPlug();
    view.findManager();
  }

  static gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer self) {
    if (event->type != GDK_BUTTON_PRESS) return FALSE;  // the second half of a double click
    auto& view = *static_cast<XEmbedView*>(self);
    // Every X11 tray hands the plug the real button (Plasma's XEmbed proxy too: Activate comes as
    // button 1, its context menu as button 3), so the left one can have an action of its own.
    if (event->button == GDK_BUTTON_PRIMARY && view.model_.choosePrimary()) return TRUE;
    view.menu_.popUpBelow(view.plug_, reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  }

  // The tray host is whoever owns the system-tray selection of our screen.
  void findManager() {
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    manager_ = XGetSelectionOwner(xDisplay(), selectionAtom_);
    // To hear of its end, and so of our plug being handed back.
    if (manager_ != None) XSelectInput(xDisplay(), manager_, StructureNotifyMask);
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
    auto& view = *static_cast<XEmbedView*>(self);
    const auto* event = static_cast<XEvent*>(raw);
    if (event->type == ClientMessage && event->xclient.message_type == view.managerAtom_ &&
        static_cast<Atom>(event->xclient.data.l[1]) == view.selectionAtom_) {
      view.findManager();
    } else if (event->type == DestroyNotify && view.manager_ != None && event->xdestroywindow.window == view.manager_) {
      view.manager_ = None;
      view.dockedTo_ = None;
      view.findManager();
    }
    return GDK_FILTER_CONTINUE;
  }

  MenuModel& model_;
  GtkWidget* plug_ = nullptr;
  GtkPopupMenu menu_;
  GdkPixbuf* icon_ = nullptr;  // at the size last drawn
  Atom selectionAtom_ = None;
  Atom opcodeAtom_ = None;
  Atom managerAtom_ = None;
  Window manager_ = None;
  Window dockedTo_ = None;
};

}  // namespace

std::unique_ptr<TrayView> makeXEmbedView(MenuModel& model) { return std::make_unique<XEmbedView>(model); }

bool openXDisplay() {
  // The tray protocol is spoken over X11; a Wayland-only session counts as no display. Without a
  // display name GTK's set-up is skipped altogether: it costs a headless service memory for nothing.
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  gdk_set_allowed_backends("x11");
  return gtk_init_check(nullptr, nullptr);
}

bool xTrayRuns() {
  GdkDisplay* gdkDisplay = gdk_display_get_default();
  if (gdkDisplay == nullptr) return false;
  gdk_x11_display_error_trap_push(gdkDisplay);
  const Window owner = XGetSelectionOwner(xDisplay(), traySelection());
  gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
  return owner != None;
}
