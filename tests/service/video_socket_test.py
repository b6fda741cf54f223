"""The page's video socket with a real GStreamer camera: the camera's own H.264, undecoded, from
its one connection; the pictures since the last key frame at once; a slow page skipped ahead."""
import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from rtsp_camera import start_rtsp_camera, stop_rtsp_camera  # noqa: E402
from service import PORT, Service, wait_until  # noqa: E402
from stream_viewer import Viewer, target  # noqa: E402
from video_socket import VideoSocket  # noqa: E402

RTSP_PORT = 8564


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
        self.assertEqual(video.close_code, 1011)
        self.assertTrue(wait_until(lambda: "Stream failed:" in self.service.stderr(), 2))
        self.assertEqual(self.service.stderr().count("Stream failed:"), 1)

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


if __name__ == "__main__":
    unittest.main()
