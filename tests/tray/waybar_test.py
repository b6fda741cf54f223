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
from service import program_path, wait_until  # noqa: E402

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

        session_run = subprocess.Popen(
            ["runuser", "-u", USER, "--", "env", f"T={session}", "dbus-run-session", "--",
             os.path.join(HERE, "waybar_session.sh")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: session_run.poll() is None and (session_run.kill(), session_run.wait()))
        shot = os.path.join(session, "bar.png")
        drawn = wait_until(lambda: os.path.exists(shot) and icon_drawn(shot), 40, interval=0.5)
        # Tell the session to go on and choose Quit.
        open(os.path.join(session, "seen"), "w").close()
        output, _ = session_run.communicate(timeout=60)
        if os.path.exists(shot):
            os.makedirs(ARTIFACTS, exist_ok=True)
            shutil.copy(shot, os.path.join(ARTIFACTS, "tray-waybar.png"))
        log = "\n".join(read(os.path.join(session, n)) for n in ("program.log", "sway.log"))
        self.assertIn("menu bar: StatusNotifierItem", log, output + log)
        self.assertTrue(drawn, "waybar draws the item's icon (a blue lens with a red dot) in its tray")
        self.assertIn("status=0", output, "Quit through the item's menu ends the program with status 0")


def icon_drawn(png):
    """True when the tray at the bar's right end shows the icon: a blue lens with a red dot."""
    try:
        tray = pixels(png, WIDTH - 64, 0, 64, BAR)
    except subprocess.CalledProcessError:
        return False  # a picture being written
    red = [p for p in tray if p[0] > 180 and p[1] < 100 and p[2] < 100]
    blue = [p for p in tray if p[2] > 170 and p[0] < 90 and p[1] > 80]
    return len(red) >= 4 and len(blue) >= 20

if __name__ == "__main__":
    unittest.main(verbosity=2)
