#!/usr/bin/python3
"""The StatusNotifierItem in a real X11 panel: XFCE's panel (its status tray hosts
StatusNotifierItems and XEmbed icons alike) on Xvfb with its default layout. With both an X
display and a watcher, the program must choose the StatusNotifierItem. The panel draws the icon,
opens the menu on a click; chosen there with the keyboard, the menu's first item opens the viewer
(a stand-in xdg-open first on the program's PATH records it) and Quit ends the program.

Environment: PELLUCAM_BIN, the program to test; PELLUCAM_ARTIFACTS, where screenshots go.
Port 7788 is fixed: run these tests alone or in a network namespace of their own.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

# A session of our own: private session bus, and private home, configuration and runtime folders
# (the panel's settings daemon is started by the bus and writes its settings there).
if os.environ.get("PELLUCAM_XFCE_TEST_SESSION") != "1":
    home = tempfile.mkdtemp(prefix="pellucam-xfce-")
    os.environ.update(PELLUCAM_XFCE_TEST_SESSION="1", HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                      XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_DATA_HOME=os.path.join(home, "data"),
                      XDG_RUNTIME_DIR=home)
    status = subprocess.call(["dbus-run-session", "--", sys.executable] + sys.argv)
    shutil.rmtree(home, ignore_errors=True)
    sys.exit(status)

for name in ("DISPLAY", "WAYLAND_DISPLAY"):
    os.environ.pop(name, None)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import service  # noqa: E402
from service import port_open, program_path  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from opener import VIEWER_URL, StandInOpener  # noqa: E402

BIN = program_path()
ARTIFACTS = os.environ.get("PELLUCAM_ARTIFACTS") or os.path.join(os.path.dirname(BIN), "test-artifacts")
WIDTH, HEIGHT = 800, 300


def wait_for(what, probe, timeout=20.0):
    # The panel and its plugins take their time on a loaded machine.
    return service.wait_for(what, probe, timeout, interval=0.2)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def pixels(png, x, y, width, height):
    """(x, y, r, g, b) of every pixel of a region of the picture, through ImageMagick."""
    text = subprocess.run(["convert", png, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-depth", "8", "txt:-"],
                          capture_output=True, text=True, check=True, timeout=30).stdout
    return [tuple(int(v) for v in m.groups())
            for m in re.finditer(r"^(\d+),(\d+): \((\d+),(\d+),(\d+)", text, re.M)]


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def watcher_runs():
    answer = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                             "-m", "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher"],
                            capture_output=True, text=True, timeout=10).stdout
    return "true" in answer


class XfcePanelTest(unittest.TestCase):
    def setUp(self):
        wait_for("port 7788 to be free", lambda: not port_open(), timeout=15)
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{WIDTH}x{HEIGHT}x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=[write_end],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        self.addCleanup(stop, self.xvfb)
        self.assertTrue(number, "Xvfb started")
        self.env = dict(os.environ, DISPLAY=":" + number)
        self.panel = subprocess.Popen(["xfce4-panel"], env=self.env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.addCleanup(stop, self.panel)
        # The panel's status tray runs the StatusNotifierWatcher once its plugins are loaded.
        wait_for("the panel's StatusNotifierWatcher", watcher_runs)

    def screenshot(self, name):
        path = os.path.join(ARTIFACTS, name)
        os.makedirs(ARTIFACTS, exist_ok=True)
        subprocess.run(["import", "-window", "root", path], env=self.env, capture_output=True, timeout=30)
        return path

    def run_x(self, *args):
        subprocess.run(args, env=self.env, capture_output=True, timeout=10)

    def open_menu(self):
        """Geometry of the pop-up menu shown now, or None."""
        tree = subprocess.run(["xwininfo", "-root", "-children"], env=self.env, capture_output=True, text=True,
                              timeout=10).stdout
        for window in re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.M):
            kind = subprocess.run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"], env=self.env,
                                  capture_output=True, text=True, timeout=10).stdout
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" not in kind:
                continue
            info = subprocess.run(["xwininfo", "-id", window], env=self.env, capture_output=True, text=True,
                                  timeout=10).stdout
            fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
            if fields.get("Map State") == "IsViewable":
                return {"x": int(fields["Absolute upper-left X"]), "y": int(fields["Absolute upper-left Y"]),
                        "height": int(fields["Height"])}
        return None

    def icon_position(self):
        """Where the panel draws the item's icon (its red dot), or None while it does not."""
        path = self.screenshot("tray-xfce-panel.png")
        try:
            red = [(x, y) for x, y, r, g, b in pixels(path, 0, 0, WIDTH, 40) if r > 180 and g < 100 and b < 100]
        except subprocess.CalledProcessError:
            return None
        if len(red) < 4:
            return None
        return sum(x for x, _ in red) // len(red), sum(y for _, y in red) // len(red)

    def test_panel_shows_the_item_and_its_menu_and_quit_ends_the_program(self):
        # Run from the build tree, where the icon lies beside the program.
        log_path = os.path.join(os.environ["HOME"], "program.log")
        opener = StandInOpener()
        self.addCleanup(opener.close)
        with open(log_path, "wb") as log:
            program = subprocess.Popen([BIN], cwd=os.environ["HOME"], env=opener.env(self.env),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        self.addCleanup(stop, program)
        wait_for("the choice in the log", lambda: "menu bar: " in read(log_path))
        self.assertIn("menu bar: StatusNotifierItem", read(log_path), "preferred over the X11 tray")

        x, y = wait_for("the panel to draw the item's icon", self.icon_position, timeout=30)
        self.run_x("xdotool", "mousemove", str(x), str(y), "click", "1")
        menu = wait_for("the panel to open the item's menu", self.open_menu)
        self.screenshot("tray-xfce-menu.png")
        # Below the icon, with room for three items and a separator; the menu's texts and the greyed
        # port item are in the screenshot (the panel's menus are not in the accessibility tree).
        self.assertGreater(menu["y"], y)
        self.assertLess(menu["x"], x)
        self.assertGreater(menu["height"], 60)

        # The keyboard's first stop in the menu is its first item, the viewer's.
        self.run_x("xdotool", "key", "Down", "Return")
        wait_for("the viewer opened from the panel's menu", lambda: opener.opened() == [VIEWER_URL])
        wait_for("the menu to close", lambda: self.open_menu() is None)
        self.assertIsNone(program.poll())

        # The next stop is Quit, as long as the panel shows the port item greyed.
        self.run_x("xdotool", "mousemove", str(x), str(y), "click", "1")
        wait_for("the panel to open the item's menu again", self.open_menu)
        self.run_x("xdotool", "key", "Down", "Down", "Return")
        try:
            status = program.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.fail("choosing Quit in the panel's menu did not end the program")
        self.assertEqual(status, 0, read(log_path))


if __name__ == "__main__":
    unittest.main(verbosity=2)
