/*
 * Serves a flat menu model over D-Bus by answering a host's calls and sending signals when the
 * model changes. After exportOn, GDBus calls onMethod, which unpacks the arguments, has layout,
 * properties or event do the work, and ends the call with a reply or an error. Items are addressed
 * by number: 0 is the root and entry i of the model is i + 1, so the numbers hold only while
 * entries keep their positions. Nothing is cached: replies are built from the model at the moment
 * of the call. The owner reports model changes through entryChanged and layoutChanged, which emit
 * signals only while object_ holds a registration.
 */
#include "tray/dbus_menu.hpp"

#include <cstring>
#include <utility>

namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";

// GDBus checks incoming arguments against these signatures before it calls onMethod, so the format
// strings there must change together with them. The interface name must equal kInterface, under
// which the signals are emitted.
constexpr const char* kXML = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// An underscore marks the next letter as the access key; a plain one is written twice.
std::string menuLabel(const std::string& text) {
  // "a_b" becomes "a__b", which the host draws as "a_b" again; unescaped, the underscore would
  // vanish and b would become the access key.
  std::string label;
  for (char c : text) {
    if (c == '_') label.push_back('_');
    label.push_back(c);
  }
  return label;
}

// True when `name` is asked for: an empty list asks for every property.
bool wanted(GVariant* names, const char* name) {
  // A null list comes from callers in this file that want the full set of properties.
  if (names == nullptr || g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  const char* each = nullptr;
  g_variant_iter_init(&iter, names);
  // "&s" lends a pointer into the list, so there is nothing to free, not even on the early return.
  while (g_variant_iter_next(&iter, "&s", &each)) {
    if (std::strcmp(each, name) == 0) return true;
  }
  return false;
}

// Fills the error that onMethod sends at its end; the caller leaves its reply null so that this
// error is chosen.
GVariant* invalidId(GError** error, gint32 id) {
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item with id %d", id);
  return nullptr;
}

}  // namespace

DBusMenu::DBusMenu(GDBusConnection* bus, std::string path, MenuModel& model)
    : bus_(bus), path_(std::move(path)), model_(model) {}

// The registration holds a bare pointer to this object, so it must end before the object does, or
// a later call would reach freed memory.
DBusMenu::~DBusMenu() { unexport(); }

void DBusMenu::exportOn() {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXML, &error);
  // The XML is a constant of this file, so a parse error is a programming mistake and ends the
  // program.
  g_assert_no_error(error);
  static const GDBusInterfaceVTable vtable = {&DBusMenu::onMethod, &DBusMenu::onGetProperty, nullptr, {}};
  // On failure this returns 0, which the rest of the class reads as not exported. The registration
  // keeps its own reference to the interface description, so the node can be released right after.
  object_ = g_dbus_connection_register_object(bus_, path_.c_str(), node->interfaces[0], &vtable, this, nullptr, &error);
  g_dbus_node_info_unref(node);
  g_clear_error(&error);
}

void DBusMenu::unexport() {
  if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
  // Zeroing the id makes a second call harmless, such as the destructor's after an explicit
  // unexport.
  object_ = 0;
}

void DBusMenu::entryChanged(std::size_t index) {
  if (object_ == 0 || index >= model_.entries.size()) return;
  const auto id = static_cast<gint32>(index + 1);
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a(ia{sv})"));
  // Sends the entry's full current set of properties, not just the one that changed; the null
  // further down stands for an empty list of removed properties.
  g_variant_builder_add(&changed, "(i@a{sv})", id, properties(id, nullptr));
  g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kInterface, "ItemsPropertiesUpdated",
                                g_variant_new("(a(ia{sv})a(ias))", &changed, nullptr), nullptr);
}

void DBusMenu::layoutChanged() {
  // Counted even while not exported, so that a GetLayout after a later export reports a revision
  // that differs from the earlier one.
  ++revision_;
  if (object_ == 0) return;
  // Parent 0 is the root, which tells the host to fetch the whole menu again.
  g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kInterface, "LayoutUpdated",
                                g_variant_new("(ui)", revision_, 0), nullptr);
}

// With three entries the ids 0 to 3 are known. This check must come before properties or layout,
// which index the model unchecked.
bool DBusMenu::known(gint32 id) const { return id >= 0 && static_cast<std::size_t>(id) <= model_.entries.size(); }

// The id must be known. The result is a floating reference, which the container it is put into
// takes over; a caller that keeps it must sink it first.
GVariant* DBusMenu::properties(gint32 id, GVariant* names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) {
      g_variant_builder_add(&props, "{sv}", name, value);
    } else {
      // The value was built before the filter ran and no container takes it, so sinking and
      // releasing it here is what frees it.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }
  const MenuEntry& entry = *model_.entries[id - 1];
  if (entry.separator) {
    add("type", g_variant_new_string("separator"));
    return g_variant_builder_end(&props);
  }
  add("label", g_variant_new_string(menuLabel(entry.label).c_str()));
  add("enabled", g_variant_new_boolean(entry.enabled));
  // The protocol has no tooltip; hosts that show one take it from the accessible description.
  if (!entry.tooltip.empty()) add("accessible-desc", g_variant_new_string(entry.tooltip.c_str()));
  return g_variant_builder_end(&props);
}

