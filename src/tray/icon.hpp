#pragma once
#include "tray/icon_png.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

// The application icon's name in an icon theme (hicolor's apps folder).
inline constexpr const char* kIconName = "pellucam";

// The icon at one of the built-in sizes (kIconPngs), read from the copy built into the program, so
// that a program without installed icons still shows it; nullptr for another size. The caller owns
// the result.
inline GdkPixbuf* iconPixbuf(int size) {
  for (const IconPng& png : kIconPngs) {
    if (png.size != size) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    GdkPixbuf* image = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data, png.length, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
      image = gdk_pixbuf_loader_get_pixbuf(loader);
      if (image != nullptr) g_object_ref(image);
    }
    g_object_unref(loader);
    return image;
  }
  return nullptr;
}

// The icon at any size: the built-in size that fits best, scaled where it does not match.
inline GdkPixbuf* iconPixbufScaled(int size) {
  int best = 0;
  for (const IconPng& png : kIconPngs) {
    if (best == 0 || (png.size >= size && (best < size || png.size < best)) || (best < size && png.size > best)) {
      best = png.size;
    }
  }
  GdkPixbuf* image = iconPixbuf(best);
  if (image == nullptr || best == size) return image;
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, size, size, GDK_INTERP_HYPER);
  g_object_unref(image);
  return scaled;
}
