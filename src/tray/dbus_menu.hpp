#pragma once
#include "tray/menu_bar.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

// A flat menu exported over D-Bus as com.canonical.dbusmenu, the menu protocol of
// StatusNotifierItems. The host draws the menu and reports clicks back through Event.
// Every member runs on the thread of the main context the object was exported from.
class DBusMenu {
 public:
  DBusMenu(GDBusConnection* bus, std::string path);
  ~DBusMenu();
  DBusMenu(const DBusMenu&) = delete;
  DBusMenu& operator=(const DBusMenu&) = delete;

  void exportOn();
  void unexport();

  MenuItem* addItem(const std::string& label, const std::string& tooltip);
  void addSeparator();
  void disable(MenuItem* item);

 private:
  struct Entry {
    MenuItem handle;
    std::string label;
    std::string tooltip;
    bool enabled = true;
    bool separator = false;
  };

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer self);

  bool known(gint32 id) const;
  GVariant* properties(gint32 id, GVariant* names) const;
  GVariant* layout(gint32 id, gint32 depth, GVariant* names) const;
  bool event(gint32 id, const char* eventId);
  void layoutChanged();

  GDBusConnection* const bus_;
  const std::string path_;
  guint object_ = 0;
  guint32 revision_ = 1;
  // Item i has the id i + 1; id 0 is the menu's root.
  std::vector<std::unique_ptr<Entry>> entries_;
};
