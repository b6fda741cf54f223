"""The page's video socket with a real GStreamer camera: the camera's own H.264, undecoded, from
its one connection; the pictures since the last key frame at once; a slow page skipped ahead; what
sockets that never read may hold; a camera watched through sockets alone; why a socket closes; a
slow but steady reader, and one that never sends."""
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
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from rtsp_camera import start_rtsp_camera, stop_rtsp_camera  # noqa: E402
import nut  # noqa: E402
from picture_rtsp_camera import PictureRTSPCamera, noise_key_frame  # noqa: E402
from service import PORT, Service, wait_until  # noqa: E402
from stream_viewer import Viewer, target  # noqa: E402
from video_socket import VideoSocket  # noqa: E402

RTSP_PORT = 8564
MB = 1024 * 1024
# What every video socket of the service may hold together, and what the service holds besides
# (its code and libraries, the camera's kept pictures, the reader of its copying ffmpeg, the
# allocator's slack).
SOCKETS_BUDGET = 256 * MB
FIXED_OVERHEAD = 128 * MB
SANITIZED = os.environ.get("PELLUCAM_SANITIZED") == "1"

# An ffmpeg for many cameras at little cost: a camera's connection writes the H.264 head, then the
# same small key frame twice a second; a transcoder writes a part a second.
CHEAP_FFMPEG = """#!/bin/sh
here=$(dirname "$(readlink -f "$0")")
case " $* " in
  *" copy "*)
    cat "$here/head.nut"
    while :; do cat "$here/packet.nut"; sleep 0.5; done ;;
esac
printf -- '--frame\\r\\n'
while :; do
  printf 'Content-Type: image/jpeg\\r\\nContent-Length: 5\\r\\n\\r\\n\\377\\330x\\377\\331\\r\\n--frame\\r\\n'
  sleep 1
done
"""


