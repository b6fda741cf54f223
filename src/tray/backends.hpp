#pragma once
#include "tray/menu_model.hpp"

#include <gio/gio.h>

#include <memory>

// The bus name under which a desktop's host lists StatusNotifierItems.
inline constexpr const char* kStatusNotifierWatcherName = "org.kde.StatusNotifierWatcher";

// The desktop backends, made on the loop's thread by the menu bar that follows the desktop
// (menu_bar.cpp). Each shows the model it is given until it is destroyed.

// A StatusNotifierItem on the D-Bus session bus. It registers with every StatusNotifierWatcher
// that appears there (KDE Plasma, GNOME with the AppIndicator extension, XFCE, Cinnamon, MATE,
// LXQt, waybar) for as long as it lives. With `gtkMenus` (GTK set up on an X display) it opens a
// menu of its own for hosts that leave that to the item.
std::unique_ptr<TrayView> makeStatusNotifierView(GDBusConnection* bus, MenuModel& model, bool gtkMenus);

// An XEmbed system-tray item; GTK must have been set up on an X display. It docks with the tray
// host of the screen, or with the next one that starts.
std::unique_ptr<TrayView> makeXEmbedView(MenuModel& model);

// True when GTK could be set up on an X display: the XEmbed item can be shown there.
bool openXDisplay();

// True when some program hosts the X11 system tray of the default screen right now.
bool xTrayRuns();

// True when a StatusNotifierWatcher owns its name on the bus right now.
bool statusNotifierWatcherRuns(GDBusConnection* bus);

// The session bus, if this session has one.
GDBusConnection* sessionBus();
