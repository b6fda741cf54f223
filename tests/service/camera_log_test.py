"""A log a person can read, and the reason of every camera failure, with the real program, the real
ffmpeg, GStreamer RTSP cameras and scripted ones that misbehave: a flood of decoder errors stays a
few lines, a camera's control characters are escaped, failing tiles asked again every 3 s stay a
few lines a minute, and /status names each kind of failure."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from loopback_server import LoopbackServer  # noqa: E402
from rtsp_camera import start_rtsp_camera, stop_rtsp_camera  # noqa: E402
from scripted_rtsp_camera import ScriptedRTSPCamera  # noqa: E402
from service import LINGER, LOG_PREFIX, PORT, Service, wait_until  # noqa: E402
from stream_viewer import Viewer, target  # noqa: E402

LOGIN_PORT = 8571   # a GStreamer camera that wants admin:right
OPEN_PORT = 8572    # a GStreamer camera without a login
# An address on a dummy interface of the test's own namespace: whatever is sent there is dropped.
SILENT_HOST = "10.203.0.2"
REASON_WITH_CONTROLS = b"404 Not\x08Found\x0b\x0c"
# How often the viewer page asks again for a camera whose stream failed.
PAGE_RETRY_SECONDS = 3


def in_private_network():
    """True when this process has a network namespace of its own (only loopback, as in_netns.sh
    makes it): the only place this test may add an interface."""
    # Asked over netlink: /sys shows the namespace that mounted it.
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    return [line.split(":")[1].strip() for line in links.splitlines()] == ["lo"]


def add_silent_host():
    """SILENT_HOST behind a veth pair whose far end has no address: frames sent to it (its
    neighbour entry fixed, so no ARP fails) are dropped, and a connection waits unanswered."""
    for command in (["link", "add", "silent0", "type", "veth", "peer", "name", "silent1"],
                    ["addr", "add", "10.203.0.1/24", "dev", "silent0"],
                    ["link", "set", "silent0", "up"], ["link", "set", "silent1", "up"],
                    ["neigh", "replace", SILENT_HOST, "lladdr", "02:00:00:00:02:02", "dev", "silent0", "nud",
                     "permanent"]):
        subprocess.run(["ip", *command], check=True)


def ask_stream(url, seconds):
    """One /stream request on a connection that closes after its answer: (status, body bytes)."""
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=seconds)
    sock.sendall(f"GET {target(url)} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n\r\n".encode())
    data = b""
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            sock.settimeout(max(0.05, deadline - time.monotonic()))
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    finally:
        sock.close()
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else None
    return status, data


def camera_status(url):
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    query = urllib.parse.quote(url, safe="")
    sock.sendall(f"GET /status?url={query} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    sock.close()
    head, body = data.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200 "):
        raise AssertionError(f"/status answered {head[:60]!r}")
    return json.loads(body)


class SnapshotCameraWithControls(LoopbackServer):
    """An HTTP camera that answers everything with a 404 whose reason phrase holds control characters."""

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def _serve(self, peer):
        with peer:
            try:
                peer.settimeout(5)
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = peer.recv(4096)
                    if not chunk:
                        return
                    request += chunk
                peer.sendall(b"HTTP/1.1 " + REASON_WITH_CONTROLS + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            except OSError:
                pass


def log_lines(text):
    return [line for line in text.split("\n") if line]


class CameraLog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scripted = ScriptedRTSPCamera(refusal=REASON_WITH_CONTROLS)
        cls.snapshot = SnapshotCameraWithControls()
        cls.login_camera = start_rtsp_camera(LOGIN_PORT, "--size", "160x120", "--user", "admin", "--password", "right")
        cls.open_camera = start_rtsp_camera(OPEN_PORT, "--size", "160x120")
        cls.silent_host = in_private_network()
        if cls.silent_host:
            add_silent_host()

    @classmethod
    def tearDownClass(cls):
        stop_rtsp_camera(cls.login_camera)
        stop_rtsp_camera(cls.open_camera)
        cls.scripted.stop()
        cls.snapshot.stop()

    def setUp(self):
        self.service = Service(transcoder=None)

    def tearDown(self):
        self.service.stop()

    def assert_every_line_is_the_programs(self, log):
        for line in log_lines(log):
            self.assertRegex(line, LOG_PREFIX.pattern, "a line the program did not start")
        self.assertIsNone(re.search(r"[\x00-\x08\x0b-\x1f\x7f]", log), "a raw control character in the log")

    def test_a_camera_flooding_decoder_errors_leaves_a_few_lines(self):
        url = self.scripted.url("/flood")
        viewer = Viewer(target(url, "320"))
        viewer.read_until(lambda: False, 10)
        viewer.close()
        log = self.service.stderr()
        # The transcoder goes after its linger and says how many of its lines were left out.
        self.assertTrue(wait_until(lambda: "lines of ffmpeg suppressed" in self.service.stderr(), LINGER + 10),
                        log[-2000:])
        log = self.service.stderr()
        lines = log_lines(log)
        counts = [int(m.group(1)) for m in re.finditer(r"(\d+) lines of ffmpeg suppressed \(", log)]
        print(f"\nflood of broken P-frames: {len(lines)} lines, {len(log)} bytes; suppressed {counts}",
              file=sys.stderr)
        # Some 20,000 decoder errors came in those 10 s.
        self.assertGreater(sum(counts), 1000)
        self.assertLess(len(lines), 25, log[-3000:])
        self.assert_every_line_is_the_programs(log)

    def test_control_characters_of_a_camera_are_escaped(self):
        for url in (self.scripted.url("/refuse"), self.snapshot.url("/picture.jpg")):
            with self.subTest(url=url):
                status, _ = ask_stream(url, 30)
                self.assertEqual(status, 502)
        log = self.service.stderr()
        self.assertIn("method DESCRIBE failed: 404 Not\\x08Found\\x0b\\x0c\n", log)
        self.assertIn(f"Stream failed: {self.scripted.url('/refuse')}: Server returned 404 Not Found\n", log)
        self.assert_every_line_is_the_programs(log)

    def failing_cameras(self):
        cameras = {
            "wrong password": f"rtsp://admin:wrong@127.0.0.1:{LOGIN_PORT}/cam",
            "refused port": "rtsp://127.0.0.1:9/cam",
            "no scheme": "127.0.0.1:9/picture.jpg",
            "not a stream": f"rtsp://admin:right@127.0.0.1:{LOGIN_PORT}/nothere",
            "snapshot 404": self.snapshot.url("/picture.jpg"),
        }
        cameras["silent host"] = (f"http://{SILENT_HOST}/picture.jpg" if self.silent_host
                                  else self.scripted.url("/silent"))
        return cameras

    def test_six_failing_tiles_asked_again_every_3_s_stay_a_few_lines_a_minute(self):
        cameras = self.failing_cameras()
        run_seconds, settle_seconds = 75, 15
        started = time.monotonic()
        stop = threading.Event()
        tries = {name: 0 for name in cameras}

        def page_tile(name, url):
            # As the page does: ask, and 3 s after the failure, ask again.
            while not stop.is_set() and time.monotonic() - started < run_seconds:
                ask_stream(url, 30)
                tries[name] += 1
                stop.wait(PAGE_RETRY_SECONDS)

        threads = [threading.Thread(target=page_tile, args=item) for item in cameras.items()]
        for thread in threads:
            thread.start()
        time.sleep(settle_seconds)
        mark = len(self.service.stderr())
        for thread in threads:
            thread.join(run_seconds + 40)
        log = self.service.stderr()
        elapsed = time.monotonic() - started
        later = log_lines(log[mark:])
        per_minute = len(later) * 60 / (elapsed - settle_seconds)
        print(f"\nsix failing tiles for {elapsed:.0f} s, {sum(tries.values())} tries: {len(log_lines(log))} lines, "
              f"{per_minute:.1f} lines a minute after the first {settle_seconds} s", file=sys.stderr)
        for name, count in tries.items():
            self.assertGreater(count, 2, f"{name} was asked only {count} times")
        # One line per camera when it fails (ffmpeg's explanation beside it), then one a minute.
        self.assertLess(len(log_lines(log)), 36, log)
        self.assertLessEqual(len(later), 2 * len(cameras) + 4, "\n".join(later))
        self.assertEqual(log.count("Ondrix Streaming started: rtsp://127.0.0.1:9/cam"), 1)
        for noise in ("End of file", "No main startcode found"):
            self.assertNotIn(noise, log)
        self.assertNotIn("wrong", log)
        self.assert_every_line_is_the_programs(log)

    def test_status_names_each_kind_of_failure(self):
        open_url = f"rtsp://127.0.0.1:{OPEN_PORT}/cam"
        never = f"rtsp://127.0.0.1:{OPEN_PORT}/never-asked"
        self.assertEqual(camera_status(never), {"state": "unknown"})

        # The account of user "guess" refuses three passwords and is then held, whatever the password.
        for password in ("one", "two", "three"):
            ask_stream(f"rtsp://guess:{password}@127.0.0.1:{LOGIN_PORT}/cam", 15)
        held_url = f"rtsp://guess:right@127.0.0.1:{LOGIN_PORT}/cam"

        cases = {
            "wrong password": (f"rtsp://admin:wrong@127.0.0.1:{LOGIN_PORT}/cam", "login-refused"),
            "refused port": ("rtsp://127.0.0.1:9/cam", "unreachable"),
            "refused snapshot port": ("http://127.0.0.1:9/picture.jpg", "unreachable"),
            "silent RTSP camera": (self.scripted.url("/silent"), "unreachable"),
            "no scheme": ("127.0.0.1:9/picture.jpg", "bad-address"),
            "unknown scheme": ("ftp://127.0.0.1:9/picture.jpg", "bad-address"),
            "RTSP 404": (f"rtsp://admin:right@127.0.0.1:{LOGIN_PORT}/nothere", "not-a-stream"),
            "snapshot 404": (self.snapshot.url("/picture.jpg"), "not-a-stream"),
            "held account": (held_url, "held"),
        }
        if self.silent_host:
            cases["silent host"] = (f"http://{SILENT_HOST}/picture.jpg", "unreachable")

        results = {}
        threads = [threading.Thread(target=lambda n=name, u=url: results.__setitem__(n, ask_stream(u, 40)))
                   for name, (url, _) in cases.items()]
        for thread in threads:
            thread.start()
        # While a silent camera is being tried, it is connecting.
        time.sleep(8)
        self.assertEqual(camera_status(self.scripted.url("/silent")), {"state": "connecting"})

        # A camera that plays, then stops sending.
        viewer = Viewer(target(open_url, "320"))
        self.assertTrue(viewer.read_until(lambda: len(viewer.pictures) >= 2, 30), "no pictures")
        self.assertEqual(camera_status(open_url), {"state": "playing"})
        os.kill(self.open_camera.pid, signal.SIGSTOP)
        try:
            viewer.read_until(lambda: False, 15)
            viewer.close()
            stopped = camera_status(open_url)
        finally:
            os.kill(self.open_camera.pid, signal.SIGCONT)
        self.assertEqual(stopped, {"state": "failed", "reason": "stopped"})
        # Back: it plays, and its start line, held back while it failed, says so.
        again = Viewer(target(open_url, "320"))
        self.assertTrue(again.read_until(lambda: again.pictures, 30), "no picture after the return")
        self.assertEqual(camera_status(open_url), {"state": "playing"})
        again.close()
        self.assertIn(f"Ondrix Streaming started: {open_url} (plays again after 1 try failed)\n",
                      self.service.stderr())

        for thread in threads:
            thread.join(45)
        for name, (url, code) in cases.items():
            with self.subTest(camera=name):
                self.assertEqual(results[name][0], 502)
                status = camera_status(url)
                self.assertEqual((status["state"], status.get("reason")), ("failed", code), status)
                if code == "held":
                    # Held for five minutes after the third refusal.
                    self.assertTrue(250_000 < status["retryInMs"] <= 300_000, status)
                else:
                    self.assertNotIn("retryInMs", status)

        # Asking never contacts a camera nor starts anything.
        live_before = self.service.children()[0]
        self.assertEqual(camera_status(self.scripted.url("/flood/asked")), {"state": "unknown"})
        self.assertEqual(camera_status(f"rtsp://127.0.0.1:{LOGIN_PORT}/cam"), {"state": "unknown"})
        time.sleep(0.5)
        self.assertEqual(self.service.children()[0], live_before)
        self.assertEqual(self.scripted.connections("/flood/asked"), 0)


if __name__ == "__main__":
    unittest.main()
