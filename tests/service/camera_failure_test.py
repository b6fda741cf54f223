"""Real cameras that fail while watched, and what real clients make of the stream: the real ffmpeg
reading a GStreamer RTSP camera and an Apache snapshot camera through the service."""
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
from apache_camera import ApacheCamera  # noqa: E402
from mjpeg import NEXT_PART_HEAD, PART_HEAD, jpeg_size  # noqa: E402
from rtsp_camera import start_rtsp_camera, stop_rtsp_camera  # noqa: E402
from service import LINGER, PORT, Service, wait_until  # noqa: E402
from stream_viewer import Viewer, target  # noqa: E402

RTSP_PORT = 8555



RTSP_URL = f"rtsp://127.0.0.1:{RTSP_PORT}/cam"


class CameraFailures(unittest.TestCase):
    def setUp(self):
        self.camera = start_rtsp_camera(RTSP_PORT, "--size", "320x180")
        self.service = Service(transcoder=None)

    def tearDown(self):
        self.service.stop()
        stop_rtsp_camera(self.camera)

    def ffmpeg_count(self):
        return len(self.service.working_children())

    def test_a_camera_that_drops_or_stalls_ends_the_stream_as_a_failure(self):
        for how in ("killed", "stopped"):
            with self.subTest(how=how):
                viewer = Viewer(target(RTSP_URL))
                self.assertTrue(viewer.read_until(lambda: len(viewer.pictures) >= 3, 30), "no pictures")
                started = time.monotonic()
                if how == "killed":
                    stop_rtsp_camera(self.camera)
                else:
                    os.kill(self.camera.pid, signal.SIGSTOP)
                # The stream closes without its last chunk, after whole pictures only.
                viewer.read_until(lambda: False, 30)
                self.assertEqual(viewer.ended, "closed")
                self.assertTrue(viewer.body in (b"", PART_HEAD), viewer.body[:80])
                # A stopped camera is given up 6 s after its last picture, however young the stream.
                self.assertLess(time.monotonic() - started, 12)
                self.assertTrue(wait_until(lambda: self.ffmpeg_count() == 0, 5))
                reason = "camera ended the stream" if how == "killed" else "no picture for 6 s"
                self.assertIn(f"Stream failed: {RTSP_URL}: {reason}\n", self.service.stderr())
                viewer.close()

                # Back again: a new request plays.
                stop_rtsp_camera(self.camera)
                self.camera = start_rtsp_camera(RTSP_PORT, "--size", "320x180")
                again = Viewer(target(RTSP_URL))
                self.assertTrue(again.read_until(lambda: len(again.pictures) >= 1, 30), "no picture after the return")
                again.close()
                # The transcoder goes after its linger; the camera connection stays a while for a return.
                self.assertTrue(wait_until(self.service.no_transcoders, LINGER + 5))

    def test_a_camera_that_is_down_is_502(self):
        stop_rtsp_camera(self.camera)
        viewer = Viewer(target(RTSP_URL))
        viewer.read_until(lambda: False, 30)
        self.assertEqual(viewer.status(), 502)
        viewer.close()
        self.assertTrue(wait_until(lambda: self.ffmpeg_count() == 0, 5))

    def test_ffprobe_and_curl_read_the_stream(self):
        url = "http://127.0.0.1:%d%s" % (PORT, target(RTSP_URL))
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width", "-of",
                                "csv=p=0", url], capture_output=True, text=True, timeout=60)
        self.assertEqual(probe.stdout.split(), ["mjpeg,1280"], probe.stderr)

        with tempfile.TemporaryDirectory() as folder:
            picture = os.path.join(folder, "picture.jpg")
            # ffmpeg's own multipart reader takes the stream as its input.
            subprocess.run(["ffmpeg", "-v", "error", "-f", "mpjpeg", "-i", url, "-frames:v", "1", "-y", picture],
                           check=True, timeout=60)
            with open(picture, "rb") as f:
                self.assertEqual(jpeg_size(f.read()), (1280, 720))

            body = os.path.join(folder, "body")
            curl = subprocess.run(["curl", "-sS", "--max-time", "4", "-o", body, url], capture_output=True, text=True)
            self.assertEqual(curl.returncode, 28, curl.stderr)  # still streaming when the time ran out
            with open(body, "rb") as f:
                self.assertTrue(f.read().startswith(PART_HEAD + b"\xff\xd8"))
        # The transcoder goes after its linger; the camera connection stays a while for a return.
        self.assertTrue(wait_until(self.service.no_transcoders, LINGER + 5))


