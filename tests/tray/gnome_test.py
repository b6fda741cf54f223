#!/usr/bin/python3
"""The menu-bar item in GNOME Shell 43 with the AppIndicator extension, as Ubuntu ships it, run
headless: the item shows with its icon, a left click opens its menu, Quit ends the program; the
program started before the shell gets its item once the shell comes; the item comes back when the
extension is turned off and on again, as on every screen lock.

Environment: PELLUCAM_BIN, the program to test. Port 7788 is fixed: run it in a network namespace
of its own. Screenshots land in build/test-artifacts.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import gnome_session  # noqa: E402

gnome_session.enter_mount_namespace()

import unittest  # noqa: E402

from gnome_session import APPINDICATOR, GnomeShell, wait  # noqa: E402
from opener import StandInOpener  # noqa: E402
from pictures import icon_drawn  # noqa: E402
from service import Service, port_open, wait_for  # noqa: E402

ARTIFACTS = os.environ.get("PELLUCAM_ARTIFACTS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "test-artifacts")


class GnomeTest(unittest.TestCase):
    def setUp(self):
        wait_for("port 7788 to be free", lambda: not port_open(), timeout=15)
        self.shell = GnomeShell()
        self.addCleanup(self.shell.close)

    def start_program(self):
        # GNOME's extension calls Activate on a double click: no real browser may start here.
        opener = StandInOpener()
        self.addCleanup(opener.close)
        service = Service(env=opener.env(self.shell.env))
        self.addCleanup(service.stop)
        return service

    def shown_with_icon(self, name):
        """Our button once the top bar draws it with its icon; the screenshot is kept as `name`."""
        item = self.shell.item()
        if item is None:
            return None
        picture = self.shell.screenshot(os.path.join(ARTIFACTS, name))
        return item if icon_drawn(picture, int(item["x"]), int(item["y"]), int(item["w"]), int(item["h"])) else None

    def open_menu_and_quit(self, service, item, name):
        """A left click opens the menu: the viewer's item, the port greyed, a separator, Quit;
        choosing Quit ends it."""
        shell = self.shell
        shell.click_item(item, button=1)
        menu = wait("the menu to open on a left click",
                    lambda: (i := shell.item()) and i["menuOpen"] and len(i["entries"]) == 4 and i)
        shell.screenshot(os.path.join(ARTIFACTS, f"gnome-{name}-menu.png"))
        open_item, port, separator, quit_item = menu["entries"]
        self.assertEqual((open_item["label"], open_item["sensitive"]), ("뷰어 열기", True))
        self.assertEqual((port["label"], port["sensitive"]), ("Port: 7788", False))
        self.assertTrue(separator["separator"])
        self.assertEqual((quit_item["label"], quit_item["sensitive"]), ("Quit", True))
        shell.click(quit_item["x"] + quit_item["w"] / 2, quit_item["y"] + quit_item["h"] / 2)
        self.assertEqual(service.process.wait(timeout=10), 0, service.stderr())
        wait("the item to leave the top bar", lambda: shell.item() is None, timeout=10)

    def test_cold_start_item_icon_left_click_menu_and_quit(self):
        shell = self.shell
        shell.start()
        wait("the extension's watcher", shell.watcher_runs)
        service = self.start_program()
        item = wait("the item with its icon in the top bar", lambda: self.shown_with_icon("gnome-item.png"))
        self.assertIn("menu bar: StatusNotifierItem", service.stderr())
        self.assertNotIn("Argument two may not be null", shell.shell_log())
        self.open_menu_and_quit(service, item, "cold")

    def test_program_before_the_shell_and_extension_off_and_on(self):
        shell = self.shell
        service = self.start_program()
        wait_for("the choice in the log", lambda: "menu bar: " in service.stderr())
        self.assertIn("menu bar: none, running headless", service.stderr())
        shell.start()
        wait("the item once the shell comes", lambda: self.shown_with_icon("gnome-late-item.png"))
        self.assertIn("menu bar: StatusNotifierItem", service.stderr())
        # A screen lock turns the extension off, the unlock on again.
        shell.set_extension(APPINDICATOR, False)
        wait("the watcher to go", lambda: not shell.watcher_runs())
        shell.set_extension(APPINDICATOR, True)
        item = wait("the item back after the extension's return",
                    lambda: self.shown_with_icon("gnome-reenabled-item.png"))
        self.open_menu_and_quit(service, item, "late")


if __name__ == "__main__":
    unittest.main(verbosity=2)
