#!/usr/bin/python3
"""The menu-bar item on a real X display (Xvfb) with a real tray host (trayer).

The pointer and keys are driven with xdotool; windows are read back with xwininfo and xprop, the
menu through the accessibility bus (AT-SPI), which gives each item's text, tooltip and state.
Screenshots of every step are kept as test artifacts. A stand-in xdg-open first on the program's
PATH records the viewer it is asked to open. A second copy of the program started beside the first
opens the first one's viewer and ends.

Environment: PELLUCAM_BIN, the program to test; PELLUCAM_ARTIFACTS, where screenshots go.
Port 7788 is fixed: run these tests alone or in a network namespace of their own.
"""

import atexit
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# The accessibility bus must be a private one: re-run inside a session bus of our own, with a
# runtime folder of our own, where the accessibility bus puts its socket (else in ~/.cache, shared
# with every other tray test running beside this one).
if os.environ.get("PELLUCAM_TRAY_TEST_BUS") != "1":
    os.environ["PELLUCAM_TRAY_TEST_BUS"] = "1"
    os.environ["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="pellucam-tray-runtime-")
    os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)
atexit.register(shutil.rmtree, os.environ["XDG_RUNTIME_DIR"], ignore_errors=True)

import gi  # noqa: E402

# Every test brings its own display, or none.
for name in ("DISPLAY", "WAYLAND_DISPLAY"):
    os.environ.pop(name, None)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from service import LOG_PREFIX, Service, health_answers, program_path, wait_for  # noqa: E402
from pictures import icon_drawn  # noqa: E402
from opener import VIEWER_URL, StandInOpener  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

BIN = program_path()
ARTIFACTS = os.environ.get("PELLUCAM_ARTIFACTS") or os.path.join(os.path.dirname(BIN), "test-artifacts")
PORT = 7788
TITLE = "Pellucam"
TRAY_HEIGHT = 24
MENU = [("menu item", "뷰어 열기"), ("menu item", "Port: 7788"), ("separator", ""), ("menu item", "Quit")]
# A GtkStatusIcon would be squeezed into an icon of the tray's height.


def stop(process):
    if process.poll() is None:
        process.kill()
    process.wait(timeout=10)


def port_is_free():
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("", PORT))
            return True
        except OSError:
            return False


class Display:
    """An Xvfb server on a display number it picks itself, with helpers to read it back."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            stop(self.server)
            raise AssertionError("Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=":" + number)
        self.tray = None
        self.folder = tempfile.mkdtemp(prefix="pellucam-tray-")

    def close(self):
        if self.tray is not None:
            stop(self.tray)
        stop(self.server)
        shutil.rmtree(self.folder, ignore_errors=True)

    def run(self, *args):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=10).stdout

    def start_tray(self):
        self.tray = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
             "--height", str(TRAY_HEIGHT), "--transparent", "false", "--SetDockType", "false"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_tray(self):
        stop(self.tray)
        self.tray = None

    def window_info(self, window):
        """Map state, geometry and parent of a window, or None when it is gone."""
        text = self.run("xwininfo", "-stats", "-children", "-id", window)
        fields = {}
        for line in text.splitlines():
            key, _, value = line.strip().partition(":")
            fields[key] = value.strip()
        if "Width" not in fields:
            return None
        return {
            "viewable": fields.get("Map State") == "IsViewable",
            "x": int(fields["Absolute upper-left X"]),
            "y": int(fields["Absolute upper-left Y"]),
            "width": int(fields["Width"]),
            "height": int(fields["Height"]),
            "parent": fields.get("Parent window id", "").split()[0] if fields.get("Parent window id") else "",
            "root": fields.get("Root window id", "").split()[0] if fields.get("Root window id") else "",
        }

    def docked_item(self):
        """The status item's window once the tray host shows it, else None."""
        for window in self.run("xdotool", "search", "--name", f"^{TITLE}$").split():
            info = self.window_info(window)
            if info and info["viewable"] and info["parent"] != info["root"]:
                info["id"] = window
                return info
        return None

    def tooltip(self):
        """The geometry of the tooltip shown now, or None."""
        for line in self.run("xwininfo", "-root", "-children").splitlines():
            line = line.strip()
            if not line.startswith("0x"):
                continue
            window = line.split()[0]
            if "_NET_WM_WINDOW_TYPE_TOOLTIP" not in self.run("xprop", "-id", window, "_NET_WM_WINDOW_TYPE"):
                continue
            info = self.window_info(window)
            if info and info["viewable"]:
                return info
        return None

    def point(self, x, y):
        self.run("xdotool", "mousemove", str(x), str(y))

    def click(self, x, y, button=1, repeat=1):
        self.run("xdotool", "mousemove", str(x), str(y), "click", "--repeat", str(repeat), "--delay", "80",
                 str(button))

    def item_with_icon(self):
        """The docked item once its icon is drawn, else None."""
        item = self.docked_item()
        if item is None:
            return None
        picture = os.path.join(self.folder, "probe.png")
        self.run("import", "-window", "root", picture)
        return item if icon_drawn(picture, item["x"], item["y"], item["width"], item["height"], least=2) else None

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        self.run("import", "-window", "root", os.path.join(ARTIFACTS, name))


