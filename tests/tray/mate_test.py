#!/usr/bin/python3
"""The menu-bar item in MATE's panel on Xvfb (mate-panel and its notification-area applet, which
hosts StatusNotifierItems and X11 tray icons alike): the item shows its icon in the top panel, a
left click opens its menu, Quit, the menu's last entry, ends the program with status 0; the
program started before the panel moves from the X11 tray to the panel's watcher once that comes,
and shows once.

Environment: PELLUCAM_BIN, the program to test. Port 7788 is fixed: run it in a network namespace
of its own. Screenshots land in build/test-artifacts.
"""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from service import Service, port_open, wait_for  # noqa: E402
from pictures import icon_centre  # noqa: E402
from x_desktop import XSession, wait  # noqa: E402
from opener import StandInOpener  # noqa: E402

ARTIFACTS = os.environ.get("PELLUCAM_ARTIFACTS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "test-artifacts")


class MateTest(unittest.TestCase):
    def setUp(self):
        wait_for("port 7788 to be free", lambda: not port_open(), timeout=15)
        self.desktop = XSession()
        self.addCleanup(self.desktop.close)

    def tray(self):
        """(x, y, width, height) of the top panel's notification area once it shows something."""
        for line in self.desktop.run("xwininfo", "-root", "-tree").splitlines():
            found = re.search(r'"notification-area-applet": \(.*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)', line)
            if found:
                width, height, x, y = (int(v) for v in found.groups())
                if width > 10 and y == 0:
                    return x, y, width, height
        return None

    def settled_tray(self):
        """The notification area once it has kept its place and size for half a second."""
        first = self.tray()
        time.sleep(0.5)
        return first if first is not None and self.tray() == first else None

    def x_item_shown(self):
        """True while the program's XEmbed item is on screen."""
        d = self.desktop
        return any("IsViewable" in d.run("xwininfo", "-id", window)
                   for window in d.run("xdotool", "search", "--name", "^Pellucam$").split())

    def start_program(self):
        self.opener = StandInOpener()
        self.addCleanup(self.opener.close)
        service = Service(env=self.opener.env(self.desktop.env))
        self.addCleanup(service.stop)
        wait_for("the choice in the log", lambda: "menu bar: " in service.stderr())
        return service

    def menu_and_quit(self, service, name):
        d = self.desktop
        x, y, w, h = wait("the item in the panel, settled", self.settled_tray, timeout=30)
        picture = os.path.join(ARTIFACTS, f"mate-{name}-item.png")
        icon = wait("the item's icon in the notification area",
                    lambda: icon_centre(d.screenshot(picture), x, y, w, h), timeout=15)
        before = {w[0] for w in d.windows()}
        d.click(*icon, button=1)
        menu = wait("a menu to open on a left click",
                    lambda: next((w for w in d.windows() if w[0] not in before and w[4] > 40), None), timeout=15)
        d.screenshot(os.path.join(ARTIFACTS, f"mate-{name}-menu.png"))
        _, mx, my, mw, mh = menu
        # At the pointer, as a context menu: MATE gives the item no position of its own.
        self.assertLess(max(abs(mx - icon[0]), abs(my - icon[1])), 4, f"the menu {menu} opens at the click {icon}")
        self.assertIsNone(service.process.poll())
        self.assertEqual(self.opener.opened(), [], "MATE's left click opens the menu, not the viewer")
        # Quit is the last entry, at the menu's bottom edge.
        d.click(mx + mw // 2, my + mh - 14)
        self.assertEqual(service.process.wait(timeout=10), 0, service.stderr())
        wait("the item to leave the panel", lambda: self.tray() is None, timeout=15)

    def test_cold_start_item_left_click_menu_and_quit(self):
        d = self.desktop
        d.start("mate-panel")
        wait("the panel's watcher", d.watcher_runs, timeout=60)
        service = self.start_program()
        self.assertIn("menu bar: StatusNotifierItem", service.stderr())
        self.menu_and_quit(service, "cold")

    def test_program_before_the_panel(self):
        d = self.desktop
        service = self.start_program()
        self.assertIn("menu bar: XEmbed system tray", service.stderr())
        d.start("mate-panel")
        wait("the move to the panel's watcher", lambda: "menu bar: StatusNotifierItem" in service.stderr(), timeout=60)
        wait("the X11 item to go", lambda: not self.x_item_shown(), timeout=15)
        self.menu_and_quit(service, "late")
        choices = [line.split("menu bar: ", 1)[1] for line in service.stderr().splitlines() if "menu bar: " in line]
        self.assertEqual(choices, ["XEmbed system tray", "StatusNotifierItem"], "one line per change")


if __name__ == "__main__":
    unittest.main(verbosity=2)
