"""The real ffmpeg behind the service: a part per camera picture (none repeated, none held back), a
quiet log that still tells why a camera failed, and the bound on picture size."""
import hashlib
import http.server
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from mjpeg import jpeg_size  # noqa: E402
from rtsp_camera import start_rtsp_camera, stop_rtsp_camera  # noqa: E402
from service import LINGER, PORT, Service, wait_until  # noqa: E402

RTSP_PORT = 8556
WIDTH = 480


class PartStream:
    """One viewer of /stream; each JPEG part with the monotonic time its last byte arrived."""

    def __init__(self, camera_url, width=WIDTH):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=1)
        target = "/stream?url=" + urllib.parse.quote(camera_url, safe="") + f"&w={width}"
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:7788\r\nConnection: close\r\n\r\n".encode())
        self.raw = b""
        self.data = b""
        self.left = 0
        self.skip = 0
        self.status = None
        self.parts = []
        self.open = True

    def read_for(self, seconds, until_parts=None):
        deadline = time.monotonic() + seconds
        while self.open and time.monotonic() < deadline:
            if until_parts is not None and len(self.parts) >= until_parts:
                break
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            if not chunk:
                self.open = False
                break
            self.raw += chunk
            if self.status is None:
                if b"\r\n\r\n" not in self.raw:
                    continue
                head, self.raw = self.raw.split(b"\r\n\r\n", 1)
                self.status = int(head.split(b" ", 2)[1])
            if self.status != 200:
                continue  # a short error text, no pictures
            self._dechunk()
            self._take_parts(time.monotonic())
        return self.parts

    def _dechunk(self):
        while True:
            if self.left:
                taken = self.raw[:self.left]
                self.data += taken
                self.raw = self.raw[len(taken):]
                self.left -= len(taken)
                if self.left:
                    return
                self.skip = 2
            if self.skip:
                dropped = min(self.skip, len(self.raw))
                self.raw, self.skip = self.raw[dropped:], self.skip - dropped
                if self.skip:
                    return
            line_end = self.raw.find(b"\r\n")
            if line_end < 0:
                return
            self.left = int(self.raw[:line_end].split(b";")[0], 16)
            self.raw = self.raw[line_end + 2:]
            if self.left == 0:
                self.open = False
                return

    def _take_parts(self, now):
        while True:
            start = self.data.find(b"\xff\xd8")
            end = self.data.find(b"\xff\xd9", start + 2) if start >= 0 else -1
            if end < 0:
                return
            self.parts.append((self.data[start:end + 2], now))
            self.data = self.data[end + 2:]

    def close(self):
        self.sock.close()


def lumas(jpegs):
    """Mean brightness of each JPEG."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "jpeg_pipe", "-i", "pipe:0", "-vf",
                          "scale=8:8:flags=area,format=gray", "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:1"],
                         input=b"".join(jpegs), capture_output=True, timeout=60, check=True).stdout
    return [sum(out[i * 64:(i + 1) * 64]) / 64 for i in range(len(jpegs))]


def rows(jpegs, width):
    """One row of grey pixels from the top of each JPEG."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "jpeg_pipe", "-i", "pipe:0", "-vf",
                          f"scale={width}:90,format=gray,crop={width}:1:0:11", "-fps_mode", "passthrough", "-f",
                          "rawvideo", "pipe:1"],
                         input=b"".join(jpegs), capture_output=True, timeout=60, check=True).stdout
    return [out[i * width:(i + 1) * width] for i in range(len(jpegs))]


def shift_between(a, b):
    """How far row b lies to the right of row a (negative: to the left), best circular match."""
    n = len(a)
    best = min(range(n), key=lambda s: sum(abs(a[(i - s) % n] - b[i]) for i in range(n)))
    return best - n if best > n // 2 else best


