#pragma once
#include "tray/menu_model.hpp"

#include <gtk/gtk.h>

#include <vector>

// The model's menu as a GtkMenu of our own, for the XEmbed item and for hosts of the D-Bus item
// that leave opening the menu to the item. GTK must have been set up; loop thread only.
class GtkPopupMenu {
 public:
  explicit GtkPopupMenu(MenuModel& model) : model_(model), menu_(gtk_menu_new()) {
    g_object_ref_sink(menu_);
    entriesChanged();
  }

  ~GtkPopupMenu() {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

  GtkPopupMenu(const GtkPopupMenu&) = delete;
  GtkPopupMenu& operator=(const GtkPopupMenu&) = delete;

  // Appends the entries the model has gained since.
  void entriesChanged() {
    while (items_.size() < model_.entries.size()) {
      MenuEntry& entry = *model_.entries[items_.size()];
      GtkWidget* widget = nullptr;
      if (entry.separator) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = gtk_menu_item_new_with_label(entry.label.c_str());
        gtk_widget_set_tooltip_text(widget, entry.tooltip.empty() ? nullptr : entry.tooltip.c_str());
        gtk_widget_set_sensitive(widget, entry.enabled);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer chosen) {
                           MenuModel::choose(*static_cast<MenuEntry*>(chosen));
                         }),
                         &entry);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      gtk_widget_show(widget);
      items_.push_back(widget);
    }
  }

  void entryChanged(std::size_t index) {
    if (index < items_.size()) gtk_widget_set_sensitive(items_[index], model_.entries[index]->enabled);
  }

  // Below `widget`, for the click `event`.
  void popUpBelow(GtkWidget* widget, GdkEvent* event) {
    gtk_menu_popup_at_widget(GTK_MENU(menu_), widget, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, event);
  }

  // Where the pointer is, for a click on a host's item: hosts send no usable position (MATE sends
  // 0, 0) and no event of ours goes with it.
  void popUpAtPointer() {
    GdkRectangle point{0, 0, 1, 1};
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    if (GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr) {
      gdk_device_get_position(pointer, nullptr, &point.x, &point.y);
    }
    gtk_menu_popup_at_rect(GTK_MENU(menu_), gdk_get_default_root_window(), &point, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  }

 private:
  MenuModel& model_;
  GtkWidget* const menu_;
  std::vector<GtkWidget*> items_;
};
