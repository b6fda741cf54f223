#!/usr/bin/python3
"""The menu-bar item as a StatusNotifierItem, on a private session bus with a real watcher
(status-notifier-watcher) and no display at all, as on a Wayland desktop.

The item's properties and its menu are read back over D-Bus (GIO), and the menu once more through
libdbusmenu's own dumper; its items are chosen with the dbusmenu Event a host sends for a click,
and a left click with the item's Activate, as Plasma sends it. A stand-in xdg-open first on the
program's PATH records the viewer it is asked to open.

Environment: PELLUCAM_BIN, the program to test. Port 7788 is fixed: run these tests alone or in a
network namespace of their own.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

# A session bus of our own, with nothing on it but what the tests start.
if os.environ.get("PELLUCAM_SNI_TEST_BUS") != "1":
    os.environ["PELLUCAM_SNI_TEST_BUS"] = "1"
    os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)

import gi  # noqa: E402

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

for name in ("DISPLAY", "WAYLAND_DISPLAY"):
    os.environ.pop(name, None)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from service import Service, health_answers, port_open, program_path, wait_for  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from opener import VIEWER_URL, StandInOpener  # noqa: E402

BIN = program_path()
PORT = 7788
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_PATH = "/StatusNotifierItem"
MENU_PATH = "/StatusNotifierItem/menu"
DUMPER = "/usr/libexec/dbusmenu-dumper"
BUS = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(name, path, interface, method, args=None, timeout_ms=5000):
    reply = BUS.call_sync(name, path, interface, method, args, None, Gio.DBusCallFlags.NONE, timeout_ms, None)
    return reply.unpack()


def bus_call(method, *args):
    signature = "(" + "s" * len(args) + ")"
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                GLib.Variant(signature, args) if args else None)[0]


def owner(name):
    return bus_call("GetNameOwner", name) if bus_call("NameHasOwner", name) else None


class Watcher:
    """A running status-notifier-watcher that owns the watcher's name."""

    def __init__(self):
        self.process = subprocess.Popen(["status-notifier-watcher"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_for("the watcher's name", lambda: owner(WATCHER))

    def items(self):
        try:
            return call(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")))[0]
        except GLib.Error:
            return []

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)
        wait_for("the watcher's name to go", lambda: owner(WATCHER) is None)


def unique_name_of(pid):
    """The bus name of the program's connection, or None while it has none."""
    for name in bus_call("ListNames"):
        if name.startswith(":"):
            try:
                if bus_call("GetConnectionUnixProcessID", name) == pid:
                    return name
            except GLib.Error:
                pass
    return None


class Item:
    """The program's item as a host sees it: the object of its connection's unique name."""

    def __init__(self, pid):
        self.name = wait_for("the program on the bus", lambda: unique_name_of(pid))

    def registered_with(self, watcher):
        # Watchers write an item as its bus name, with or without the object path.
        return any(entry.split("/", 1)[0] == self.name for entry in watcher.items())

    def properties(self):
        return call(self.name, ITEM_PATH, "org.freedesktop.DBus.Properties", "GetAll",
                    GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)))[0]

    def menu(self, method, signature, *args):
        return call(self.name, MENU_PATH, "com.canonical.dbusmenu", method, GLib.Variant(signature, args))

    def entries(self):
        """(id, properties) of each entry under the menu's root."""
        _, (root, root_props, children) = self.menu("GetLayout", "(iias)", 0, -1, [])
        return root_props, [(child[0], child[1]) for child in children]

    def click(self, item_id):
        return self.menu("Event", "(isvu)", item_id, "clicked", GLib.Variant("i", 0), 0)

    def entry(self, label):
        """The id of the menu entry with this label."""
        return next(i for i, props in self.entries()[1] if props.get("label") == label)

    def activate(self):
        return call(self.name, ITEM_PATH, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)))