class SnapshotCameraFailures(unittest.TestCase):
    def test_a_snapshot_camera_that_goes_away_ends_the_stream_and_plays_again_when_back(self):
        workdir = tempfile.mkdtemp(prefix="pellucam-snapshot-")
        camera = ApacheCamera(workdir)
        camera.start()
        try:
            with Service(transcoder=None) as service:
                url = camera.url("/open/picture.jpg")
                viewer = Viewer(target(url, "320"))
                self.assertTrue(viewer.read_until(lambda: len(viewer.pictures) >= 3, 30), "no pictures")
                camera.stop()
                started = time.monotonic()
                viewer.read_until(lambda: False, 30)
                self.assertEqual(viewer.ended, "closed")
                self.assertLess(time.monotonic() - started, 12)
                # With what the last fetch met, for a snapshot camera.
                self.assertIn(f"Stream failed: {url}: no picture for 6 s (last fetch: ", service.stderr())
                viewer.close()
                self.assertTrue(wait_until(service.no_children, LINGER + 5))

                # While it is away, a new viewer gets the 502 within 5 s; once back, pictures.
                down = Viewer(target(url, "320"))
                down.read_until(lambda: down.head is not None, 15)
                self.assertEqual(down.status(), 502)
                down.close()
                camera.start()
                again = Viewer(target(url, "320"))
                self.assertTrue(again.read_until(lambda: again.pictures, 30), "no picture after the return")
                again.close()
                self.assertTrue(wait_until(service.no_children, LINGER + 5))
        finally:
            camera.stop()
            shutil.rmtree(workdir, ignore_errors=True)


WIDTHS = [(None, 1280), ("1", 320), ("320", 320), ("321", 480), ("480", 480), ("700", 960), ("1280", 1280),
          ("5000", 1280), ("12345678901234567890", 1280), ("0", 1280), ("-3", 1280), ("abc", 1280),
          ("480px", 1280), ("", 1280)]


class Widths(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.camera = start_rtsp_camera(RTSP_PORT, "--size", "320x180")
        cls.workdir = tempfile.mkdtemp(prefix="pellucam-widths-")
        cls.snapshots = ApacheCamera(cls.workdir)
        cls.snapshots.start()
        cls.service = Service(transcoder=None)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.snapshots.stop()
        shutil.rmtree(cls.workdir, ignore_errors=True)
        stop_rtsp_camera(cls.camera)

    def test_pictures_come_out_at_the_width_asked_for(self):
        cameras = {"rtsp": RTSP_URL, "snapshot": self.snapshots.url("/open/picture.jpg")}
        for kind, url in cameras.items():
            # A few at a time: each is a real ffmpeg on a 2-core machine.
            for batch in range(0, len(WIDTHS), 5):
                cases = WIDTHS[batch:batch + 5]
                viewers = [Viewer(target(url, width)) for width, _ in cases]
                threads = [threading.Thread(target=v.read_until, args=(lambda v=v: v.pictures, 40)) for v in viewers]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                for (width, expected), viewer in zip(cases, viewers):
                    with self.subTest(camera=kind, w=width):
                        self.assertTrue(viewer.pictures, "no picture")
                        self.assertEqual(jpeg_size(viewer.pictures[0])[0], expected)
                    viewer.close()
                # The transcoders go after their linger; an RTSP camera's connection stays a while.
                self.assertTrue(wait_until(self.service.no_transcoders, LINGER + 10))


if __name__ == "__main__":
    unittest.main()
