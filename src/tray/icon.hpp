#pragma once
#include "tray/icon_png.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

// The application icon's name in an icon theme (hicolor's apps folder).
inline constexpr const char* kIconName = "pellucam";

// One of the built-in icons (kIconPngs) decoded, so that a program without installed icons still
// shows it; nullptr when it cannot be decoded. The caller owns the result.
inline GdkPixbuf* iconPixbuf(const IconPng& png) {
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

// The icon at any size: the smallest built-in size that covers it, else the largest, scaled where
// it does not match.
inline GdkPixbuf* iconPixbufScaled(int size) {
  const IconPng* covering = nullptr;
  const IconPng* largest = nullptr;
  for (const IconPng& png : kIconPngs) {
    if (png.size >= size && (covering == nullptr || png.size < covering->size)) covering = &png;
    if (largest == nullptr || png.size > largest->size) largest = &png;
  }
  const IconPng& best = covering != nullptr ? *covering : *largest;
  GdkPixbuf* image = iconPixbuf(best);
  if (image == nullptr || best.size == size) return image;
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, size, size, GDK_INTERP_HYPER);
  g_object_unref(image);
  return scaled;
}
