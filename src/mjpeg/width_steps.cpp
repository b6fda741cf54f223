/*
 * Turns a viewer's width text into one of a few fixed widths, parsing digits by hand and rounding
 * up.
 */
#include "mjpeg/width_steps.hpp"

namespace {

// Must stay ascending: the search takes the first step that fits, so 500 gives 640.
constexpr int pictureWidths[] = {320, 480, 640, 960, 1280};

}  // namespace

int pictureWidthFor(std::optional<std::string_view> requestedWidth) {
  if (!requestedWidth || requestedWidth->empty()) return defaultPictureWidth;
  int wanted = 0;
  for (char c : *requestedWidth) {
    if (c < '0' || c > '9') return defaultPictureWidth;
    wanted = wanted * 10 + (c - '0');
    // However many digits follow, it stays above the largest width.
    if (wanted > defaultPictureWidth) return defaultPictureWidth;
  }
  if (wanted == 0) return defaultPictureWidth;
  for (int width : pictureWidths)
    if (width >= wanted) return width;
  return defaultPictureWidth;
}
