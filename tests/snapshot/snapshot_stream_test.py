"""Snapshot cameras end to end: the real program and ffmpeg against a real Apache 2."""
import os
import re
import socket
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from apache_camera import DIGEST_PATH, ApacheCamera  # noqa: E402
from mjpeg import NEXT_PART_HEAD, PART_HEAD  # noqa: E402
from service import LINGER, PORT, Service, wait_until  # noqa: E402

RAW = ("admin", "p@ss:w%rd")               # "%rd" is no escape, so it stays as typed
ENCODED = ("admin", "p%40ss%3Aw%25rd")     # the same password, percent-encoded


def read_side_by_side(cameras, *read_args):
    """One viewer per camera, all reading at once; closed when done."""
    viewers = {name: Viewer(url) for name, url in cameras.items()}
    threads = [threading.Thread(target=v.read_for, args=read_args) for v in viewers.values()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for v in viewers.values():
        v.close()
    return viewers


class Viewer:
    """One /stream request on a raw socket, collecting whole multipart JPEG parts."""

    def __init__(self, camera_url, more_query=""):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        target = "/stream?url=" + urllib.parse.quote(camera_url, safe="") + more_query
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode())
        self.raw = b""
        self.headers = None
        self.body = b""
        self.parts = []

    def _dechunk(self):
        while True:
            line_end = self.raw.find(b"\r\n")
            if line_end < 0:
                return
            size = int(self.raw[:line_end].split(b";")[0], 16)
            if len(self.raw) < line_end + 2 + size + 2:
                return
            self.body += self.raw[line_end + 2:line_end + 2 + size]
            self.raw = self.raw[line_end + 2 + size + 2:]

    def _split_parts(self):
        # Each picture is followed at once by the next part's head.
        if not self.body.startswith(PART_HEAD):
            return
        while True:
            end = self.body.find(NEXT_PART_HEAD, len(PART_HEAD))
            if end < 0:
                return
            self.parts.append(self.body[len(PART_HEAD):end])
            self.body = self.body[end + 2:]

    def read_for(self, seconds, until_parts=None):
        """Reads for `seconds`, or until `until_parts` parts arrived."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and (until_parts is None or len(self.parts) < until_parts):
            self.sock.settimeout(max(0.05, min(0.5, deadline - time.monotonic())))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            self.raw += data
            if self.headers is None and b"\r\n\r\n" in self.raw:
                self.headers, self.raw = self.raw.split(b"\r\n\r\n", 1)
            if self.headers is not None:
                self._dechunk()
                self._split_parts()
        return self.parts

    def drain_for(self, seconds):
        """Reads and drops the stream as fast as it comes, as a browser would."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, min(0.5, deadline - time.monotonic())))
            try:
                if not self.sock.recv(1 << 20):
                    return
            except socket.timeout:
                continue

    def close(self):
        self.sock.close()


def jpeg_size(data):
    """(width, height) from a JPEG's frame header, or None."""
    if data[:2] != b"\xff\xd8":
        return None
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            return None
        marker = data[i + 1]
        length = int.from_bytes(data[i + 2:i + 4], "big")
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        i += 2 + length
    return None


