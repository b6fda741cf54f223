#pragma once
#include "tray/menu_model.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

// A flat menu exported over D-Bus as com.canonical.dbusmenu, the menu protocol of
// StatusNotifierItems, showing the entries of a model it reads and does not own. The host draws
// the menu and reports clicks back through Event. Every member runs on the thread of the main
// context the object was exported from.
class DBusMenu {
 public:
  DBusMenu(GDBusConnection* bus, std::string path, MenuModel& model);
  ~DBusMenu();
  DBusMenu(const DBusMenu&) = delete;
  DBusMenu& operator=(const DBusMenu&) = delete;

  void exportOn();
  void unexport();

  // An entry was appended to the model.
  void layoutChanged();
  // The model's entry at `index` changed its state.
  void entryChanged(std::size_t index);

 private:
  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer self);

  bool known(gint32 id) const;
  GVariant* properties(gint32 id, GVariant* names) const;
  GVariant* layout(gint32 id, gint32 depth, GVariant* names) const;
  bool event(gint32 id, const char* eventId);

  GDBusConnection* const bus_;
  const std::string path_;
  MenuModel& model_;  // entry i has the id i + 1; id 0 is the menu's root
  guint object_ = 0;
  guint32 revision_ = 1;
};