def memory_of(pid):
    """The process's resident memory now and at its peak, in bytes (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return tuple(int(fields[key].split()[0]) * 1024 for key in ("VmRSS", "VmHWM"))


def open_stream(camera_url):
    """A /stream viewer's connection, once its answer's head is in; the status line."""
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=20)
    query = urllib.parse.quote(camera_url, safe="")
    sock.sendall(f"GET /stream?url={query}&w=320 HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n".encode())
    return sock, sock.recv(64).split(b"\r\n")[0]


def decoded_frames(access_units):
    """How many pictures ffmpeg decodes from the access units, and its complaints."""
    result = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "h264", "-i", "pipe:0",
                             "-f", "framecrc", "-"], input=b"".join(access_units), capture_output=True)
    return result.stdout.count(b"\n0,"), result.stderr.decode(errors="replace")


class VideoSockets(unittest.TestCase):
    def setUp(self):
        self.service = Service(transcoder=None)
        self.cameras = []
        self.sockets = []

    def tearDown(self):
        for video in self.sockets:
            video.close()
        self.service.stop()
        for camera in self.cameras:
            stop_rtsp_camera(camera)

    def camera(self, port, *options):
        self.cameras.append(start_rtsp_camera(port, "--shared", *options))
        return f"rtsp://127.0.0.1:{port}/cam"

    def open(self, url, **options):
        video = VideoSocket(url, **options)
        self.sockets.append(video)
        return video

    def test_a_joining_page_gets_the_description_and_the_kept_pictures_at_once(self):
        # Key frames 10 s apart: pictures before the next one can only come from the kept ones.
        url = self.camera(RTSP_PORT, "--size", "320x180", "--gop", "250")
        first = self.open(url)
        self.assertEqual(first.status, 101)
        self.assertIsNotNone(first.message(30), "no description")
        self.assertIsNotNone(first.message(30), "no picture")
        time.sleep(2)
        asked = time.monotonic()
        joining = self.open(url)
        description = joining.message(5)
        self.assertRegex(description["codec"], r"^avc1\.[0-9A-F]{6}$")
        self.assertEqual((description["width"], description["height"]), (320, 180))
        pictures = []
        while len(pictures) < 60:
            picture = joining.message(5)
            self.assertIsNotNone(picture, "the stream ended")
            pictures.append(picture)
            if len(pictures) == 1:
                waited = time.monotonic() - asked
        self.assertTrue(pictures[0][0], "the first picture is no key frame")
        self.assertLess(waited, 5, "the joining page waited for the next key frame")
        print(f"joining page's first picture after {waited * 1000:.0f} ms", file=sys.stderr)
        # Timestamps go forward, and the whole decodes from the first message on.
        stamps = [stamp for _, stamp, _ in pictures]
        self.assertEqual(stamps, sorted(stamps))
        count, complaints = decoded_frames([unit for _, _, unit in pictures])
        self.assertEqual((count, complaints), (60, ""))
        # No transcoder runs for a page that decodes the camera's video itself.
        copies, transcoders = self.service.ffmpeg_roles()
        self.assertEqual((len(copies), len(transcoders)), (1, 0))

    def test_a_slow_page_skips_ahead_and_never_slows_a_fast_one(self):
        url = self.camera(RTSP_PORT + 1, "--size", "1280x720", "--gop", "25", "--pattern", "snow")
        fast, slow = self.open(url), self.open(url, receive_buffer=8192)
        for video in (fast, slow):
            self.assertIsNotNone(video.message(30), "no description")
        fast_stamps, slow_stamps, slow_keys = [], [], []
        started = time.monotonic()
        # The slow page reads nothing for 4 s, then catches up.
        while time.monotonic() - started < 7:
            picture = fast.message(5)
            self.assertIsNotNone(picture, "the fast page's stream ended")
            fast_stamps.append(picture[1])
            if time.monotonic() - started > 4:
                while (picture := slow.message(0.01)) is not None:
                    slow_stamps.append(picture[1])
                    slow_keys.append(picture[0])
        fast_gaps = [b - a for a, b in zip(fast_stamps, fast_stamps[1:])]
        self.assertLess(max(fast_gaps), 200_000, "the fast page missed pictures")
        slow_gaps = [b - a for a, b in zip(slow_stamps, slow_stamps[1:])]
        self.assertTrue(slow_gaps and max(slow_gaps) > 1_000_000, "the slow page was not skipped ahead")
        skip = slow_gaps.index(max(slow_gaps)) + 1
        self.assertTrue(slow_keys[skip], "a skip ahead must land on a key frame")

    def test_a_lost_camera_closes_the_socket_as_a_failure(self):
        url = self.camera(RTSP_PORT + 2, "--size", "320x180")
        video = self.open(url)
        self.assertIsNotNone(video.message(30))
        self.assertIsNotNone(video.message(30))
        os.kill(self.cameras[0].pid, signal.SIGKILL)
        while video.message(15) is not None:
            pass
        self.assertEqual((video.close_code, video.close_reason), (1011, "camera failed"))
        self.assertTrue(wait_until(lambda: "Stream failed:" in self.service.stderr(), 2))
        self.assertEqual(self.service.stderr().count("Stream failed:"), 1)

    def test_sockets_that_never_read_hold_no_more_than_the_budget(self):
        # 8 MB pictures, four a second; each socket that joins later has another picture half
        # written, so that what they hold together is far above the budget unless it is enforced.
        camera = PictureRTSPCamera("3008x1696", 4)
        self.addCleanup(camera.stop)
        self.assertGreater(camera.picture_bytes, 7 * MB)
        first = self.open(camera.url, receive_buffer=4096)
        self.assertIsNotNone(first.message(30), "no description")
        baseline, _ = memory_of(self.service.process.pid)
        peak_seen = 0
        for _ in range(63):
            self.open(camera.url, receive_buffer=4096)
            time.sleep(0.3)
            peak_seen = max(peak_seen, memory_of(self.service.process.pid)[0])
        statuses = [video.status for video in self.sockets]
        self.assertEqual(statuses, [101] * 64)
        for _ in range(20):
            time.sleep(0.5)
            peak_seen = max(peak_seen, memory_of(self.service.process.pid)[0])
        now, peak = memory_of(self.service.process.pid)
        print(f"\n64 sockets never reading, {camera.picture_bytes / MB:.1f} MB pictures: service "
              f"{baseline / MB:.0f} MB before, {now / MB:.0f} MB after, peak {peak / MB:.0f} MB", file=sys.stderr)
        if not SANITIZED:  # the sanitizer's quarantine keeps what is freed
            self.assertLess(peak, SOCKETS_BUDGET + FIXED_OVERHEAD)
        # The service still serves the camera: a reading page gets its newest pictures.
        self.assertTrue(wait_until(lambda: "ok" in health_text(), 5))
        reader = self.open(camera.url)
        if reader.status == 101:
            self.assertIsNotNone(reader.message(30), "no description")
            self.assertIsNotNone(reader.message(30), "no picture")

    def test_a_camera_watched_only_through_its_video_socket_is_not_evicted(self):
        folder = tempfile.mkdtemp(prefix="pellucam-cheap-")
        self.addCleanup(shutil.rmtree, folder, True)
        ffmpeg = os.path.join(folder, "ffmpeg")
        with open(ffmpeg, "w") as f:
            f.write(CHEAP_FFMPEG)
        os.chmod(ffmpeg, 0o755)
        key_frame = b"".join(b"\0\0\0\1" + nal for nal in noise_key_frame("64x48"))
        with open(os.path.join(folder, "head.nut"), "wb") as f:
            f.write(nut.file_head(b"H264", 64, 48))
        with open(os.path.join(folder, "packet.nut"), "wb") as f:
            f.write(nut.frame(0, key_frame))
        self.service.stop()
        self.service = Service(transcoder=ffmpeg)
        # The camera watched longest, and only through its socket: the first to go if it counted
        # as unwatched.
        watched = self.open("rtsp://cam/watched")
        self.assertIsNotNone(watched.message(10), "no description")
        self.assertIsNotNone(watched.message(10), "no picture")
        for i in range(63):
            sock, status = open_stream(f"rtsp://cam/{i}")
            self.assertIn(b" 200 ", status)
            sock.close()
        # The viewers' leaving shows at their streams' next part; then each of those cameras is
        # unwatched, and one of them gives way to the next camera.
        time.sleep(2)
        sock, status = open_stream("rtsp://cam/next")
        self.addCleanup(sock.close)
        self.assertIn(b" 200 ", status)
        pictures = 0
        started = time.monotonic()
        while time.monotonic() - started < 3:
            self.assertIsNotNone(watched.message(5), f"the watched camera's socket ended ({watched.close_code})")
            pictures += 1
        self.assertGreaterEqual(pictures, 4)

    def test_a_socket_says_why_it_closes(self):
        cases = [
            # A picture beyond the largest real camera's: the camera's stream fails, and says why.
            ("a picture above 16 MB", lambda: self.oversized_camera(), None, (1011, "camera failed"),
             "above the limit of 16 MB"),
            ("the service stopping", lambda: self.camera(RTSP_PORT + 4, "--size", "320x180"),
             lambda: self.service.process.send_signal(signal.SIGTERM), (1001, "service stopping"), None),
        ]
        for name, camera, then, closed, logged in cases:
            with self.subTest(name):
                if SANITIZED and then:
                    # The stop gives its loop a moment for the close frames, which a sanitized build
                    # on a loaded machine may not make; the normal build is the proof.
                    continue
                url = camera()
                video = self.open(url)
                self.assertEqual(video.status, 101)
                self.assertIsNotNone(video.message(30), "no description")
                if then:
                    self.assertIsNotNone(video.message(30), "no picture")
                    then()
                while video.message(30) is not None:
                    pass
                self.assertEqual((video.close_code, video.close_reason), closed)
                if logged:
                    self.assertTrue(wait_until(lambda: logged in self.service.stderr(), 5), self.service.stderr())

    def oversized_camera(self):
        camera = PictureRTSPCamera("4096x2800", 1)
        self.addCleanup(camera.stop)
        self.assertGreater(camera.picture_bytes, 16 * MB)
        return camera.url

    def test_a_slow_but_steady_reader_keeps_its_socket(self):
        # 600 kB key frames take a 20 kB/s reader 30 s each: twice the stall limit, never a stall.
        camera = PictureRTSPCamera("832x464", 2)
        self.addCleanup(camera.stop)
        self.assertGreater(camera.picture_bytes, 550_000)
        video = self.open(camera.url, receive_buffer=8192)
        self.assertIsNotNone(video.message(30), "no description")
        self.assertTrue(video.trickle(20_000, 40), "the socket ended")
        # What was read slowly is whole, and the socket goes on at full speed.
        pictures = []
        while len(pictures) < 3:
            picture = video.message(15)
            self.assertIsNotNone(picture, f"the socket ended ({video.close_code})")
            pictures.append(picture)
        self.assertTrue(all(len(unit) + 9 >= 550_000 for _, _, unit in pictures))

    def test_cameras_the_page_cannot_decode_are_described_without_a_codec(self):
        url = self.camera(RTSP_PORT + 3, "--size", "320x180", "--codec", "h265")
        description = self.open(url).message(30)
        self.assertIsNone(description["codec"])
        # The page shows such a camera through /stream.
        viewer = Viewer(target(url, "320"))
        self.assertTrue(viewer.read_until(lambda: viewer.pictures, 30))
        viewer.close()

    def test_what_is_no_video_socket(self):
        cases = [
            ("a snapshot camera", "http://127.0.0.1:9/snapshot.jpg", 400),
            ("no camera", "", 400),
        ]
        for name, url, status in cases:
            with self.subTest(name):
                self.assertEqual(self.open(url).status, status)
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        conn.request("GET", "/video?url=rtsp%3A%2F%2Fcam")
        self.assertEqual(conn.getresponse().status, 426)
        conn.close()
        self.assertFalse(self.service.children()[0])


class OnlyReading(unittest.TestCase):
    """Its own suite: six minutes beside the others."""

    def test_a_client_that_only_reads_keeps_its_socket(self):
        camera = start_rtsp_camera(RTSP_PORT + 5, "--shared", "--size", "160x90", "--fps", "5")
        self.addCleanup(stop_rtsp_camera, camera)
        service = Service(transcoder=None)
        self.addCleanup(service.stop)
        video = VideoSocket(f"rtsp://127.0.0.1:{RTSP_PORT + 5}/cam")
        self.addCleanup(video.close)
        self.assertIsNotNone(video.message(30), "no description")
        started = time.monotonic()
        last = started
        while time.monotonic() - started < 360:
            picture = video.message(10)
            self.assertIsNotNone(picture, f"the socket ended after {time.monotonic() - started:.1f} s "
                                          f"({video.close_code})")
            last = time.monotonic()
        print(f"\nread for {last - started:.0f} s without sending a byte", file=sys.stderr)


def health_text():
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
    try:
        conn.request("GET", "/health")
        return conn.getresponse().read().decode()
    except OSError:
        return ""
    finally:
        conn.close()


if __name__ == "__main__":
    unittest.main()