def accessible_menu(pid):
    """The items of the program's open menu, as read through AT-SPI, or None while it is closed."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except GLib.Error:
            continue
        menu = find_showing_menu(app)
        if menu is None:
            return None
        items = []
        for j in range(menu.get_child_count()):
            item = menu.get_child_at_index(j)
            states = item.get_state_set()
            extents = item.get_extents(Atspi.CoordType.SCREEN)
            items.append({
                "role": item.get_role_name(),
                "name": item.get_name(),
                "tooltip": item.get_description(),
                "enabled": states.contains(Atspi.StateType.ENABLED),
                "sensitive": states.contains(Atspi.StateType.SENSITIVE),
                "center": (extents.x + extents.width // 2, extents.y + extents.height // 2),
            })
        return items
    return None


def find_showing_menu(node, depth=0):
    if depth > 4:
        return None
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        if child.get_role() == Atspi.Role.MENU and child.get_state_set().contains(Atspi.StateType.SHOWING):
            return child
        found = find_showing_menu(child, depth + 1)
        if found is not None:
            return found
    return None


class TrayTest(unittest.TestCase):
    def setUp(self):
        wait_for("port 7788 to be free", port_is_free, timeout=15)
        self.display = Display()
        self.addCleanup(self.display.close)
        self.opener = StandInOpener()
        self.addCleanup(self.opener.close)

    def start_program(self, wait_for_port=True):
        """The built program with the stand-in transcoder beside it, on our display."""
        service = Service(env=self.opener.env(self.display.env), wait_for_port=wait_for_port)
        self.addCleanup(service.stop)
        return service

    def check_item_and_quit(self, name, service, viewer=None):
        """The whole life of the item: docked title, tooltip, menu (on a right click), the viewer's
        item, the inert port item, Quit.

        With a viewer, its stream must still be open when Quit is chosen."""
        d = self.display
        program = service.process
        wait_for("the item to dock", d.docked_item)
        # This session bus has no StatusNotifierWatcher: the X11 tray item is the one chosen.
        self.assertIn("menu bar: XEmbed system tray", service.stderr())
        item = wait_for("the icon drawn in the tray", lambda: d.item_with_icon())
        self.assertLessEqual(item["height"], TRAY_HEIGHT)
        self.assertLess(item["y"], TRAY_HEIGHT, "the item sits in the tray at the top edge")
        d.screenshot(f"tray-{name}-item.png")

        centre = (item["x"] + item["width"] // 2, item["y"] + item["height"] // 2)
        d.point(*centre)
        tip = wait_for("the item's tooltip", d.tooltip)
        # "Pellucam running - localhost:7788" is far wider than the icon.
        self.assertGreater(tip["width"], item["width"] * 4)
        d.screenshot(f"tray-{name}-tooltip.png")

        d.click(*centre, button=3)
        menu = wait_for("the menu to open", lambda: accessible_menu(program.pid))
        d.screenshot(f"tray-{name}-menu.png")
        self.assertEqual([(m["role"], m["name"]) for m in menu], MENU)
        open_item, port, _, quit_item = menu
        self.assertTrue(open_item["sensitive"] and open_item["enabled"])
        self.assertEqual(open_item["tooltip"], "Open the viewer in the browser")
        self.assertFalse(port["sensitive"] or port["enabled"], "the port item is greyed")
        self.assertEqual(port["tooltip"], "")
        self.assertTrue(quit_item["sensitive"] and quit_item["enabled"])
        self.assertEqual(quit_item["tooltip"], "Quit Pellucam")

        # Choosing the port item does nothing: the menu stays open and the program runs on.
        d.click(*port["center"])
        time.sleep(0.5)
        self.assertIsNone(program.poll(), "choosing the port item must not end the program")
        self.assertIsNotNone(accessible_menu(program.pid), "the port item cannot be chosen")
        self.assertEqual(self.opener.opened(), [])

        d.click(*open_item["center"])
        wait_for("the viewer opened from the menu", lambda: self.opener.opened() == [VIEWER_URL])
        wait_for("the menu to close", lambda: accessible_menu(program.pid) is None)
        d.click(*centre, button=3)
        menu = wait_for("the menu to open again", lambda: accessible_menu(program.pid))
        quit_item = menu[3]

        d.point(*quit_item["center"])
        quit_tip = wait_for("the Quit item's tooltip", d.tooltip)
        self.assertGreater(quit_tip["y"], quit_item["center"][1] - 5, "the tooltip belongs to Quit")
        d.screenshot(f"tray-{name}-quit-tooltip.png")

        if viewer is not None:
            self.assertIsNone(viewer.poll(), "the stream is open when Quit is chosen")
        d.click(*quit_item["center"])
        try:
            status = program.wait(timeout=1.0)
        except subprocess.TimeoutExpired:
            self.fail("choosing Quit did not end the program within a second")
        self.assertEqual(status, 0, service.stderr())

    def test_item_menu_and_quit_while_a_stream_is_open(self):
        self.display.start_tray()
        service = self.start_program()
        # A viewer of an endless stream (the stand-in transcoder's "parts" camera).
        received = os.path.join(service.folder, "received")
        viewer = subprocess.Popen(
            ["curl", "-sN", "--noproxy", "*", "--max-time", "60", "-o", received,
             f"http://127.0.0.1:{PORT}/stream?url=rtsp://127.0.0.1:1/parts"])
        self.addCleanup(stop, viewer)
        wait_for("the stream to flow", lambda: os.path.exists(received) and os.path.getsize(received) > 0)
        self.check_item_and_quit("stream", service, viewer)
        # The viewer's picture stops with the program.
        wait_for("the viewer to see the stream end", lambda: viewer.poll() is not None, timeout=5)

    def test_left_click_opens_the_viewer_and_a_double_click_one_viewer(self):
        d = self.display
        d.start_tray()
        service = self.start_program()
        program = service.process
        item = wait_for("the icon drawn in the tray", d.item_with_icon)
        centre = (item["x"] + item["width"] // 2, item["y"] + item["height"] // 2)
        d.click(*centre)
        wait_for("the viewer opened by a left click", lambda: self.opener.opened() == [VIEWER_URL])
        wait_for("the opener reaped", lambda: service.children() == ([], []))
        time.sleep(1.0)
        self.assertIsNone(accessible_menu(program.pid), "a left click opens no menu")
        d.click(*centre, repeat=2)
        wait_for("the viewer opened by a double click", lambda: len(self.opener.opened()) == 2)
        time.sleep(1.0)
        self.assertEqual(self.opener.opened(), [VIEWER_URL] * 2, "a double click opens one viewer")
        # Any other button opens the menu.
        d.click(*centre, button=2)
        wait_for("the menu to open on the middle button", lambda: accessible_menu(program.pid))

    def test_item_menu_and_quit_while_another_program_holds_the_port(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("", PORT))
        holder.listen()
        self.display.start_tray()
        service = self.start_program(wait_for_port=False)
        self.check_item_and_quit("port-taken", service)

    def test_item_docks_with_a_tray_host_that_comes_later_or_again(self):
        d = self.display
        program = self.start_program().process
        time.sleep(1.0)
        self.assertIsNone(d.docked_item(), "no tray host yet")
        d.start_tray()
        first = wait_for("the item to dock with a tray host started later", d.item_with_icon)
        d.stop_tray()
        wait_for("the item to leave the ended tray host", lambda: d.docked_item() is None)
        self.assertIsNone(program.poll(), "the program outlives its tray host")
        d.start_tray()
        again = wait_for("the item to dock again", d.item_with_icon)
        self.assertEqual(again["width"], first["width"], "the same item as before")
        d.screenshot("tray-redocked.png")
        program.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait(timeout=5), 0)


    def test_item_moves_to_a_watcher_that_comes_and_back_to_the_tray_when_it_goes(self):
        d = self.display
        d.start_tray()
        service = self.start_program()
        program = service.process
        wait_for("the item in the X11 tray", d.item_with_icon)
        watcher = subprocess.Popen(["status-notifier-watcher"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop, watcher)
        wait_for("the move to the watcher", lambda: "menu bar: StatusNotifierItem" in service.stderr())
        wait_for("the X11 item to go", lambda: d.docked_item() is None)
        stop(watcher)
        item = wait_for("the item back in the X11 tray", d.item_with_icon)
        choices = [line for line in service.stderr().splitlines() if "menu bar: " in line]
        self.assertEqual([line.split("menu bar: ", 1)[1] for line in choices],
                         ["XEmbed system tray", "StatusNotifierItem", "XEmbed system tray"], "one line per change")

        # The rebuilt item has the whole menu, the port still greyed, and Quit ends the program.
        d.click(item["x"] + item["width"] // 2, item["y"] + item["height"] // 2, button=3)
        menu = wait_for("the menu to open", lambda: accessible_menu(program.pid))
        self.assertEqual([(m["role"], m["name"]) for m in menu], MENU)
        self.assertFalse(menu[1]["sensitive"])
        d.click(*menu[3]["center"])
        self.assertEqual(program.wait(timeout=5), 0, service.stderr())


class HeadlessTest(unittest.TestCase):
    def test_without_a_display_the_service_runs_until_sigterm(self):
        wait_for("port 7788 to be free", port_is_free, timeout=15)
        service = Service()
        self.addCleanup(service.stop)
        program = service.process
        wait_for("the service", lambda: health_answers(1))
        time.sleep(0.5)
        self.assertIsNone(program.poll(), "the program keeps running without a menu bar")
        self.assertTrue(health_answers(1), "/health did not answer ok")
        self.assertIn("menu bar: none, running headless", service.stderr())
        program.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait(timeout=5), 0, "SIGTERM ends the service in order, with status 0")


class OtherHealth(http.server.BaseHTTPRequestHandler):
    """Another program on the port that answers /health "ok" too, naming itself otherwise."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