GVariant* DBusMenu::layout(gint32 id, gint32 depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Only the root has children; a depth of -1 means all levels, 0 the node alone.
  if (id == 0 && depth != 0) {
    for (std::size_t i = 0; i < model_.entries.size(); ++i) {
      // Depth 1 gives the entries depth 0. Depth -1 gives them -2, which does no harm because the
      // recursion stops at any id other than 0.
      g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i + 1), depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

bool DBusMenu::event(gint32 id, const char* eventId) {
  // False means an unknown id and nothing else; events on the root and kinds other than "clicked"
  // count as handled and do nothing.
  if (!known(id)) return false;
  if (id == 0 || std::strcmp(eventId, "clicked") != 0) return true;
  MenuModel::choose(*model_.entries[id - 1]);
  return true;
}

void DBusMenu::onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  // `self` is the pointer handed over at registration. Each branch below leaves either a reply or
  // an error for the common ending, which finishes the invocation exactly once.
  auto& menu = *static_cast<DBusMenu*>(self);
  const std::string name = method;
  GError* error = nullptr;
  GVariant* reply = nullptr;

  if (name == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    if (menu.known(parent)) {
      reply = g_variant_new("(u@(ia{sv}av))", menu.revision_, menu.layout(parent, depth, names));
    } else {
      invalidId(&error, parent);
    }
    g_variant_unref(names);
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    GVariantBuilder result;
    g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
    const gsize count = g_variant_n_children(ids);
    // No ids asks for every item.
    const gsize total = count == 0 ? menu.model_.entries.size() + 1 : count;
    for (gsize i = 0; i < total; ++i) {
      gint32 id = static_cast<gint32>(i);
      if (count != 0) g_variant_get_child(ids, i, "i", &id);
      // Unknown ids are left out of the answer instead of failing the whole call.
      if (menu.known(id)) g_variant_builder_add(&result, "(i@a{sv})", id, menu.properties(id, names));
    }
    reply = g_variant_new("(a(ia{sv}))", &result);
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const char* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    if (menu.known(id)) {
      // Sinking turns the floating result into a reference of our own, which the unref below can
      // release; the looked-up value has its own reference and outlives it.
      GVariant* props = g_variant_ref_sink(menu.properties(id, nullptr));
      GVariant* value = g_variant_lookup_value(props, property, nullptr);
      g_variant_unref(props);
      if (value != nullptr) {
        reply = g_variant_new("(v)", value);
        g_variant_unref(value);
      } else {
        g_set_error(&error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "item %d has no property %s", id, property);
      }
    } else {
      invalidId(&error, id);
    }
  } else if (name == "Event") {
    gint32 id = 0;
    const char* eventId = nullptr;
    // The two nulls skip the event's data and timestamp, which have no use here.
    g_variant_get(parameters, "(i&svu)", &id, &eventId, nullptr, nullptr);
    if (menu.event(id, eventId)) {
      reply = g_variant_new("()");
    } else {
      invalidId(&error, id);
    }
  } else if (name == "EventGroup") {
    GVariant* events = nullptr;
    g_variant_get(parameters, "(@a(isvu))", &events);
    GVariantBuilder idErrors;
    g_variant_builder_init(&idErrors, G_VARIANT_TYPE("ai"));
    const gsize count = g_variant_n_children(events);
    gsize failed = 0;
    for (gsize i = 0; i < count; ++i) {
      gint32 id = 0;
      const char* eventId = nullptr;
      g_variant_get_child(events, i, "(i&svu)", &id, &eventId, nullptr, nullptr);
      if (!menu.event(id, eventId)) {
        g_variant_builder_add(&idErrors, "i", id);
        ++failed;
      }
    }
    // Released only after the loop, because eventId points into this data.
    g_variant_unref(events);
    // Of three events, two with unknown ids give a reply listing those two; three unknown ids give
    // an error. An empty list gives an empty reply. On the error path the builder must be cleared
    // by hand, since no g_variant_new consumes it.
    if (count > 0 && failed == count) {
      g_variant_builder_clear(&idErrors);
      g_set_error(&error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item with any of the ids");
    } else {
      reply = g_variant_new("(ai)", &idErrors);
    }
  } else if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (menu.known(id)) {
      // The host need not fetch the layout again before opening the menu, as changes are announced
      // by signals when they happen.
      reply = g_variant_new("(b)", FALSE);
    } else {
      invalidId(&error, id);
    }
  } else if (name == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    GVariantBuilder idErrors;
    g_variant_builder_init(&idErrors, G_VARIANT_TYPE("ai"));
    for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      if (!menu.known(id)) g_variant_builder_add(&idErrors, "i", id);
    }
    g_variant_unref(ids);
    // The null is the empty list of menus that need an update. Unlike EventGroup, this replies
    // even when all the ids are unknown.
    reply = g_variant_new("(aiai)", nullptr, &idErrors);
  }

  if (reply != nullptr) {
    // Takes over the floating reply, whereas the error below stays ours and must be freed.
    g_dbus_method_invocation_return_value(invocation, reply);
  } else if (error != nullptr) {
    g_dbus_method_invocation_return_gerror(invocation, error);
    g_error_free(error);
  } else {
    // GDBus itself turns away methods absent from the XML, so this catches a method declared there
    // without a branch above.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }
}

// The answers are constants and need no object, so the last parameter goes unused. Returning null
// requires the error to be set, as GDBus sends it to the caller.
GVariant* DBusMenu::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                  GError** error, gpointer) {
  const std::string property = name;
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}