class SnapshotStreams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="pellucam-cameras-")
        cls.camera = ApacheCamera(cls.workdir)
        cls.camera.start()
        try:
            cls.service = Service(transcoder=None)  # the real ffmpeg, from the search path
        except Exception:
            cls.camera.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.camera.stop()

    def tearDown(self):
        # Every test leaves with its viewers gone: no transcoder may remain.
        self.assertTrue(wait_until(self.service.no_children, LINGER + 5), "ffmpeg left behind")

    def log_since(self, mark, path_prefix):
        return [e for e in self.camera.access_log()[mark:] if e[3].startswith(path_prefix)]

    def test_cameras_with_and_without_credentials_play_1280_wide(self):
        cameras = {
            "digest": self.camera.url(DIGEST_PATH, *RAW),
            "digest-encoded": self.camera.url(DIGEST_PATH + "?snapShotImageType=JPEG", *ENCODED),
            "basic": self.camera.url("/basic/picture.jpg", *RAW),
            "open": self.camera.url("/open/picture.jpg"),
        }
        mark = len(self.camera.access_log())
        viewers = read_side_by_side(cameras, *(25, 2))
        for name, viewer in viewers.items():
            with self.subTest(camera=name):
                self.assertIn(b"multipart/x-mixed-replace; boundary=frame", viewer.headers or b"")
                self.assertGreaterEqual(len(viewer.parts), 1, "no picture")
                self.assertEqual(jpeg_size(viewer.parts[0]), (1280, 720))

        digest = self.log_since(mark, "/ISAPI/")
        self.assertGreaterEqual(len(digest), 4)
        # The two Digest viewers differ by the query; each poller is challenged once, then reuses the
        # nonce with a rising count: one request per poll, and the password never in clear again.
        for target in {e[3] for e in digest}:
            entries = [e for e in digest if e[3] == target]
            statuses = [e[2] for e in entries]
            self.assertEqual(statuses.count(401), 1, statuses)
            self.assertGreaterEqual(statuses.count(200), 2, statuses)
            counts = [re.search(r", nc=([0-9a-f]{8}), ", e[4]).group(1) for e in entries if e[2] == 200]
            self.assertEqual(counts, [f"{n:08x}" for n in range(1, len(counts) + 1)])
            for e in entries:
                if e[2] == 200:
                    self.assertRegex(e[4], r'^Digest username="admin", realm="cam", ')
        # Basic only on the very first request to this camera, before it challenged.
        self.assertLessEqual(len([e for e in digest if e[4].startswith("Basic ")]), 2)
        basic = self.log_since(mark, "/basic/")
        self.assertGreaterEqual(len(basic), 2)
        self.assertEqual({e[2] for e in basic}, {200}, "no 401 for a Basic camera")

    def test_digest_camera_is_one_request_per_poll_without_basic(self):
        url = self.camera.url(DIGEST_PATH + "?measure=1", *RAW)
        mark = len(self.camera.access_log())
        viewer = Viewer(url)
        try:
            self.assertTrue(viewer.read_for(25, 1), "no picture")
            first = len(self.camera.access_log())
            viewer.drain_for(3)
            polled = self.camera.access_log()[first:]
        finally:
            viewer.close()
        self.assertTrue(wait_until(self.service.no_children, LINGER + 5))
        polled = [e for e in polled if e[3].startswith("/ISAPI/")]
        everything = self.log_since(mark, "/ISAPI/")
        basic = [e for e in everything if e[4].startswith("Basic ")]
        refused = [e for e in polled if e[2] == 401]
        print(f"\nDigest camera, 3 s of one viewer: {len(polled)} requests, {len(refused)} answered 401, "
              f"{len(basic)} with Basic credentials (since the start: {len(everything)} requests)", file=sys.stderr)
        self.assertGreater(len(polled), 10)
        self.assertEqual(basic[1:], [], "Basic after the first request")
        self.assertEqual(refused, [], "a challenge per poll")
        self.assertLessEqual(len(polled), 3 * 1000 / 33 + 2, "more than one request per poll")

    def test_open_camera_gives_one_part_per_poll_over_one_connection(self):
        url = self.camera.url("/open/picture.jpg")
        mark = len(self.camera.access_log())
        viewer = Viewer(url)
        started = time.monotonic()
        try:
            parts = viewer.read_for(8)
        finally:
            viewer.close()
        elapsed = time.monotonic() - started
        polls = self.log_since(mark, "/open/")
        self.assertTrue(wait_until(self.service.no_children, LINGER + 5), "ffmpeg still running")
        connections = {e[0] for e in polls}
        print(f"\nopen camera: {len(polls)} polls and {len(parts)} parts in {elapsed:.1f} s "
              f"over {len(connections)} connection(s)", file=sys.stderr)
        self.assertGreaterEqual(len(parts), 1, "no picture")
        self.assertLessEqual(len(polls), elapsed * 1000 / 33 + 1, "more than one fetch per tick")
        # ffmpeg takes the images at the polling rate: each part is one polled image, none is made
        # up in between (an input assumed at 25 images a second gave 36 parts for 30 polls).
        self.assertLessEqual(len(parts), len(polls))
        self.assertEqual(len(connections), 1)

    def test_viewer_leaving_ends_ffmpeg_and_polling(self):
        viewer = Viewer(self.camera.url("/open/picture.jpg"))
        try:
            self.assertTrue(viewer.read_for(20, 1), "no picture")
            live, _ = self.service.children()
            self.assertEqual(len(live), 1)
            # ffmpeg inherits its three standard streams and nothing else.
            fds = sorted(int(fd) for fd in os.listdir(f"/proc/{live[0]}/fd"))
            self.assertEqual(fds, [0, 1, 2], [os.readlink(f"/proc/{live[0]}/fd/{fd}") for fd in fds])
        finally:
            viewer.close()
        left = time.monotonic()
        self.assertTrue(wait_until(self.service.no_children, LINGER + 5), "ffmpeg still running")

        def quiet():
            before = len(self.camera.access_log())
            time.sleep(0.5)
            return len(self.camera.access_log()) == before
        self.assertTrue(wait_until(quiet, 5), "polling goes on after the viewer left")
        print(f"\npolling stopped within {time.monotonic() - left:.1f} s of the viewer leaving", file=sys.stderr)

    def test_refused_and_foreign_cameras_give_no_picture(self):
        picture = os.path.join(self.workdir, "www", "open", "picture.jpg")
        cameras = {
            "wrong password": self.camera.url(DIGEST_PATH, "admin", "wrong"),
            "file": "file://" + picture,
            "ftp": f"ftp://127.0.0.1:{self.camera.port}/open/picture.jpg",
            "redirect to file": self.camera.url("/tofile"),
        }
        mark = len(self.camera.access_log())
        viewers = read_side_by_side(cameras, *(5,))
        for name, viewer in viewers.items():
            with self.subTest(camera=name):
                self.assertEqual(viewer.parts, [])
        self.assertIsNone(self.service.process.poll(), "the program is still running")
        refused = self.log_since(mark, "/ISAPI/")
        # One try: the first request (Basic for a camera not met yet) and the Digest answer, both
        # refused; then the password is held.
        self.assertEqual([e[2] for e in refused], [401, 401])


if __name__ == "__main__":
    unittest.main()
