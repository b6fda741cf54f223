#!/usr/bin/python3
"""The menu-bar item in KDE Plasma 5.27 on Xvfb (startplasma-x11, Breeze's light panel at the
bottom): the item shows with its icon in the system tray, a left click opens the viewer (a
stand-in xdg-open first on the program's PATH records it), a right click opens its menu, and Quit,
the menu's last entry, ends the program with status 0. An XEmbed item shows its icon there too.
A program started before Plasma moves to Plasma's watcher once that comes.

Plasma's watcher (kded) comes within seconds, its panel about half a minute later; the program
is started as soon as the watcher runs, as a session's autostart does.

Environment: PELLUCAM_BIN, the program to test. Port 7788 is fixed: run it in a network namespace
of its own. Screenshots land in build/test-artifacts.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pictures import icon_centre  # noqa: E402
from service import Service, port_open, wait_for  # noqa: E402
from x_desktop import XSession, wait  # noqa: E402
from opener import VIEWER_URL, StandInOpener  # noqa: E402

ARTIFACTS = os.environ.get("PELLUCAM_ARTIFACTS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "test-artifacts")
PANEL = 48  # Breeze's bottom panel, with room to spare


class KdeTest(unittest.TestCase):
    def setUp(self):
        wait_for("port 7788 to be free", lambda: not port_open(), timeout=15)
        self.desktop = XSession()
        self.addCleanup(self.desktop.close)
        self.opener = StandInOpener()
        self.addCleanup(self.opener.close)
        # Plasma calls Activate on a left click: no real browser may start here.
        self.desktop.env = self.opener.env(self.desktop.env)

    def tray_icon(self, name):
        """Where the panel's right half draws the item's icon, else None."""
        d = self.desktop
        picture = d.screenshot(os.path.join(ARTIFACTS, name))
        return icon_centre(picture, d.width // 2, d.height - PANEL, d.width // 2, PANEL)

    def menu_and_quit(self, service):
        """Finds the item's icon in the panel, opens the viewer with a left click, then the menu with a
        right click, and quits from it."""
        d = self.desktop
        x, y = wait("the item's icon in the panel", lambda: self.tray_icon("kde-item.png"), timeout=90, interval=1)
        before = {w[0] for w in d.windows()}
        d.click(x, y, button=1)
        wait("the viewer opened by a left click", lambda: self.opener.opened() == [VIEWER_URL], timeout=15)
        self.opener.forget()
        d.click(x, y, button=3)
        menu = wait("a menu to open on a right click",
                    lambda: next((w for w in d.windows() if w[0] not in before and w[4] > 40), None), timeout=15)
        d.screenshot(os.path.join(ARTIFACTS, "kde-menu.png"))
        _, mx, my, mw, mh = menu
        self.assertLess(my + mh, d.height, "the menu opens above the panel")
        self.assertIsNone(service.process.poll())
        # Quit is the last entry, at the menu's bottom edge.
        d.click(mx + mw // 2, my + mh - 14)
        self.assertEqual(service.process.wait(timeout=10), 0, service.stderr())
        wait("the icon to leave the panel", lambda: self.tray_icon("kde-after-quit.png") is None, timeout=15)

    def test_cold_start_item_icon_left_click_menu_and_quit(self):
        d = self.desktop
        d.start("startplasma-x11")
        wait("Plasma's watcher", d.watcher_runs, timeout=60)
        service = Service(env=d.env)
        self.addCleanup(service.stop)
        wait_for("the choice in the log", lambda: "menu bar: " in service.stderr())
        self.assertIn("menu bar: StatusNotifierItem", service.stderr())
        self.menu_and_quit(service)

        # A program that reaches no session bus docks an XEmbed item, which Plasma shows through its
        # XEmbed proxy as a picture of the item's window: the whole icon, no clipped text.
        env = dict(d.env, XDG_RUNTIME_DIR=os.path.join(d.folder, "none"))
        del env["DBUS_SESSION_BUS_ADDRESS"]
        xembed = Service(env=env)
        self.addCleanup(xembed.stop)
        wait_for("the choice in the log", lambda: "menu bar: " in xembed.stderr())
        self.assertIn("menu bar: XEmbed system tray", xembed.stderr())
        wait("the XEmbed item's icon in the panel", lambda: self.tray_icon("kde-xembed-item.png"), timeout=30,
             interval=1)

    def test_program_before_plasma(self):
        """As from a session that starts programs before the panel: no tray at first, then Plasma's."""
        d = self.desktop
        service = Service(env=d.env)
        self.addCleanup(service.stop)
        wait_for("the choice in the log", lambda: "menu bar: " in service.stderr())
        d.start("startplasma-x11")
        wait_for("the move to Plasma's watcher", lambda: "menu bar: StatusNotifierItem" in service.stderr(), timeout=90)
        self.menu_and_quit(service)


if __name__ == "__main__":
    unittest.main(verbosity=2)