class StatusNotifierTest(unittest.TestCase):
    def setUp(self):
        wait_for("port 7788 to be free", lambda: not port_open(), timeout=15)
        self.watcher = Watcher()
        self.addCleanup(lambda: self.watcher.stop())
        self.opener = StandInOpener()
        self.addCleanup(self.opener.close)

    def start_program(self, env=None):
        service = Service(env=env or self.opener.env())
        self.addCleanup(service.stop)
        item = Item(service.process.pid)
        wait_for("the item to register with the watcher", lambda: item.registered_with(self.watcher))
        return service, item

    def test_item_menu_and_quit_while_a_stream_is_open(self):
        service, item = self.start_program()
        program = service.process
        self.assertIn("menu bar: StatusNotifierItem", service.stderr())

        # The program sets its title, then its tooltip, each in a call of its own.
        props = wait_for("the title and tooltip", lambda: (p := item.properties())["Title"] and p["ToolTip"][2] and p)
        self.assertEqual(props["Title"], "Pellucam")
        self.assertEqual(props["Id"], "Pellucam")
        self.assertEqual(props["Category"], "ApplicationStatus")
        self.assertEqual(props["Status"], "Active")
        # The test's copy of the program has no icons beside it: its pixels stand in (see below).
        self.assertTrue(props["IconPixmap"])
        self.assertEqual(props["ToolTip"][2], "Pellucam running - localhost:7788")
        self.assertTrue(props["ItemIsMenu"])
        self.assertEqual(props["Menu"], MENU_PATH)
        self.assertEqual((props["XAyatanaLabel"], props["XAyatanaLabelGuide"]), ("Pellucam", "Pellucam"))
        version = call(item.name, MENU_PATH, "org.freedesktop.DBus.Properties", "Get",
                       GLib.Variant("(ss)", ("com.canonical.dbusmenu", "Version")))[0]
        self.assertEqual(version, 3)

        _, entries = wait_for("the whole menu", lambda: len(item.entries()[1]) == 4 and item.entries())
        (open_id, open_item), (port_id, port), (_, separator), (quit_id, quit_item) = entries
        self.assertEqual((open_item["label"], open_item["enabled"]), ("뷰어 열기", True))
        self.assertEqual(open_item.get("accessible-desc"), "Open the viewer in the browser")
        self.assertEqual((port["label"], port["enabled"]), ("Port: 7788", False))
        self.assertNotIn("accessible-desc", port, "the port item has no tooltip")
        self.assertEqual(separator.get("type"), "separator")
        self.assertEqual((quit_item["label"], quit_item["enabled"]), ("Quit", True))
        self.assertEqual(quit_item.get("accessible-desc"), "Quit Pellucam")
        # The dumper sets no locale, so GLib prints each Korean letter of the first label as "?".
        self.assertEqual(dumped_menu(item.name),
                         [("?? ??", True), ("Port: 7788", False), "separator", ("Quit", True)])

        # The menu's first item opens the viewer; so does a left click where the host calls Activate
        # for it (Plasma): it succeeds, so no host takes it for a menu-only item and opens the menu.
        self.assertEqual(item.click(open_id), ())
        wait_for("the viewer opened from the menu", lambda: self.opener.opened() == [VIEWER_URL])
        time.sleep(1.0)  # past the gap in which a second request counts as the same double click
        self.assertEqual(item.activate(), ())
        wait_for("the viewer opened by Activate", lambda: self.opener.opened() == [VIEWER_URL] * 2)
        self.assertEqual(call(item.name, ITEM_PATH, "org.kde.StatusNotifierItem", "SecondaryActivate",
                              GLib.Variant("(ii)", (0, 0))), ())
        self.assertIsNone(program.poll())

        # The calls other hosts open and update a menu with (libdbusmenu, KDE, GNOME's extension).
        self.assertEqual(item.menu("GetGroupProperties", "(aias)", [quit_id, 42], ["label"]),
                         ([(quit_id, {"label": "Quit"})],))
        self.assertEqual(item.menu("GetProperty", "(is)", port_id, "enabled"), (False,))
        self.assertEqual(item.menu("AboutToShow", "(i)", 0), (False,))
        self.assertEqual(item.menu("AboutToShowGroup", "(ai)", [0, 42]), ([], [42]))
        self.assertEqual(item.menu("EventGroup", "(a(isvu))", [(0, "opened", GLib.Variant("i", 0), 0),
                                                                (42, "clicked", GLib.Variant("i", 0), 0)]), ([42],))

        # A click on the greyed port item, and one on no item at all, end nothing.
        item.click(port_id)
        with self.assertRaises(GLib.Error):
            item.click(99)
        time.sleep(0.3)
        self.assertIsNone(program.poll(), "choosing the port item must not end the program")
        self.assertTrue(health_answers(1), "/health did not answer ok")
        self.assertEqual(len(self.opener.opened()), 2, "nothing but the viewer's item opens the viewer")

        received = os.path.join(service.folder, "received")
        viewer = subprocess.Popen(["curl", "-sN", "--noproxy", "*", "--max-time", "60", "-o", received,
                                   f"http://127.0.0.1:{PORT}/stream?url=rtsp://127.0.0.1:1/parts"])
        self.addCleanup(lambda: viewer.poll() is None and viewer.kill())
        wait_for("the stream to flow", lambda: os.path.exists(received) and os.path.getsize(received) > 0)

        self.assertEqual(item.click(quit_id), (), "the host gets its answer before the program ends")
        try:
            status = program.wait(timeout=1.0)
        except subprocess.TimeoutExpired:
            self.fail("choosing Quit did not end the program within a second")
        self.assertEqual(status, 0, service.stderr())
        wait_for("the viewer to see the stream end", lambda: viewer.poll() is not None, timeout=5)
        wait_for("the item to leave the bus", lambda: owner(item.name) is None, timeout=5)

    def test_without_an_opener_on_the_path_the_log_says_so_and_the_program_runs_on(self):
        empty = tempfile.mkdtemp(prefix="pellucam-no-opener-")
        self.addCleanup(shutil.rmtree, empty, ignore_errors=True)
        service, item = self.start_program(env={"PATH": empty})
        wait_for("the whole menu", lambda: len(item.entries()[1]) == 4)
        item.activate()
        wait_for("the failure in the log", lambda: "cannot open the viewer" in service.stderr())
        self.assertIn("xdg-open", service.stderr())
        self.assertIsNone(service.process.poll())
        self.assertTrue(health_answers(1), "/health did not answer ok")

    def test_item_registers_again_with_a_restarted_watcher(self):
        service, item = self.start_program()
        for restart in ("first", "second"):
            with self.subTest(restart=restart):
                self.watcher.stop()
                time.sleep(0.3)
                self.assertIsNone(service.process.poll(), "the program outlives the watcher")
                self.assertTrue(health_answers(1), "/health did not answer ok")
                self.watcher = Watcher()
                wait_for("the item to register again", lambda: item.registered_with(self.watcher))
        self.assertEqual(item.properties()["Title"], "Pellucam")

    def test_a_watcher_that_comes_after_the_program_gets_the_item(self):
        self.watcher.stop()
        service = Service()
        self.addCleanup(service.stop)
        wait_for("the choice in the log", lambda: "menu bar: " in service.stderr())
        self.assertIn("menu bar: none, running headless", service.stderr())
        self.watcher = Watcher()
        item = Item(service.process.pid)
        wait_for("the item to register with the late watcher", lambda: item.registered_with(self.watcher))
        self.assertIn("menu bar: StatusNotifierItem", service.stderr())
        _, entries = wait_for("the whole menu", lambda: len(item.entries()[1]) == 4 and item.entries())
        self.assertEqual(entries[1][1]["enabled"], False, "the port item is still greyed")
        item.click(item.entry("Quit"))
        self.assertEqual(service.process.wait(timeout=5), 0, service.stderr())

    def test_from_the_build_tree_the_icon_is_found_beside_the_program(self):
        with tempfile.TemporaryDirectory(prefix="pellucam-sni-") as folder:
            program = subprocess.Popen([BIN], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: program.poll() is None and program.kill())
            item = Item(program.pid)
            wait_for("the item to register", lambda: item.registered_with(self.watcher))
            theme = item.properties()["IconThemePath"]
            self.assertEqual(theme, os.path.join(os.path.dirname(os.path.realpath(BIN)), "icons"))
            for icon in ("scalable/apps/pellucam.svg", "22x22/apps/pellucam.png",
                         "symbolic/apps/pellucam-symbolic.svg"):
                self.assertTrue(os.path.isfile(os.path.join(theme, "hicolor", icon)), icon)
            # The same icon as pixels, for hosts that find none by its name: ARGB32, one per size.
            pixmaps = {(w, h): bytes(data) for w, h, data in item.properties()["IconPixmap"]}
            self.assertEqual(sorted(pixmaps), [(n, n) for n in (16, 22, 24, 32, 48)])
            for (w, h), data in pixmaps.items():
                self.assertEqual(len(data), w * h * 4)
            centre = pixmaps[(22, 22)][(11 * 22 + 11) * 4:][:4]
            self.assertEqual(centre[0], 255, "the lens's centre is opaque")
            self.assertLess(max(centre[1:]), 60, "and dark")
            item.click(item.entry("Quit"))
            self.assertEqual(program.wait(timeout=5), 0)

    def test_a_bare_binary_offers_its_built_in_pixels_and_no_name_to_look_up(self):
        with tempfile.TemporaryDirectory(prefix="pellucam-bare-") as folder:
            bare = os.path.join(folder, "pellucam")
            shutil.copy(BIN, bare)
            env = dict(os.environ, XDG_DATA_DIRS=folder, XDG_DATA_HOME=folder)
            program = subprocess.Popen([bare], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: program.poll() is None and program.kill())
            item = Item(program.pid)
            wait_for("the item to register", lambda: item.registered_with(self.watcher))
            props = item.properties()
            # A name no host can find makes GNOME's extension draw a placeholder instead of the pixels.
            self.assertEqual((props["IconName"], props["IconThemePath"]), ("", ""))
            pixmaps = {(w, h): bytes(data) for w, h, data in props["IconPixmap"]}
            self.assertEqual(sorted(pixmaps), [(n, n) for n in (16, 22, 24, 32, 48)])
            # The light outer ring keeps the dark lens apart from a dark panel.
            ring = pixmaps[(48, 48)][(24 * 48 + 1) * 4:][:4]
            self.assertGreater(ring[0], 200, "the ring's edge is opaque")
            self.assertGreater(min(ring[1:]), 180, "and light")
            program.terminate()
            program.wait(timeout=5)


