"""An X11 desktop session for the tray tests: Xvfb, a session bus and a home of the session's own.

Desktops start helpers that leave their parent (D-Bus activated services, accessibility buses), so
every process of the session carries a marker in its environment; close() ends the ones that
carry it, by their PIDs.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

MARKER = "PELLUCAM_TRAY_SESSION"


def wait(what, probe, timeout=30.0, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def marked_processes(marker):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"{MARKER}={marker}".encode() in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


class XSession:
    def __init__(self, width=1280, height=800):
        self.folder = tempfile.mkdtemp(prefix="pellucam-desktop-")
        os.chmod(self.folder, 0o700)
        self.width, self.height = width, height
        home = os.path.join(self.folder, "home")
        runtime = os.path.join(self.folder, "run")
        for d in (home, runtime):
            os.mkdir(d, 0o700)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update({MARKER: self.folder, "HOME": home, "XDG_RUNTIME_DIR": runtime,
                         "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                         "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                         "XDG_CACHE_HOME": os.path.join(home, ".cache")})
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=[write_end], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            self.env["DISPLAY"] = ":" + numbers.readline().strip()
        bus = os.path.join(self.folder, "bus")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--address=unix:path={bus}"],
                                    env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait("the session bus", lambda: os.path.exists(bus), timeout=10)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={bus}"
        self.log = open(os.path.join(self.folder, "desktop.log"), "ab")
        self.started = []

    def start(self, *command):
        process = subprocess.Popen(command, env=self.env, stdout=self.log, stderr=self.log)
        self.started.append(process)
        return process

    def run(self, *args, timeout=20):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=timeout).stdout

    def watcher_runs(self):
        return "true" in self.run("gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                                  "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner",
                                  "org.kde.StatusNotifierWatcher")

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        partial = path + ".part.png"
        self.run("import", "-window", "root", partial)
        os.replace(partial, path)
        return path

    def click(self, x, y, button=1):
        self.run("xdotool", "mousemove", str(x), str(y), "sleep", "0.2", "click", str(button))

    def windows(self):
        """(id, x, y, width, height) of every viewable top-level window."""
        found = []
        for line in self.run("xwininfo", "-root", "-children").splitlines():
            line = line.strip()
            if not line.startswith("0x"):
                continue
            info = self.run("xwininfo", "-id", line.split()[0])
            if "IsViewable" not in info:
                continue
            fields = dict(l.strip().split(":", 1) for l in info.splitlines() if ":" in l and "xwininfo" not in l)
            found.append((line.split()[0], int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
                          int(fields["Width"]), int(fields["Height"])))
        return found

    def desktop_log(self):
        self.log.flush()
        with open(os.path.join(self.folder, "desktop.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        for attempt in (signal.SIGTERM, signal.SIGKILL):
            for pid in marked_processes(self.folder):
                try:
                    os.kill(pid, attempt)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 5
            while marked_processes(self.folder) and time.monotonic() < deadline:
                time.sleep(0.1)
        for process in self.started + [self.bus, self.xvfb]:
            if process.poll() is None:
                process.kill()
            process.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)
