#!/usr/bin/python3
"""The Debian package: built with CPack from the build tree, checked with lintian and
desktop-file-validate, unpacked into a temporary root, and its program run headless.

Environment: PELLUCAM_BUILD_DIR, the configured and built tree to package.
Port 7788 is fixed: run these tests alone or in a network namespace of their own.
"""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from service import port_open, wait_until  # noqa: E402

BUILD = os.path.abspath(os.environ.get("PELLUCAM_BUILD_DIR") or
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build"))
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))

EXPECTED_FILES = [
    "usr/bin/pellucam",
    "usr/share/applications/pellucam.desktop",
    "etc/xdg/autostart/pellucam.desktop",
    "usr/share/man/man1/pellucam.1.gz",
    "usr/lib/systemd/user/pellucam.service",
    "usr/share/doc/pellucam/copyright",
    "usr/share/doc/pellucam/changelog.gz",
    "usr/share/icons/hicolor/scalable/apps/pellucam.svg",
    "usr/share/icons/hicolor/symbolic/apps/pellucam-symbolic.svg",
] + [f"usr/share/icons/hicolor/{n}x{n}/apps/pellucam.png" for n in (16, 22, 24, 32, 48, 64, 128, 256)]


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="pellucam-package-")
        built = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.work)
        if built.returncode != 0:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise AssertionError("cpack failed:\n" + built.stdout + built.stderr)
        cls.deb = glob.glob(os.path.join(cls.work, "pellucam_*.deb"))[0]
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_lintian_reports_no_errors(self):
        report = run("lintian", "--tag-display-limit", "0", self.deb).stdout
        # Warnings are shown in the test's output; only errors fail it.
        sys.stderr.write(report)
        self.assertEqual([line for line in report.splitlines() if line.startswith("E:")], [], report)

    def test_control_fields_and_dependencies(self):
        self.assertEqual(self.field("Package"), "pellucam")
        depends = [d.strip().split()[0] for d in self.field("Depends").split(",")]
        # ffmpeg is named; the libraries are computed from the binary.
        for package in ("ffmpeg", "hicolor-icon-theme", "libc6", "libcurl4", "libssl3", "libglib2.0-0", "libgtk-3-0", "libstdc++6"):
            self.assertIn(package, depends)
        control = os.path.join(self.work, "control")
        subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True, timeout=60)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/xdg/autostart/pellucam.desktop"])
        # Nothing is started or enabled on installation.
        self.assertEqual(sorted(os.listdir(control)), ["conffiles", "control", "md5sums"])

    def test_file_list(self):
        listed = {re.sub(r"^\./", "", line.split()[-1]) for line in run("dpkg-deb", "-c", self.deb).stdout.splitlines()}
        for path in EXPECTED_FILES:
            self.assertIn(path, listed)
        sections = run("readelf", "-S", os.path.join(self.root, "usr/bin/pellucam")).stdout
        self.assertNotIn(".debug_info", sections, "the binary is stripped")
        self.assertNotIn(".symtab", sections, "the binary is stripped")

    def test_desktop_entries_are_valid(self):
        for entry in ("usr/share/applications/pellucam.desktop", "etc/xdg/autostart/pellucam.desktop"):
            with self.subTest(entry=entry):
                checked = run("desktop-file-validate", os.path.join(self.root, entry))
                self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
                with open(os.path.join(self.root, entry)) as f:
                    text = f.read()
                self.assertIn("\nTryExec=pellucam\nExec=pellucam\n", text)
                self.assertIn("\nIcon=pellucam\n", text)

    def test_manual_page_renders_without_warnings(self):
        page = run("man", "--warnings", "-l", "-Tutf8", os.path.join(self.root, "usr/share/man/man1/pellucam.1.gz"),
                   env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual(page.stderr, "")
        text = re.sub(r".\x08", "", page.stdout)  # bold and underline by overstriking
        text = " ".join(re.sub(r"-\n\s*", "-", text.replace("\u2010", "-")).split())
        for wanted in ("7788", "/health", "/stream?url=", "Quit", "systemctl --user enable --now pellucam"):
            self.assertIn(wanted, text)

    def test_installed_program_runs_headless_under_the_user_unit(self):
        """The packaged program, started as the user unit starts it, serves /health with no tray item,
        even from a desktop session that has a display and a session bus."""
        with open(os.path.join(self.root, "usr/lib/systemd/user/pellucam.service")) as f:
            unit = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        self.assertEqual(unit["ExecStart"], "/usr/bin/pellucam")
        self.assertEqual(unit["WantedBy"], "default.target")
        env = dict(os.environ, DISPLAY=":99", WAYLAND_DISPLAY="wayland-9",
                   DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent", XDG_RUNTIME_DIR="/nonexistent")
        for name in unit["UnsetEnvironment"].split():
            env.pop(name, None)
        self.assertTrue(wait_until(lambda: not port_open(), 15), "port 7788 is free")
        log_path = os.path.join(self.work, "stderr.log")
        with open(log_path, "wb") as log:
            program = subprocess.Popen([os.path.join(self.root, unit["ExecStart"].lstrip("/"))], cwd=self.work, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        try:
            self.assertTrue(wait_until(health_ok, 10), "the packaged program answers /health")
            self.assertTrue(wait_until(lambda: "menu bar:" in read(log_path), 5))
            self.assertIn("menu bar: none, running headless", read(log_path))
            # The user unit's stop: an orderly end, with status 0.
            program.send_signal(signal.SIGTERM)
            self.assertEqual(program.wait(timeout=5), 0)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()


def health_ok():
    try:
        with NO_PROXY.open("http://127.0.0.1:7788/health", timeout=1) as answer:
            return answer.read() == b"ok"
    except OSError:
        return False


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


if __name__ == "__main__":
    unittest.main(verbosity=2)
