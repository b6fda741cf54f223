#!/usr/bin/python3
"""The StatusNotifierItem as a real host draws it: waybar in a headless sway session (Wayland, no
X display), run as an ordinary user, as sway requires. The bar is photographed and the item's
icon looked for in it; Quit is then chosen through the item's menu.

Environment: PELLUCAM_BIN, the program to test; PELLUCAM_ARTIFACTS, where the screenshot goes.
Port 7788 is fixed: run these tests alone or in a network namespace of their own.
"""

import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from service import program_path  # noqa: E402

BIN = program_path()
HERE = os.path.dirname(os.path.abspath(__file__))
ARTIFACTS = os.environ.get("PELLUCAM_ARTIFACTS") or os.path.join(os.path.dirname(BIN), "test-artifacts")
USER = "nobody"
WIDTH, BAR = 640, 32
SWAY_CONFIG = f"""output HEADLESS-1 resolution {WIDTH}x200 background #336699 solid_color
bar {{
  swaybar_command waybar
}}
"""
WAYBAR_CONFIG = f"""{{ "position": "top", "height": {BAR}, "modules-right": ["tray"],
  "tray": {{ "icon-size": 22, "spacing": 8 }} }}
"""
# A plain grey bar: nothing of it has the icon's colours.
WAYBAR_STYLE = "* { background: #303030; color: #ffffff; border: none; }\n"


def pixels(png, x, y, width, height):
    """The (r, g, b) values of a region of the picture, through ImageMagick."""
    text = subprocess.run(["convert", png, "-crop", f"{width}x{height}+{x}+{y}", "-depth", "8", "txt:-"],
                          capture_output=True, text=True, check=True, timeout=30).stdout
    return [tuple(int(v) for v in m.groups()) for m in re.finditer(r"^\d+,\d+: \((\d+),(\d+),(\d+)", text, re.M)]


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return f.read()


@unittest.skipUnless(os.geteuid() == 0, "starts the session as another user")
class WaybarTest(unittest.TestCase):
    def test_waybar_draws_the_item_with_its_icon_and_quit_ends_it(self):
        session = tempfile.mkdtemp(prefix="pellucam-waybar-")
        self.addCleanup(shutil.rmtree, session, ignore_errors=True)
        os.chmod(session, 0o700)
        shutil.copy2(BIN, os.path.join(session, "pellucam"))
        # As from the build tree: the icon folder beside the program.
        shutil.copytree(os.path.join(os.path.dirname(BIN), "icons"), os.path.join(session, "icons"))
        os.makedirs(os.path.join(session, "config", "waybar"))
        with open(os.path.join(session, "sway.conf"), "w") as f:
            f.write(SWAY_CONFIG)
        with open(os.path.join(session, "config", "waybar", "config"), "w") as f:
            f.write(WAYBAR_CONFIG)
        with open(os.path.join(session, "config", "waybar", "style.css"), "w") as f:
            f.write(WAYBAR_STYLE)
        user = pwd.getpwnam(USER)
        for root, dirs, files in os.walk(session):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, user.pw_uid, user.pw_gid)

        result = subprocess.run(["runuser", "-u", USER, "--", "env", f"T={session}", "dbus-run-session", "--",
                                 os.path.join(HERE, "waybar_session.sh")],
                                capture_output=True, text=True, timeout=120)
        shot = os.path.join(session, "bar.png")
        if os.path.exists(shot):
            os.makedirs(ARTIFACTS, exist_ok=True)
            shutil.copy(shot, os.path.join(ARTIFACTS, "tray-waybar.png"))
        log = "\n".join(read(os.path.join(session, n)) for n in ("program.log", "sway.log"))
        self.assertIn("status=0", result.stdout, result.stdout + result.stderr + log)
        self.assertIn("menu bar: StatusNotifierItem", log)

        # The tray sits at the bar's right end; the icon is a blue lens with a red dot.
        tray = pixels(shot, WIDTH - 64, 0, 64, BAR)
        red = [p for p in tray if p[0] > 180 and p[1] < 100 and p[2] < 100]
        blue = [p for p in tray if p[2] > 170 and p[0] < 90 and p[1] > 80]
        self.assertGreaterEqual(len(red), 4, "the icon's red dot is drawn")
        self.assertGreaterEqual(len(blue), 20, "the icon's lens is drawn")


if __name__ == "__main__":
    unittest.main(verbosity=2)