def dumped_menu(name):
    """The menu as libdbusmenu's client reads it: labels with their state, and separators."""
    text = subprocess.run([DUMPER, f"--dbus-name={name}", f"--dbus-object={MENU_PATH}"], capture_output=True,
                          text=True, timeout=10, check=True).stdout
    entries = []
    for block in re.findall(r"\{[^{}]*\}", text):
        if '"type": \'separator\'' in block:
            entries.append("separator")
            continue
        label = re.search(r'"label": \'([^\']*)\'', block)
        if label:
            entries.append((label.group(1), '"enabled": false' not in block))
    return entries


class LateWatcherTest(unittest.TestCase):
    def test_registration_is_retried_until_a_starting_watcher_takes_it(self):
        wait_for("port 7788 to be free", lambda: not port_open(), timeout=15)
        folder = tempfile.mkdtemp(prefix="pellucam-late-watcher-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        heard = os.path.join(folder, "heard")
        with open(heard, "w") as out:
            watcher = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                     "late_watcher.py"), "1.5"], stdout=out)
        self.addCleanup(lambda: (watcher.kill(), watcher.wait()))
        wait_for("the watcher's name", lambda: owner(WATCHER))
        service = Service()
        self.addCleanup(service.stop)
        item = Item(service.process.pid)
        lines = wait_for("the item to register once the watcher's object exists",
                         lambda: item.name in read(heard) and read(heard).split())
        self.assertEqual(lines, ["named", "exported", item.name], "refused attempts before, one after")
        self.assertNotIn("did not take the item", service.stderr())


def read(path):
    with open(path) as f:
        return f.read()


class ChoiceTest(unittest.TestCase):
    """With a session bus but no watcher and no display, the program runs headless."""

    def test_without_a_watcher_or_a_display_the_program_runs_headless(self):
        wait_for("port 7788 to be free", lambda: not port_open(), timeout=15)
        self.assertIsNone(owner(WATCHER))
        service = Service()
        self.addCleanup(service.stop)
        wait_for("the service", lambda: health_answers(1))
        wait_for("the choice in the log", lambda: "menu bar: " in service.stderr())
        self.assertIn("menu bar: none, running headless", service.stderr())
        self.assertFalse([n for n in bus_call("ListNames") if n.startswith("org.kde.StatusNotifierItem")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
