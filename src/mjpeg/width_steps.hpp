// The widths pictures are encoded at: a few steps, so that viewers of one camera share transcoders.
#pragma once
#include <optional>
#include <string_view>

// The width pictures are encoded at when the viewer names none.
constexpr int defaultPictureWidth = 1280;

// The encoded width for a viewer's `w` (device pixels it shows the picture at): the smallest of
// 320, 480, 640, 960 and 1280 that is at least `w`. Anything but a positive whole number in ASCII
// digits, or a number above 1280, gives the default width.
int pictureWidthFor(std::optional<std::string_view> requestedWidth);
