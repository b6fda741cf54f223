"""A headless GNOME Shell 43 with the AppIndicator extension, for the tray tests, and the calls
that read its top bar back and click in it.

The shell runs on a private session bus (a socket path of its own) and a private system bus, in
a mount namespace where /run/systemd is hidden, so that it does not look for a logind that is not
there. A small extension of the test's own turns on unsafe mode, which org.gnome.Shell.Eval and the
screenshot call need. Clicks go through a Clutter virtual pointer, as a user's would.

Call enter_mount_namespace() first thing: it runs the script again in a mount namespace of its own.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import gi

from x_desktop import MARKER, marked_processes, wait  # noqa: F401  (wait: for the GNOME tests)

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
UNSAFE = "unsafe@pellucam.test"
WATCHER = "org.kde.StatusNotifierWatcher"
WIDTH, HEIGHT = 1280, 800


def enter_mount_namespace():
    """Runs this script again with /run/systemd hidden, once."""
    if os.environ.get("PELLUCAM_GNOME_NS") == "1":
        return
    os.environ["PELLUCAM_GNOME_NS"] = "1"
    script = 'if [ -d /run/systemd ]; then mount -t tmpfs none /run/systemd; fi; exec "$@"'
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
                          sys.executable] + sys.argv)


def stop(process, timeout=10):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# The appindicator buttons of the top bar, with the geometry of each and of its open menu's entries.
ITEMS_JS = """(() => {
  const Main = imports.ui.main;
  const PopupMenu = imports.ui.popupMenu;
  const box = a => { const [x, y] = a.get_transformed_position(); const [w, h] = a.get_transformed_size();
                     return {x, y, w, h}; };
  const out = [];
  for (const [key, button] of Object.entries(Main.panel.statusArea)) {
    const indicator = button._indicator;
    if (!key.startsWith('appindicator-') || !indicator) continue;
    const entries = !button.menu || !button.menu.isOpen ? [] : button.menu._getMenuItems().map(i => ({
      label: i.label ? i.label.text : '',
      separator: i instanceof PopupMenu.PopupSeparatorMenuItem,
      sensitive: i.sensitive && i.reactive, ...box(i)}));
    out.push({key, id: indicator.id, title: indicator.title, shown: button.visible && button.mapped,
              menuOpen: !!(button.menu && button.menu.isOpen), entries, ...box(button)});
  }
  return JSON.stringify(out);
})()"""

CLICK_JS = """(() => {
  const Clutter = imports.gi.Clutter;
  const GLib = imports.gi.GLib;
  if (!global._pellucamPointer) {
    const seat = Clutter.get_default_backend().get_default_seat();
    global._pellucamPointer = seat.create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
  }
  const pointer = global._pellucamPointer;
  pointer.notify_absolute_motion(GLib.get_monotonic_time(), %f, %f);
  %s
  return 'ok';
})()"""

PRESS_JS = """pointer.notify_button(GLib.get_monotonic_time(), %d, Clutter.ButtonState.PRESSED);
  pointer.notify_button(GLib.get_monotonic_time(), %d, Clutter.ButtonState.RELEASED);"""


class GnomeShell:
    """One headless GNOME Shell session: its buses, its home, the shell itself."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="pellucam-gnome-")
        os.chmod(self.folder, 0o700)
        self.home = os.path.join(self.folder, "home")
        self.runtime = os.path.join(self.folder, "run")
        for d in (self.home, self.runtime):
            os.mkdir(d, 0o700)
        self.processes = []
        self.shell = None
        # Services the buses start (dconf's among them) write into this home, not the caller's.
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update({MARKER: self.folder}, HOME=self.home, XDG_RUNTIME_DIR=self.runtime,
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"), NO_AT_BRIDGE="1")
        self.system_bus = self._bus("system")
        self.session_bus = self._bus("session")
        self.env.update(DBUS_SYSTEM_BUS_ADDRESS=self.system_bus, DBUS_SESSION_BUS_ADDRESS=self.session_bus)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.session_bus, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self._install_unsafe_extension()
        self.gsettings("disable-user-extensions", "false")
        self.gsettings("enabled-extensions", f"['{APPINDICATOR}', '{UNSAFE}']")

    def _bus(self, name):
        path = os.path.join(self.folder, name + "_bus")
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--address=unix:path={path}"],
                                  env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(daemon)
        wait(f"the {name} bus", lambda: os.path.exists(path), timeout=10)
        return f"unix:path={path}"

    def _install_unsafe_extension(self):
        folder = os.path.join(self.env["XDG_DATA_HOME"], "gnome-shell", "extensions", UNSAFE)
        os.makedirs(folder)
        with open(os.path.join(folder, "metadata.json"), "w") as f:
            json.dump({"uuid": UNSAFE, "name": "Unsafe mode for tests", "shell-version": ["43"],
                       "description": "Lets the tray tests read the shell back and take screenshots"}, f)
        with open(os.path.join(folder, "extension.js"), "w") as f:
            f.write("function init() {\n  return {enable() { global.context.unsafe_mode = true; }, disable() {}};\n}\n")

    def gsettings(self, key, value):
        subprocess.run(["gsettings", "set", "org.gnome.shell", key, value], env=self.env, check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        """Starts the shell and returns once Eval answers; the watcher comes a moment later."""
        self.log = open(os.path.join(self.folder, "shell.log"), "ab")
        # Wayland only: Xwayland is not installed here, and the shell's failing attempt to start it
        # left a forked shell process behind once, in a start that never answered.
        self.shell = subprocess.Popen(["gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                       f"{WIDTH}x{HEIGHT}"], env=self.env, stdout=self.log, stderr=self.log)
        try:
            wait("the shell to answer Eval", lambda: self.eval_or_none("global.context.unsafe_mode") is True,
                 timeout=60, interval=0.2)
        except AssertionError as error:
            raise AssertionError(f"{error}; the shell's log ends:\n{self.shell_log()[-3000:]}") from None

    def watcher_runs(self):
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", GLib.Variant("(s)", (WATCHER,)), None, Gio.DBusCallFlags.NONE,
                                   5000, None)
        return reply.unpack()[0]

    def eval_or_none(self, script):
        try:
            ok, result = self.bus.call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                                            GLib.Variant("(s)", (script,)), None, Gio.DBusCallFlags.NO_AUTO_START, 10000,
                                            None).unpack()
        except GLib.Error:
            return None
        return json.loads(result) if ok and result else None

    def eval(self, script):
        ok, result = self.bus.call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                                        GLib.Variant("(s)", (script,)), None, Gio.DBusCallFlags.NO_AUTO_START, 10000,
                                        None).unpack()
        if not ok:
            raise AssertionError(f"Eval failed: {result}")
        return json.loads(result) if result else None

    def items(self):
        """The top bar's appindicator buttons."""
        return json.loads(self.eval(ITEMS_JS))

    def item(self, item_id="Pellucam"):
        """Our button once it is shown, else None."""
        return next((i for i in self.items() if i["id"] == item_id and i["shown"] and (i["w"] or 0) > 0), None)

    def move(self, x, y):
        self.eval(CLICK_JS % (x, y, ""))

    def click(self, x, y, button=1):
        self.eval(CLICK_JS % (x, y, PRESS_JS % (button, button)))

    def click_item(self, item, button=1):
        self.click(item["x"] + item["w"] / 2, item["y"] + item["h"] / 2, button)

    def set_extension(self, uuid, enabled):
        verb = "enableExtension" if enabled else "disableExtension"
        self.eval(f"imports.ui.main.extensionManager.{verb}('{uuid}')")

    def screenshot(self, path):
        shot = os.path.join(self.folder, "shot.png")
        self.bus.call_sync("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
                           "Screenshot", GLib.Variant("(bbs)", (False, False, shot)), None, Gio.DBusCallFlags.NO_AUTO_START,
                           10000, None)
        if path != shot:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copy(shot, path)
        return path

    def shell_log(self):
        with open(os.path.join(self.folder, "shell.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop_shell(self):
        if self.shell is not None:
            stop(self.shell)
            self.shell = None
            self.log.close()

    def close(self):
        self.stop_shell()
        # Helpers the buses started, and whatever else of the session outlived its parent.
        for pid in marked_processes(self.folder):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        for process in reversed(self.processes):
            stop(process)
        shutil.rmtree(self.folder, ignore_errors=True)
