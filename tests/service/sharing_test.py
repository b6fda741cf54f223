"""Viewers of one camera share one camera connection, and viewers of one width step one transcoder,
each viewer with a relay of its own; a transcoder lingers a few seconds after its last viewer, an
RTSP camera's connection half a minute after its last transcoder, then they go."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from apache_camera import ApacheCamera, make_jpeg  # noqa: E402
from mjpeg import fake_jpeg, jpeg_size  # noqa: E402
from rtsp_camera import start_rtsp_camera, stop_rtsp_camera  # noqa: E402
from service import CAMERA_STAY, LINGER, Service, wait_until  # noqa: E402
from stream_viewer import Viewer, target  # noqa: E402

RTSP_PORT = 8556


def brightness(jpeg):
    """The picture's mean grey level, 0 to 255, as ffmpeg decodes it."""
    grey = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", "pipe:0", "-vf", "scale=16:16",
                           "-pix_fmt", "gray", "-f", "rawvideo", "pipe:1"], input=jpeg, capture_output=True).stdout
    return sum(grey) / max(1, len(grey))


def established_connections(port):
    """TCP connections established to a local port, as the camera sees them."""
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    return len(out.splitlines())


class SharedWithStandIn(unittest.TestCase):
    """The sharing rules, with the stand-in transcoder (tests/support/standin_ffmpeg.py)."""

    def setUp(self):
        self.service = Service()
        self.viewers = []

    def tearDown(self):
        for viewer in self.viewers:
            viewer.close()
        self.service.stop()

    def watch(self, url, width=None):
        viewer = Viewer(target(url, width))
        self.viewers.append(viewer)
        return viewer

    def transcoders(self):
        return len(self.service.ffmpeg_roles()[1])

    def test_which_viewers_share(self):
        # (name, first viewer, second viewer, camera connections, transcoders); each case its own
        # camera, since an RTSP camera's connection stays a while after its viewers.
        cases = [
            ("same camera and width", ("rtsp://cam/parts?a", "640"), ("rtsp://cam/parts?a", "600"), 1, 1),
            ("same camera, no width and 1280", ("rtsp://cam/parts?b", None), ("rtsp://cam/parts?b", "1280"), 1, 1),
            ("another width step", ("rtsp://cam/parts?c", "640"), ("rtsp://cam/parts?c", "641"), 1, 2),
            ("other credentials", ("rtsp://a:1@cam/parts?d", None), ("rtsp://a:2@cam/parts?d", None), 2, 2),
            ("snapshot camera", ("http://cam/snapshot", None), ("http://cam/snapshot", None), 1, 1),
        ]
        for name, first, second, cameras, transcoders in cases:
            with self.subTest(name):
                starts_before = self.service.stderr().count("Streaming started")
                copies_before = len(self.service.ffmpeg_roles()[0])
                a, b = self.watch(*first), self.watch(*second)
                for viewer in (a, b):
                    self.assertTrue(viewer.read_until(lambda v=viewer: len(v.pictures) >= 2, 10), name)
                self.assertEqual(self.transcoders(), transcoders)
                copies = len(self.service.ffmpeg_roles()[0]) - copies_before
                self.assertEqual(copies, cameras if first[0].startswith("rtsp") else 0)
                self.assertEqual(self.service.stderr().count("Streaming started") - starts_before, cameras)
                for viewer in (a, b):
                    viewer.close()
                self.assertTrue(wait_until(self.service.no_transcoders, LINGER + 5))

    def test_a_joining_viewer_gets_the_newest_picture_at_once(self):
        # The stand-in sends three pictures, then nothing: the second viewer's picture can only be
        # the running transcoder's newest one. (The first viewer's relay may skip one of the three
        # that come at once, so the test waits for the last rather than counting.)
        first = self.watch("rtsp://cam/stall")
        self.assertTrue(first.read_until(lambda: first.pictures and first.pictures[-1] == fake_jpeg(2), 10))
        second = self.watch("rtsp://cam/stall")
        self.assertTrue(second.read_until(lambda: second.pictures, 2), "no picture for the joining viewer")
        self.assertEqual(second.pictures[0], first.pictures[-1])
        self.assertEqual(self.transcoders(), 1)

    def test_one_viewer_leaving_does_not_disturb_the_other(self):
        first, second = self.watch("rtsp://cam/parts"), self.watch("rtsp://cam/parts")
        self.assertTrue(second.read_until(lambda: len(second.pictures) >= 2, 10))
        first.close()
        before = len(second.pictures)
        # The stand-in writes ten parts a second; a gap would show as parts missing.
        self.assertTrue(second.read_until(lambda: len(second.pictures) >= before + 10, 3))
        self.assertIsNone(second.ended)
        self.assertEqual(self.transcoders(), 1)

    def test_linger_then_gone(self):
        first = self.watch("rtsp://cam/parts")
        self.assertTrue(first.read_until(lambda: first.pictures, 10))
        pids = self.service.ffmpeg_roles()
        first.close()
        # Within the linger a new viewer finds the same transcoder running.
        time.sleep(1)
        again = self.watch("rtsp://cam/parts")
        self.assertTrue(again.read_until(lambda: again.pictures, 5))
        self.assertEqual(self.service.ffmpeg_roles(), pids)
        again.close()
        left = time.monotonic()
        self.assertTrue(wait_until(self.service.no_transcoders, LINGER + 5))
        self.assertGreaterEqual(time.monotonic() - left, LINGER - 1, "gone before the linger was over")
        # One camera connection and one transcoder were ever started.
        self.assertEqual(len(self.service.started_transcoders()), 2)

    def test_a_slow_viewer_never_holds_back_a_fast_one(self):
        # Sixty pictures of 200 KB as fast as the pipe takes them; the slow viewer reads nothing
        # until they are all written.
        newest = fake_jpeg(59, 200_000)
        slow, fast = self.watch("rtsp://cam/burst"), self.watch("rtsp://cam/burst")
        self.assertTrue(fast.read_until(lambda: fast.pictures and fast.pictures[-1] == newest, 30),
                        "the fast viewer did not get the newest picture")
        done = wait_until(lambda: any(name.endswith(".done") for name in os.listdir(self.service.records)), 10)
        self.assertTrue(done, "the transcoder was held back")
        self.assertTrue(slow.read_until(lambda: slow.pictures and slow.pictures[-1] == newest, 10),
                        "the slow viewer did not end on the newest picture")
        self.assertLess(len(slow.pictures), 10)

    def test_a_failing_camera_ends_every_viewer(self):
        # Three pictures, then silence: after the stall limit both streams close without the last
        # chunk, and one line tells why.
        viewers = [self.watch("rtsp://cam/stall") for _ in range(3)]
        for viewer in viewers:
            self.assertTrue(viewer.read_until(lambda v=viewer: v.pictures, 10))
        for viewer in viewers:
            viewer.read_until(lambda: False, 15)
            self.assertEqual(viewer.ended, "closed")
        self.assertEqual(self.service.stderr().count("no picture for 6 s"), 1)
        self.assertTrue(wait_until(self.service.no_children, 5))

    def test_before_the_first_picture_every_waiting_viewer_gets_502(self):
        viewers = [self.watch("rtsp://cam/fail") for _ in range(3)]
        for viewer in viewers:
            viewer.read_until(lambda v=viewer: v.head is not None, 10)
            self.assertEqual(viewer.status(), 502)