class RTSPCameras(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(transcoder=None)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def tearDown(self):
        self.assertTrue(wait_until(self.service.no_children, LINGER + 5), "ffmpeg left behind")

    def watch(self, options, seconds, first_timeout=30):
        """Parts of a camera started with `options`, read for `seconds` after the first."""
        camera = start_rtsp_camera(RTSP_PORT, *options)
        viewer = PartStream(f"rtsp://127.0.0.1:{RTSP_PORT}/cam")
        try:
            viewer.read_for(first_timeout, until_parts=1)
            self.assertEqual(viewer.status, 200)
            self.assertTrue(viewer.parts, f"no picture within {first_timeout} s")
            # Counted from a second after the first picture: the pictures that came with it arrive
            # in a burst.
            viewer.read_for(1)
            started = time.monotonic()
            viewer.read_for(seconds)
            return [p for p in viewer.parts if p[1] >= started], time.monotonic() - started
        finally:
            viewer.close()
            stop_rtsp_camera(camera)

    def test_every_kind_of_camera_plays_a_part_per_picture(self):
        cameras = [
            ("5 fps", 5, ["--fps", "5", "--gop", "10"]),
            ("10 fps", 10, ["--fps", "10", "--gop", "20"]),
            ("15 fps", 15, ["--fps", "15", "--gop", "30"]),
            ("25 fps", 25, ["--fps", "25", "--gop", "50"]),
            ("30 fps", 30, ["--fps", "30", "--gop", "60"]),
            ("B-frames", 10, ["--fps", "10", "--gop", "20", "--bframes", "2"]),
            ("audio track", 10, ["--fps", "10", "--gop", "20", "--audio"]),
            ("H.265", 10, ["--fps", "10", "--gop", "20", "--codec", "h265"]),
        ]
        for name, fps, options in cameras:
            with self.subTest(camera=name):
                parts, seconds = self.watch(options + ["--size", "640x360"], 4)
                self.assertTrue(parts, "the stream stopped")
                self.assertEqual(jpeg_size(parts[0][0]), (480, 270))
                # The ball moves in every camera picture: two equal parts in a row are a repeat.
                repeats = sum(hashlib.sha1(a[0]).digest() == hashlib.sha1(b[0]).digest()
                              for a, b in zip(parts, parts[1:]))
                self.assertEqual(repeats, 0, f"{repeats} repeated parts of {len(parts)}")
                # Never more parts than the camera made pictures; a loaded machine may deliver
                # fewer in time, but not a rate of its own.
                self.assertLessEqual(len(parts), fps * seconds + 2, f"{len(parts)} parts in {seconds:.1f} s")
                self.assertGreaterEqual(len(parts), fps * 4 * 0.5, f"{len(parts)} parts in {seconds:.1f} s")

    def test_pictures_of_a_camera_with_b_frames_come_in_order(self):
        # The picture moves 8 pixels sideways per camera frame (2 in a row 160 wide): a picture out
        # of order would move back, a repeat would stand still.
        parts, _ = self.watch(["--fps", "10", "--gop", "20", "--bframes", "2", "--size", "640x360",
                               "--pattern", "smpte", "--speed", "8"], 3)
        lines = rows([p[0] for p in parts], 160)
        shifts = [shift_between(a, b) for a, b in zip(lines, lines[1:])]
        self.assertGreater(len(shifts), 10)
        direction = 1 if sum(shifts) > 0 else -1
        self.assertTrue(all(1 <= s * direction <= 6 for s in shifts), shifts)

    def test_black_and_white_keep_their_levels(self):
        # A camera's video is limited-range, a JPEG full-range: black must come out at 0, white at
        # 255, not at 16 and 235 (range never widened) nor clipped (widened twice).
        for pattern, low, high in [("black", 0, 3), ("white", 252, 255)]:
            with self.subTest(pattern=pattern):
                parts, _ = self.watch(["--fps", "10", "--gop", "20", "--size", "320x180", "--pattern", pattern], 1)
                levels = lumas([p[0] for p in parts[-3:]])
                self.assertTrue(levels)
                self.assertTrue(all(low <= level <= high for level in levels), levels)

    def test_a_viewer_joining_a_shared_camera_leaves_the_first_one_playing(self):
        # The camera's timestamps step back for the stream already running when another joins.
        camera = start_rtsp_camera(RTSP_PORT, "--fps", "10", "--gop", "10", "--shared")
        first = PartStream(f"rtsp://127.0.0.1:{RTSP_PORT}/cam")
        second = None
        try:
            first.read_for(30, until_parts=1)
            self.assertTrue(first.parts, "no picture within 30 s")
            second = PartStream(f"rtsp://127.0.0.1:{RTSP_PORT}/cam")
            second.read_for(30, until_parts=1)
            self.assertTrue(second.parts, "no picture for the second viewer within 30 s")
            joined = time.monotonic()
            first.read_for(3)
            self.assertTrue(first.open, "the first viewer's stream ended")
            self.assertGreater(sum(when > joined for _, when in first.parts), 10)
        finally:
            first.close()
            if second:
                second.close()
            stop_rtsp_camera(camera)

    def test_8k_plays_and_a_larger_picture_is_refused_with_a_reason(self):
        parts, _ = self.watch(["--size", "7680x4320", "--fps", "1", "--gop", "1"], 2, first_timeout=40)
        self.assertTrue(parts, "the 8K stream stopped")
        self.assertEqual(jpeg_size(parts[0][0]), (480, 270))

        camera = start_rtsp_camera(RTSP_PORT, "--size", "8192x5120", "--fps", "1", "--gop", "1")
        viewer = PartStream(f"rtsp://127.0.0.1:{RTSP_PORT}/cam")
        try:
            viewer.read_for(40)
        finally:
            viewer.close()
            stop_rtsp_camera(camera)
        self.assertEqual(viewer.status, 502)
        self.assertFalse(viewer.parts)
        self.assertIn("Picture size 8192x5120 exceeds specified max pixel count 40000000", self.service.stderr())

    def test_a_steady_stream_adds_nothing_to_the_log_and_a_refused_one_says_why(self):
        camera = start_rtsp_camera(RTSP_PORT, "--fps", "10", "--gop", "20")
        try:
            before = len(self.service.stderr())
            viewer = PartStream(f"rtsp://127.0.0.1:{RTSP_PORT}/cam")
            try:
                self.assertGreater(len(viewer.read_for(30, until_parts=20)), 10)
                log = self.service.stderr()[before:]
            finally:
                viewer.close()
        finally:
            stop_rtsp_camera(camera)
        lines = log.splitlines()
        self.assertEqual(len(lines), 1, log)
        self.assertIn("Ondrix Streaming started: rtsp://127.0.0.1:8556/cam", lines[0])

        self.assertTrue(wait_until(self.service.no_children, LINGER + 5))
        before = len(self.service.stderr())
        viewer = PartStream("rtsp://admin:secret@127.0.0.1:9/cam")
        try:
            viewer.read_for(20)
        finally:
            viewer.close()
        self.assertEqual(viewer.status, 502)
        log = self.service.stderr()[before:]
        self.assertIn("rtsp://***@127.0.0.1:9/cam: Connection refused", log)
        self.assertNotIn("secret", log)


class SlowSnapshotCamera:
    """An HTTP camera that takes a second over every answer, each a picture of another brightness,
    and notes when each answer had been sent."""

    LEVELS = ("0x202020", "0x808080", "0xe0e0e0")

    def __init__(self):
        self.pictures = [subprocess.run(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", f"color=c={c}:s=640x360", "-frames:v",
             "1", "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"], capture_output=True, check=True).stdout
            for c in self.LEVELS]
        self.sent = []
        camera = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                time.sleep(1.0)
                number = len(camera.sent)
                body = camera.pictures[number % 3]
                self.send_response(200)
                self.send_header("Content-Type", "image/jpeg")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    return  # the viewer's stream has ended
                self.wfile.flush()
                camera.sent.append(time.monotonic())

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/picture.jpg"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class SnapshotCameras(unittest.TestCase):
    def test_a_picture_is_out_before_the_camera_answers_again(self):
        camera = SlowSnapshotCamera()
        try:
            with Service(transcoder=None) as service:
                viewer = PartStream(camera.url)
                try:
                    viewer.read_for(9)
                finally:
                    viewer.close()
                self.assertTrue(wait_until(service.no_children, LINGER + 5))
        finally:
            camera.stop()
        self.assertEqual(viewer.status, 200)
        levels = lumas([p[0] for p in viewer.parts])
        # Which answer each part shows: brightness tells the three pictures apart, in turn.
        shown = []
        for (_, when), level in zip(viewer.parts, levels):
            picture = min(range(3), key=lambda k: abs(level - (0x20, 0x80, 0xE0)[k]))
            shown.append((picture, when))
        self.assertGreaterEqual(len(shown), 4, shown)
        # A full-range JPEG in, a full-range JPEG out: each grey keeps its level.
        for (picture, _), level in zip(shown, levels):
            self.assertLessEqual(abs(level - (0x20, 0x80, 0xE0)[picture]), 3, levels)
        for number, (picture, when) in enumerate(shown):
            self.assertEqual(picture, number % 3, "a picture was skipped or repeated")
            if number + 1 < len(camera.sent):
                self.assertLess(when, camera.sent[number + 1], f"picture {number} waited for the next one")


if __name__ == "__main__":
    unittest.main()