class DualStackServer(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6  # [::] takes 127.0.0.1 too


def silent_holder():
    """A listener on the port, both loopback addresses, that never accepts: connections are
    made and never answered."""
    holder = socket.socket(socket.AF_INET6)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("::", PORT))
    holder.listen()
    return holder.close


def answering_holder():
    server = DualStackServer(("::", PORT), OtherHealth)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return lambda: (server.shutdown(), server.server_close())


class SecondCopyTest(unittest.TestCase):
    def setUp(self):
        wait_for("port 7788 to be free", port_is_free, timeout=15)
        self.opener = StandInOpener()
        self.addCleanup(self.opener.close)

    def test_a_second_copy_opens_the_running_ones_viewer_and_ends(self):
        first = Service()
        self.addCleanup(first.stop)
        wait_for("the service", lambda: health_answers(1))
        started = time.monotonic()
        second = subprocess.run([BIN], env=self.opener.env(), capture_output=True, text=True, timeout=15,
                                stdin=subprocess.DEVNULL)
        self.assertLess(time.monotonic() - started, 5, "the second copy ends at once")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stdout, "")
        lines = second.stderr.splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], LOG_PREFIX.pattern + "Pellucam is already running; opened its viewer$")
        wait_for("the running copy's viewer opened", lambda: self.opener.opened() == [VIEWER_URL])
        self.assertIsNone(first.process.poll(), "the first copy runs on")
        self.assertTrue(health_answers(1), "and serves")
        self.assertNotIn("Cannot open port", first.stderr())

    def test_another_program_on_the_port_leaves_the_program_running_without_a_service(self):
        for name, hold in (("answers ok as another program", answering_holder),
                           ("never answers", silent_holder)):
            with self.subTest(name):
                release = hold()
                try:
                    service = Service(env=self.opener.env(), wait_for_port=False)
                    try:
                        wait_for("the failed start in the log", lambda: "Cannot open port 7788" in service.stderr(),
                                 timeout=10)
                        wait_for("the menu bar's choice", lambda: "menu bar: " in service.stderr())
                        time.sleep(0.5)
                        self.assertIsNone(service.process.poll(), "the program runs on")
                        self.assertNotIn("already running", service.stderr())
                        self.assertEqual(self.opener.opened(), [], "no viewer of another program is opened")
                    finally:
                        service.stop()
                finally:
                    release()


if __name__ == "__main__":
    unittest.main(verbosity=2)
