#pragma once
#include "tray/menu_bar.hpp"

#include <memory>

// The desktop backends. Each returns nullptr when the desktop it speaks to is not there;
// openMenuBar() tries them in order.

// A StatusNotifierItem on the D-Bus session bus, when a StatusNotifierWatcher runs there
// (KDE Plasma, GNOME with the AppIndicator extension, XFCE, Cinnamon, MATE, LXQt, waybar).
std::unique_ptr<MenuBar> openStatusNotifierMenuBar();

// An XEmbed system-tray item, when an X display can be opened.
std::unique_ptr<MenuBar> openXEmbedMenuBar();