class SharedRealCameras(unittest.TestCase):
    """The real ffmpeg with a GStreamer RTSP camera and an Apache snapshot camera."""

    @classmethod
    def setUpClass(cls):
        cls.rtsp = start_rtsp_camera(RTSP_PORT, "--size", "320x180")
        cls.workdir = tempfile.mkdtemp(prefix="pellucam-sharing-")
        cls.apache = ApacheCamera(cls.workdir)
        cls.apache.start()

    @classmethod
    def tearDownClass(cls):
        cls.apache.stop()
        stop_rtsp_camera(cls.rtsp)
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def setUp(self):
        self.service = Service(transcoder=None)

    def tearDown(self):
        self.service.stop()

    def test_two_viewers_of_an_rtsp_camera_are_one_ffmpeg_and_one_session(self):
        url = f"rtsp://127.0.0.1:{RTSP_PORT}/cam"
        first = Viewer(target(url, "320"))
        self.assertTrue(first.read_until(lambda: first.pictures, 30), "no picture")
        second = Viewer(target(url, "320"))
        self.assertTrue(second.read_until(lambda: len(second.pictures) >= 5, 10), "no pictures for the second")
        self.assertEqual([len(role) for role in self.service.ffmpeg_roles()], [1, 1])
        self.assertEqual(established_connections(RTSP_PORT), 1)
        first.close()
        second.close()
        # The transcoder goes after its linger; the camera connection stays for a return.
        self.assertTrue(wait_until(lambda: not self.service.ffmpeg_roles()[1], LINGER + 5))
        self.assertEqual(len(self.service.ffmpeg_roles()[0]), 1)

    def test_three_widths_are_one_camera_connection(self):
        url = f"rtsp://127.0.0.1:{RTSP_PORT}/cam"
        viewers = [Viewer(target(url, width)) for width in ("320", "640", "1280")]
        for viewer, width in zip(viewers, (320, 640, 1280)):
            self.assertTrue(viewer.read_until(lambda v=viewer: len(v.pictures) >= 3, 30), f"no pictures at {width}")
            self.assertEqual(jpeg_size(viewer.pictures[-1]), (width, width * 180 // 320))
        self.assertEqual(established_connections(RTSP_PORT), 1)
        copies, transcoders = self.service.ffmpeg_roles()
        self.assertEqual((len(copies), len(transcoders)), (1, 3))
        self.assertEqual(self.service.stderr().count("Streaming started"), 1)
        for viewer in viewers:
            viewer.close()

    def test_two_viewers_of_a_snapshot_camera_are_one_stream_of_polls(self):
        # At one width they share a transcoder; at two, two transcoders share the one poller.
        for widths, transcoders in ((("320", "320"), 1), (("320", "640"), 2)):
            with self.subTest(widths=widths):
                url = self.apache.url("/open/picture.jpg")
                viewers = [Viewer(target(url, width)) for width in widths]
                for viewer in viewers:
                    self.assertTrue(viewer.read_until(lambda v=viewer: v.pictures, 30), "no picture")
                mark = len(self.apache.access_log())
                started = time.monotonic()
                for viewer in viewers:
                    viewer.read_until(lambda: False, 1.5)
                polls = self.apache.access_log()[mark:]
                elapsed = time.monotonic() - started
                self.assertLessEqual(len(polls), elapsed * 1000 / 33 + 2, "more than one fetch per tick")
                self.assertEqual(len({entry[0] for entry in polls}), 1, "more than one camera connection")
                self.assertEqual([len(role) for role in self.service.ffmpeg_roles()], [0, transcoders])
                for viewer in viewers:
                    viewer.close()
                # A snapshot camera's poller goes with its last transcoder.
                self.assertTrue(wait_until(self.service.no_children, LINGER + 5))
                settled = len(self.apache.access_log())
                time.sleep(0.5)
                self.assertEqual(len(self.apache.access_log()), settled, "polled with nobody watching")

    def test_a_camera_that_changes_its_picture_size_plays_on(self):
        # A snapshot camera's picture turns from 16:9 to 4:3 while a viewer watches: the transcoder
        # is started again for the new size, and the viewer's stream goes on.
        www = os.path.join(self.workdir, "www", "open")
        make_jpeg(os.path.join(www, "changing.jpg"), "640x360")
        viewer = Viewer(target(self.apache.url("/open/changing.jpg"), "320"))
        self.assertTrue(viewer.read_until(lambda: viewer.pictures, 30), "no picture")
        self.assertEqual(jpeg_size(viewer.pictures[-1]), (320, 180))
        make_jpeg(os.path.join(www, "changed.jpg"), "640x480")
        os.rename(os.path.join(www, "changed.jpg"), os.path.join(www, "changing.jpg"))
        self.assertTrue(viewer.read_until(lambda: jpeg_size(viewer.pictures[-1]) == (320, 240), 15),
                        f"still {jpeg_size(viewer.pictures[-1])}")
        self.assertIsNone(viewer.ended)
        sizes = {jpeg_size(picture) for picture in viewer.pictures}
        self.assertEqual(sizes, {(320, 180), (320, 240)}, "a picture of another size")
        viewer.close()

    def test_the_camera_killed_under_two_viewers(self):
        camera = start_rtsp_camera(RTSP_PORT + 1, "--size", "320x180")
        try:
            url = f"rtsp://127.0.0.1:{RTSP_PORT + 1}/cam"
            viewers = [Viewer(target(url, width)) for width in ("320", "640")]
            for viewer in viewers:
                self.assertTrue(viewer.read_until(lambda v=viewer: v.pictures, 30), "no picture")
            os.kill(camera.pid, signal.SIGKILL)
            for viewer in viewers:
                viewer.read_until(lambda: False, 15)
                self.assertEqual(viewer.ended, "closed", "a failed camera must not look like a finished stream")
            self.assertTrue(wait_until(self.service.no_children, 5))
            self.assertEqual(self.service.stderr().count("Stream failed:"), 1, self.service.stderr())
            for viewer in viewers:
                viewer.close()
        finally:
            stop_rtsp_camera(camera)


class CameraSource(unittest.TestCase):
    """What an RTSP camera's one connection keeps: the pictures since its last key frame, for
    whatever joins later, and the connection itself for a while after the last viewer."""

    def setUp(self):
        self.service = Service(transcoder=None)
        self.cameras = []

    def tearDown(self):
        self.service.stop()
        for camera in self.cameras:
            stop_rtsp_camera(camera)

    def camera(self, port, *options):
        self.cameras.append(start_rtsp_camera(port, "--size", "320x180", "--shared", *options))
        return f"rtsp://127.0.0.1:{port}/cam"

    def test_a_new_width_starts_at_once_with_the_newest_picture(self):
        # Key frames 10 s apart: a first picture before the next one can only come from the kept ones.
        url = self.camera(RTSP_PORT + 2, "--pattern", "black", "--gop", "250")
        first = Viewer(target(url, "320"))
        self.assertTrue(first.read_until(lambda: len(first.pictures) >= 10, 30), "no picture")
        self.assertLess(brightness(first.pictures[-1]), 40)
        os.kill(self.cameras[0].pid, signal.SIGUSR1)
        self.assertTrue(first.read_until(lambda: brightness(first.pictures[-1]) > 200, 5), "the camera did not change")
        asked = time.monotonic()
        second = Viewer(target(url, "640"))
        self.assertTrue(second.read_until(lambda: second.pictures, 5), "the new width waited for a key frame")
        waited = time.monotonic() - asked
        self.assertGreater(brightness(second.pictures[0]), 200, "the first picture is not the newest")
        self.assertEqual(jpeg_size(second.pictures[0]), (640, 360))
        print(f"new width's first picture after {waited * 1000:.0f} ms", file=sys.stderr)
        for viewer in (first, second):
            viewer.close()

    def test_a_transcoder_waits_ready_while_a_camera_is_connected(self):
        url = self.camera(RTSP_PORT + 8)
        self.assertEqual(self.service.ready_transcoders(), [], "one ready before any camera")
        viewers = [Viewer(target(url, "320"))]
        self.assertTrue(viewers[0].read_until(lambda: viewers[0].pictures, 30), "no picture")
        ready = wait_until(lambda: self.service.ready_transcoders(), 5)
        self.assertTrue(ready, "none started ahead")
        [waiting] = ready
        # The next width step puts it to work, and another one takes its place.
        viewers.append(Viewer(target(url, "640")))
        self.assertTrue(viewers[1].read_until(lambda: viewers[1].pictures, 5), "no picture at 640")
        self.assertEqual(jpeg_size(viewers[1].pictures[-1]), (640, 360))
        self.assertIn(waiting, self.service.ffmpeg_roles()[1])
        replaced = wait_until(lambda: self.service.ready_transcoders(), 5)
        self.assertTrue(replaced, "none took its place")
        self.assertNotEqual(replaced, [waiting])
        # One that died while it waited is not handed a width: a new one is started for it.
        os.kill(replaced[0], signal.SIGKILL)
        self.assertTrue(wait_until(lambda: replaced[0] not in self.service.children()[0], 5))
        viewers.append(Viewer(target(url, "960")))
        self.assertTrue(viewers[2].read_until(lambda: len(viewers[2].pictures) >= 3, 10), "no picture at 960")
        self.assertEqual(jpeg_size(viewers[2].pictures[-1]), (960, 540))
        self.assertEqual(len(self.service.ffmpeg_roles()[1]), 3)
        for viewer in viewers:
            viewer.close()

    def test_a_return_within_the_stay_uses_the_same_connection(self):
        url = self.camera(RTSP_PORT + 3, "--gop", "250")
        viewer = Viewer(target(url, "320"))
        self.assertTrue(viewer.read_until(lambda: viewer.pictures, 30), "no picture")
        copies, _ = self.service.ffmpeg_roles()
        viewer.close()
        self.assertTrue(wait_until(lambda: not self.service.ffmpeg_roles()[1], LINGER + 5), "the transcoder stayed")
        back = Viewer(target(url, "320"))
        self.assertTrue(back.read_until(lambda: back.pictures, 5), "the returning viewer waited for a key frame")
        self.assertEqual(self.service.ffmpeg_roles()[0], copies, "a new camera connection")
        self.assertEqual(established_connections(RTSP_PORT + 3), 1)
        back.close()
        # Nothing is left once the stay is over.
        self.assertTrue(wait_until(self.service.no_children, LINGER + CAMERA_STAY + 5), self.service.children())
        self.assertEqual(established_connections(RTSP_PORT + 3), 0)

    def test_cameras_of_other_kinds(self):
        cases = [
            ("H.265", ("--codec", "h265")),
            ("with audio", ("--audio",)),
            ("with B-frames", ("--bframes", "2")),
        ]
        for port, (name, options) in enumerate(cases, start=RTSP_PORT + 4):
            with self.subTest(name):
                url = self.camera(port, *options)
                viewers = [Viewer(target(url, width)) for width in ("320", "640")]
                for viewer, width in zip(viewers, (320, 640)):
                    self.assertTrue(viewer.read_until(lambda v=viewer: len(v.pictures) >= 5, 30), f"{name} at {width}")
                    self.assertEqual(jpeg_size(viewer.pictures[-1]), (width, width * 180 // 320))
                self.assertEqual(established_connections(port), 1)
                for viewer in viewers:
                    viewer.close()


if __name__ == "__main__":
    unittest.main()
