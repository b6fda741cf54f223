"""End to end: the real ffmpeg reading a real RTSP camera (GStreamer) through the service."""
import http.client
import os
import sys
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from mjpeg import jpeg_size, read_first_part  # noqa: E402
from rtsp_camera import start_rtsp_camera, stop_rtsp_camera  # noqa: E402
from service import LINGER, PORT, Service, wait_until  # noqa: E402

RTSP_PORT = 8554
USER = "user"
PASSWORD = "p@ss:w/rd#1 x"
PASSWORD_FORMS = [PASSWORD, urllib.parse.quote(PASSWORD, safe=""), "p@ss:w%2Frd%231%20x", "w/rd#1", "rd%231"]


def camera_url(password):
    return f"rtsp://{USER}:{password}@127.0.0.1:{RTSP_PORT}/cam"


class RTSPCamera(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.camera = start_rtsp_camera(RTSP_PORT, "--user", USER, "--password", PASSWORD)
        cls.service = Service(transcoder=None)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        stop_rtsp_camera(cls.camera)

    def open_stream(self, url):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        conn.request("GET", "/stream?url=" + urllib.parse.quote(url, safe=""))
        return conn, conn.getresponse()

    def test_stream_carries_jpeg_parts_1280_wide(self):
        conn, response = self.open_stream(camera_url(PASSWORD))
        self.assertEqual(response.status, 200)
        part, _ = read_first_part(response, 20)
        self.assertIsNotNone(part, "no JPEG part within 20 s")
        self.assertEqual(jpeg_size(part), (1280, 720))
        conn.close()
        # The transcoder goes after its linger; the camera connection stays a while for a return.
        self.assertTrue(wait_until(self.service.no_transcoders, LINGER + 2), self.service.ffmpeg_roles())

    def test_wrong_password_is_502_and_leaves_no_ffmpeg(self):
        copies = set(self.service.ffmpeg_roles()[0])
        conn, response = self.open_stream(camera_url("wrong"))
        response.read()
        self.assertEqual(response.status, 502)
        conn.close()
        # A refused login ends the camera connection and its transcoder at once.
        self.assertTrue(wait_until(lambda: not set(self.service.working_children()) - copies, LINGER + 2),
                        self.service.children())

    def test_password_never_reaches_the_log(self):
        # Both the working and a refused stream have run by now, or run here.
        for password in (PASSWORD, PASSWORD + "!"):
            conn, response = self.open_stream(camera_url(password))
            if response.status == 200:
                read_first_part(response, 20)
            else:
                response.read()
            conn.close()
        self.assertTrue(wait_until(self.service.no_transcoders, LINGER + 2))
        log = self.service.stderr()
        # The refusal is logged, ffmpeg's explanation beside the service's own line.
        self.assertIn("method DESCRIBE failed: 401 Unauthorized\n", log)
        self.assertIn("Stream failed: rtsp://***@127.0.0.1:8554/cam: ", log)
        for form in PASSWORD_FORMS:
            self.assertNotIn(form, log)


if __name__ == "__main__":
    unittest.main()
