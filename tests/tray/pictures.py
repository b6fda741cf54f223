"""Reading the tray item back from screenshots of the desktop tests."""

import re
import subprocess


def pixels(png, x, y, width, height):
    """(x, y, r, g, b) of every pixel of a region of the picture, through ImageMagick."""
    text = subprocess.run(["convert", png, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-depth", "8", "txt:-"],
                          capture_output=True, text=True, check=True, timeout=30).stdout
    return [tuple(int(v) for v in m.groups())
            for m in re.finditer(r"^(\d+),(\d+): \((\d+),(\d+),(\d+)", text, re.M)]


def icon_drawn(png, x, y, width, height, least=4):
    """True when the region shows the icon: a blue lens beside a red dot. `least` is the number of
    red pixels asked for; the blue ones must be several times as many."""
    try:
        region = pixels(png, x, y, width, height)
    except subprocess.CalledProcessError:
        return False  # a picture being written
    red = [p for p in region if p[2] > 180 and p[3] < 100 and p[4] < 100]
    blue = [p for p in region if p[4] > 170 and p[2] < 90 and p[3] > 80]
    return len(red) >= least and len(blue) >= 4 * least


def icon_centre(png, x, y, width, height, least=4):
    """Where the icon is drawn in the region (the middle of its blue lens), or None."""
    try:
        region = pixels(png, x, y, width, height)
    except subprocess.CalledProcessError:
        return None
    red = [p for p in region if p[2] > 180 and p[3] < 100 and p[4] < 100]
    blue = [p for p in region if p[4] > 170 and p[2] < 90 and p[3] > 80]
    if len(red) < least or len(blue) < 4 * least:
        return None
    return (x + sum(p[0] for p in blue) // len(blue), y + sum(p[1] for p in blue) // len(blue))
