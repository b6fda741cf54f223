"""The service against the real built program, with a stand-in transcoder beside it."""
import http.client
import os
import socket
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from service import LOG_PREFIX, PORT, Service, wait_until  # noqa: E402

CORS = {"Access-Control-Allow-Origin": "*", "Access-Control-Allow-Methods": "GET, OPTIONS"}


def request(method, target, host="127.0.0.1", headers=None):
    conn = http.client.HTTPConnection(host, PORT, timeout=10)
    conn.request(method, target, headers=headers or {})
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response, body


def stream_target(url):
    return "/stream?url=" + urllib.parse.quote(url, safe="")


def assert_cors(test, response):
    for name, value in CORS.items():
        test.assertEqual(response.getheader(name), value, name)
    test.assertIsNone(response.getheader("Access-Control-Allow-Headers"))


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def test_start_line(self):
        first = self.service.stderr().splitlines()[0]
        self.assertRegex(first, LOG_PREFIX.pattern + r"Pellucam listening on :7788$")

    def test_every_path_and_method_reaches_its_handler(self):
        page, _ = request("GET", "/")
        page_bytes = _
        cases = [
            ("GET", "/health", 200, "text/plain; charset=utf-8", b"ok"),
            ("POST", "/health", 200, "text/plain; charset=utf-8", b"ok"),
            ("OPTIONS", "/health", 200, "text/plain; charset=utf-8", b"ok"),
            ("DELETE", "/health?x=1", 200, "text/plain; charset=utf-8", b"ok"),
            ("GET", "/", 200, "text/html; charset=utf-8", page_bytes),
            ("PUT", "/favicon.ico", 200, "text/html; charset=utf-8", page_bytes),
            ("GET", "/index.html", 200, "text/html; charset=utf-8", page_bytes),
            ("GET", "/stream/", 200, "text/html; charset=utf-8", page_bytes),
            ("GET", "/health/", 200, "text/html; charset=utf-8", page_bytes),
            ("GET", "/STREAM", 200, "text/html; charset=utf-8", page_bytes),
        ]
        for method, target, status, content_type, body in cases:
            with self.subTest(method=method, target=target):
                response, received = request(method, target, host="localhost")
                self.assertEqual(response.status, status)
                self.assertEqual(response.getheader("Content-Type"), content_type)
                self.assertEqual(received, body)
                assert_cors(self, response)
        self.assertIn(b"<html", page_bytes.lower())

    def test_every_local_address_answers(self):
        for host in ("127.0.0.1", "::1", "localhost"):
            with self.subTest(host=host):
                response, body = request("GET", "/health", host=host)
                self.assertEqual((response.status, body), (200, b"ok"))

    def test_preflight_gets_only_the_pair(self):
        response, _ = request("OPTIONS", "/health", headers={
            "Origin": "http://example.test", "Access-Control-Request-Method": "GET",
            "Access-Control-Request-Headers": "x-custom"})
        self.assertEqual(response.status, 200)
        assert_cors(self, response)

    def test_unclean_paths_are_redirected_with_the_query(self):
        for target, location in [("//health", "/health"), ("/a/../health?x=1&y", "/health?x=1&y"),
                                 ("/./stream?url=abc", "/stream?url=abc")]:
            with self.subTest(target=target):
                response, _ = request("GET", target)
                self.assertEqual(response.status, 301)
                self.assertEqual(response.getheader("Location"), location)
                assert_cors(self, response)

    def test_head_has_no_body(self):
        response, body = request("HEAD", "/")
        self.assertEqual(response.status, 200)
        self.assertEqual(body, b"")
        self.assertGreater(int(response.getheader("Content-Length")), 0)

    def test_missing_url_is_400_and_starts_nothing(self):
        before = self.service.stderr()
        for target in ["/stream", "/stream?", "/stream?url=", "/stream?url=&url=rtsp://x/parts",
                       "/stream?URL=rtsp://x/parts", "/stream?url=%zz"]:
            with self.subTest(target=target):
                response, body = request("GET", target)
                self.assertEqual(response.status, 400)
                self.assertEqual(body, b"url parameter required\n")
                self.assertEqual(response.getheader("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(response.getheader("X-Content-Type-Options"), "nosniff")
                assert_cors(self, response)
        self.assertEqual(self.service.stderr(), before)
        self.assertEqual(self.service.started_transcoders(), [])

    def test_head_stream_starts_no_transcoder(self):
        response, body = request("HEAD", stream_target("rtsp://cam/parts"))
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Content-Type"), "multipart/x-mixed-replace; boundary=frame")
        self.assertEqual(body, b"")
        self.assertEqual(self.service.started_transcoders(), [])

    def test_keep_alive_across_requests(self):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        for target in ["/health", "/", "/stream", "/health"]:
            conn.request("GET", target)
            response = conn.getresponse()
            response.read()
            self.assertFalse(response.will_close, target)
        conn.close()

    def test_malformed_requests_get_4xx_and_the_service_goes_on(self):
        for raw in [b"GARBAGE\r\n\r\n", b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Long: " + b"a" * 70000 + b"\r\n\r\n"]:
            with self.subTest(raw=raw[:20]):
                with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
                    sock.sendall(raw)
                    answer = sock.recv(100)
                self.assertRegex(answer, rb"^HTTP/1\.1 4\d\d ")
        self.assertEqual(request("GET", "/health")[1], b"ok")


class Streams(unittest.TestCase):
    def setUp(self):
        self.service = Service(env={"STANDIN_BYTES": "300000"})

    def tearDown(self):
        self.service.stop()

    def open_stream(self, url, method="GET"):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        conn.request(method, stream_target(url))
        return conn, conn.getresponse()

    def test_rtsp_command_line_and_byte_exact_relay(self):
        url = "rtsp://admin:p@ss w/rd#1@cam:554/bytes?x=1"
        conn, response = self.open_stream(url)
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Content-Type"), "multipart/x-mixed-replace; boundary=frame")
        self.assertEqual(response.getheader("Cache-Control"), "no-cache")
        self.assertEqual(response.getheader("Transfer-Encoding"), "chunked")
        assert_cors(self, response)
        body = response.read()
        self.assertEqual(body, (bytes(range(256)) * 1200)[:300000])

        # The transcoder ended by itself: the body ended properly and the connection carries on.
        conn.request("GET", "/health")
        self.assertEqual(conn.getresponse().read(), b"ok")
        conn.close()

        [record] = self.service.started_transcoders()
        self.assertEqual(record["argv0"], os.path.join(self.service.folder, "bin", "ffmpeg"))
        self.assertEqual(record["args"], [
            "-rtsp_transport", "tcp", "-probesize", "10M", "-analyzeduration", "10M",
            "-fflags", "nobuffer+genpts+discardcorrupt", "-i", "rtsp://admin:p@ss%20w%2Frd%231@cam:554/bytes?x=1",
            "-vf", "fps=30,scale=1280:-1,format=yuv420p", "-vcodec", "mjpeg", "-q:v", "5",
            "-f", "mpjpeg", "-boundary_tag", "frame", "pipe:1"])
        # ffmpeg inherits its three standard streams and nothing else (the fourth is its own listing).
        self.assertEqual(len(record["fds"]), 4, record["fds"])
        self.assertTrue(wait_until(self.service.no_children, 5))

    def test_snapshot_command_line(self):
        for url in ["http://cam/snapshot.jpg", "RTSP://cam/x", "rtsps://cam/x", " rtsp://cam/x"]:
            with self.subTest(url=url):
                conn, response = self.open_stream(url)
                self.assertEqual(response.status, 200)
                response.read(100)
                conn.close()
        records = self.service.started_transcoders()
        self.assertEqual(len(records), 4)
        for record in records:
            self.assertEqual(record["args"][:14], ["-f", "image2pipe", "-framerate", "30", "-probesize", "32",
                                                   "-analyzeduration", "0", "-fpsprobesize", "0",
                                                   "-vcodec", "mjpeg", "-i", "pipe:0"])
            self.assertEqual(len(record["args"]), 25)

    def test_viewer_leaving_kills_and_reaps_the_transcoder(self):
        # Mid-stream, and while ffmpeg is silent (nothing sent yet, so only watching the socket can tell).
        for url, first_bytes in [("rtsp://cam/parts", b"HTTP/1.1 200 OK"), ("http://cam/snapshot", b"HTTP/1.1 200 OK"),
                                 ("rtsp://cam/silent", b"")]:
            with self.subTest(url=url):
                sock = socket.create_connection(("127.0.0.1", PORT), timeout=10)
                sock.sendall(f"GET {stream_target(url)} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                if first_bytes:
                    self.assertTrue(sock.recv(200).startswith(first_bytes))
                self.assertTrue(wait_until(lambda: len(self.service.children()[0]) == 1, 5))
                sock.close()
                self.assertTrue(wait_until(self.service.no_children, 1), self.service.children())

    def test_nothing_produced_is_502(self):
        conn, response = self.open_stream("rtsp://user:secret@cam/fail")
        body = response.read()
        self.assertEqual(response.status, 502)
        self.assertEqual(response.getheader("Content-Type"), "text/plain; charset=utf-8")
        assert_cors(self, response)
        self.assertTrue(body)
        conn.close()
        self.assertTrue(wait_until(self.service.no_children, 2))

    def test_two_viewers_two_transcoders(self):
        first = self.open_stream("rtsp://cam/parts")
        second = self.open_stream("rtsp://cam/parts")
        for _, response in (first, second):
            self.assertEqual(response.status, 200)
            self.assertTrue(response.read(100).startswith(b"--frame\r\n"))
        self.assertEqual(len(self.service.children()[0]), 2)
        for conn, _ in (first, second):
            conn.close()
        self.assertTrue(wait_until(self.service.no_children, 2))

    def test_logs_mask_credentials(self):
        conn, response = self.open_stream("rtsp://user:secret@cam/fail")
        response.read()
        conn.close()
        self.assertTrue(wait_until(lambda: "401 Unauthorized" in self.service.stderr(), 5))
        log = self.service.stderr()
        self.assertRegex(log, LOG_PREFIX.pattern.lstrip("^") + r"Ondrix Streaming started: rtsp://\*\*\*@cam/fail\n")
        self.assertIn("Input #0, rtsp, from 'rtsp://***@cam/fail':\n", log)
        self.assertIn("rtsp://***@cam/fail: Server returned 401 Unauthorized\n", log)
        self.assertIn("frame=    1 fps=0.0 q=5.0 size=N/A\r", log)
        self.assertNotIn("secret", log)


class NoTranscoder(unittest.TestCase):
    def test_missing_ffmpeg_is_502_and_leaves_nothing(self):
        with Service(transcoder=None, env={"PATH": "/nonexistent"}) as service:
            response, body = request("GET", stream_target("rtsp://u:p@cam/x"))
            self.assertEqual(response.status, 502)
            assert_cors(self, response)
            self.assertIn("Ondrix Streaming started: rtsp://***@cam/x", service.stderr())
            self.assertTrue(service.no_children())
            self.assertEqual(request("GET", "/health")[1], b"ok")


if __name__ == "__main__":
    unittest.main()
