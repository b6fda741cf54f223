"""The service against the real built program, with a stand-in transcoder beside it."""
import http.client
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from mjpeg import fake_jpeg, relayed, split_parts  # noqa: E402
from service import LINGER, LOG_PREFIX, PORT, Service, transcoder_filters, wait_until  # noqa: E402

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
        self.assertRegex(first, LOG_PREFIX.pattern + r"Pellucam listening on 127\.0\.0\.1:7788 and \[::1\]:7788$")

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
                                 ("/./stream?url=abc", "/stream?url=abc"), ("//health?a=%zz&b", "/health?a=%zz&b")]:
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
        upgrade = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
        # Every route that names a camera reads its URL alike, and refuses alike.
        for target, headers in [("/stream", None), ("/stream?", None), ("/stream?url=", None),
                                ("/stream?url=&url=rtsp://x/parts", None), ("/stream?URL=rtsp://x/parts", None),
                                ("/stream?url=%zz", None), ("/status", None), ("/video", upgrade),
                                ("/video?url=", upgrade)]:
            with self.subTest(target=target):
                response, body = request("GET", target, headers=headers)
                self.assertEqual(response.status, 400)
                self.assertEqual(body, b"url parameter required\n")
                self.assertEqual(response.getheader("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(response.getheader("X-Content-Type-Options"), "nosniff")
                self.assertEqual(response.getheader("Cache-Control"), "no-store")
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
        for raw in [b"GARBAGE\r\n\r\n", b"GET / HTTP/1.1\r\nHost: 127.0.0.1:7788\r\n" + b"X-Long: " + b"a" * 70000 + b"\r\n\r\n"]:
            with self.subTest(raw=raw[:20]):
                with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
                    sock.sendall(raw)
                    answer = sock.recv(100)
                self.assertRegex(answer, rb"^HTTP/1\.1 4\d\d ")
        self.assertEqual(request("GET", "/health")[1], b"ok")


def read_until_closed(sock, timeout=30):
    """Everything the service sends until it closes the connection."""
    sock.settimeout(timeout)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def split_answer(raw):
    """(status line and headers, body with the chunked coding undone, whether it had its last chunk)."""
    head, _, rest = raw.partition(b"\r\n\r\n")
    # Interim answers ("100 Continue") come before the real one.
    while head.startswith(b"HTTP/1.1 1"):
        head, _, rest = rest.partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" not in head.lower():
        return head, rest, None
    body = b""
    while rest:
        size_line, _, rest = rest.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return head, body, True
        body += rest[:size]
        rest = rest[size + 2:]
    return head, body, False


class Streams(unittest.TestCase):
    def setUp(self):
        self.control_folder = tempfile.mkdtemp(prefix="pellucam-control-")
        self.control = os.path.join(self.control_folder, "control")
        self.service = Service(env={"STANDIN_FRAMES": "10", "STANDIN_CONTROL": self.control})

    def tearDown(self):
        self.service.stop()
        shutil.rmtree(self.control_folder, ignore_errors=True)

    def assert_pictures_in_order(self, body, pictures):
        """The body relays the camera's pictures byte for byte, in order, up to the head of the part
        still to come, and ends with its last picture. A loaded machine may skip some on the way:
        a viewer or a transcoder that falls behind goes on from the newest picture."""
        parts, ends_on_head = split_parts(body)
        self.assertTrue(ends_on_head)
        self.assertGreaterEqual(len(parts), len(pictures) // 2)
        self.assertEqual(parts[-1], pictures[-1])
        positions = [pictures.index(part) if part in pictures else -1 for part in parts]
        self.assertNotIn(-1, positions, "a part that is none of the camera's pictures")
        self.assertEqual(positions, sorted(set(positions)), "pictures out of order or twice")

    def open_stream(self, url, method="GET"):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        conn.request(method, stream_target(url))
        return conn, conn.getresponse()

    def raw_stream(self, url, version="HTTP/1.1", extra=""):
        sock = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        sock.sendall(f"GET {stream_target(url)} {version}\r\nHost: 127.0.0.1:7788\r\n{extra}\r\n".encode())
        return sock

    def test_rtsp_command_line_and_jpeg_exact_relay(self):
        url = "rtsp://admin:p@ss w/rd#1@cam:554/frames?x=1"
        conn, response = self.open_stream(url)
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Content-Type"), "multipart/x-mixed-replace; boundary=frame")
        self.assertEqual(response.getheader("Cache-Control"), "no-cache")
        self.assertEqual(response.getheader("Transfer-Encoding"), "chunked")
        assert_cors(self, response)
        # The camera's end is a failure: the answer stops without its last chunk, right after the
        # head of the part that never came.
        with self.assertRaises(http.client.IncompleteRead) as ended:
            response.read()
        self.assert_pictures_in_order(ended.exception.partial, [fake_jpeg(i) for i in range(10)])
        conn.close()

        # One copying connection to the camera, one transcoder reading what it copies.
        records = {"copy" in r["args"]: r for r in self.service.started_transcoders()}
        self.assertEqual(len(records), 2)
        for record in records.values():
            self.assertEqual(record["argv0"], os.path.join(self.service.folder, "bin", "ffmpeg"))
        # ffmpeg inherits its three standard streams and nothing else (the last is its own listing),
        # a transcoder its filters' pipe as well.
        self.assertEqual(records[True]["fds"], [0, 1, 2, 3])
        self.assertEqual(records[False]["fds"], [0, 1, 2, 3, 4])
        self.assertEqual(records[False]["filters"], transcoder_filters(1280))
        self.assertEqual(records[True]["args"], [
            "-hide_banner", "-nostats", "-loglevel", "error",
            "-rtsp_transport", "tcp", "-probesize", "100000", "-analyzeduration", "200000",
            "-fflags", "genpts+discardcorrupt", "-i", "rtsp://admin:p@ss%20w%2Frd%231@cam:554/frames?x=1",
            "-map", "0:v:0", "-an", "-sn", "-dn", "-c:v", "copy", "-f", "nut", "-write_index", "0",
            "-flush_packets", "1", "pipe:1"])
        self.assertEqual(records[False]["args"], [
            "-hide_banner", "-nostats", "-loglevel", "error",
            "-f", "nut", "-probesize", "32", "-analyzeduration", "0", "-fpsprobesize", "0",
            "-threads", "1", "-max_pixels", "40000000", "-i", "pipe:0",
            "-an", "-sn", "-dn", "-filter_script:v", "pipe:3", "-fps_mode", "passthrough",
            "-threads", "1", "-strict", "unofficial", "-vcodec", "mjpeg", "-q:v", "5", "-f", "mpjpeg",
            "-boundary_tag", "frame", "pipe:1"])
        self.assertTrue(wait_until(self.service.no_children, LINGER + 5))
        self.assertTrue(wait_until(lambda: "Stream failed: rtsp://***@cam:554/frames?x=1: camera ended the stream\n"
                                   in self.service.stderr(), 2), self.service.stderr())

    def test_snapshot_command_line_and_width(self):
        for url, width in [("http://cam/snapshot.jpg", "1280"), ("RTSP://cam/x", "1280"), ("rtsps://cam/x", "1280"),
                           (" rtsp://cam/x", "1280"), ("http://cam/snapshot.jpg&w=700", "960")]:
            with self.subTest(url=url):
                target = url.split("&w=")
                conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
                conn.request("GET", stream_target(target[0]) + ("&w=" + target[1] if len(target) > 1 else ""))
                response = conn.getresponse()
                # None of these cameras gives an image: once the stand-in is slower to start than
                # the service waits for a first snapshot, the answer is a 502.
                self.assertIn(response.status, (200, 502))
                response.read(100)
                conn.close()
                self.assertTrue(wait_until(lambda: len(self.service.started_transcoders()) == 1, 5))
                [record] = self.service.started_transcoders()
                os.remove(os.path.join(self.service.records, f"{record['pid']}.json"))
                args = record["args"]
                self.assertEqual(args[args.index("-i") + 1], "pipe:0")
                self.assertEqual(args[:args.index("-i")],
                                 ["-hide_banner", "-nostats", "-loglevel", "error", "-f", "mpjpeg", "-probesize", "32", "-analyzeduration", "0", "-fpsprobesize", "0",
                                  "-threads", "1", "-max_pixels", "40000000", "-vcodec", "mjpeg"])
                self.assertEqual(args[-17:], ["-vf", transcoder_filters(width), "-fps_mode", "passthrough", "-threads", "1",
                                              "-strict", "unofficial", "-vcodec", "mjpeg", "-q:v", "5", "-f", "mpjpeg",
                                              "-boundary_tag", "frame", "pipe:1"])

    def test_next_part_head_follows_each_picture_at_once(self):
        control = self.control
        os.mkfifo(control)
        sock = self.raw_stream("rtsp://cam/command")
        with open(control, "w") as camera:
            received = b""
            for count in (1, 2, 3):
                camera.write(f"{count - 1}\n")
                camera.flush()
                # The camera has written nothing after this picture, yet the next head is here.
                wanted = relayed([fake_jpeg(i) for i in range(count)])
                sock.settimeout(10)
                while not split_answer(received)[1].endswith(wanted):
                    chunk = sock.recv(65536)
                    self.assertTrue(chunk, "closed early")
                    received += chunk
                self.assertEqual(split_answer(received)[1], wanted)
        sock.close()

    def test_slow_viewer_gets_the_newest_picture_and_never_holds_the_camera_back(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        sock.connect(("127.0.0.1", PORT))
        sock.sendall(f"GET {stream_target('rtsp://cam/burst')} HTTP/1.1\r\nHost: 127.0.0.1:7788\r\n\r\n".encode())
        # 60 pictures of 200 KB: far more than the pipe and both sockets hold while nobody reads.
        done = wait_until(lambda: [n for n in os.listdir(self.service.records) if n.endswith(".done")], 30)
        self.assertTrue(done, "the camera was held back by a viewer that did not read")
        head, body, last_chunk = split_answer(read_until_closed(sock))
        sock.close()
        self.assertIn(b"200 OK", head)
        self.assertFalse(last_chunk)
        pictures, ends_on_head = split_parts(body)
        self.assertTrue(ends_on_head)
        self.assertEqual(pictures[-1], fake_jpeg(59, 200_000))
        self.assertLess(len(pictures), 10)
        numbers = [int(p[2:].split(b";")[0].split()[1]) for p in pictures]
        self.assertEqual(numbers, sorted(numbers))
        for number, picture in zip(numbers, pictures):
            self.assertEqual(picture, fake_jpeg(number, 200_000))

    def test_how_streams_end(self):
        # Each camera failure ends its stream visibly: a 502 before the first picture, a close
        # without the last chunk after it. Run side by side: the time-outs take seconds.
        cases = [
            # camera URL, status, pictures relayed, reason logged
            ("rtsp://cam/frames", 200, list(range(10)), "camera ended the stream"),
            ("rtsp://cam/stall", 200, [0, 1, 2], "no picture for 6 s"),
            ("rtsp://cam/garbage", 200, [0, 1, 2], "no picture for 6 s"),
            ("rtsp://u:secret@cam/fail", 502, None, "camera refused the credentials (401)"),
            ("rtsp://cam/silent", 502, None, "no first picture"),
        ]
        results = {}

        def watch(url):
            sock = self.raw_stream(url, extra="Connection: close\r\n")
            started = time.monotonic()
            results[url] = (split_answer(read_until_closed(sock, 40)), time.monotonic() - started)
            sock.close()

        threads = [threading.Thread(target=watch, args=(case[0],)) for case in cases]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        for url, status, pictures, reason in cases:
            with self.subTest(url=url):
                (head, body, last_chunk), seconds = results[url]
                self.assertTrue(head.startswith(b"HTTP/1.1 %d " % status), head)
                if pictures is None:
                    self.assertEqual(body, b"camera stream unavailable\n")
                else:
                    # Pictures that come in a burst may leave only the newest; none is torn.
                    self.assertFalse(last_chunk)
                    relayed_pictures, ends_on_head = split_parts(body)
                    self.assertTrue(ends_on_head)
                    self.assertEqual(relayed_pictures[-1], fake_jpeg(pictures[-1]))
                    numbers = iter(pictures)
                    for picture in relayed_pictures:
                        self.assertIn(picture, (fake_jpeg(n) for n in numbers))
                masked = url.replace("u:secret@", "***@")
                self.assertIn(f"Stream failed: {masked}: {reason}\n", self.service.stderr())
                if reason == "no first picture":
                    self.assertGreaterEqual(seconds, 19)
                if reason == "no picture for 6 s":
                    self.assertGreaterEqual(seconds, 5.5)
        self.assertTrue(wait_until(self.service.no_children, LINGER + 5), self.service.children())
        self.assertNotIn("secret", self.service.stderr())

    def test_closing_after_the_answer_is_not_leaving(self):
        # A viewer that asks to close afterwards, speaks HTTP/1.0, or closes its sending side still
        # gets the whole stream.
        for version, extra, half_close in [("HTTP/1.1", "Connection: close\r\n", False), ("HTTP/1.0", "", False),
                                           ("HTTP/1.1", "", True)]:
            with self.subTest(version=version, extra=extra, half_close=half_close):
                sock = self.raw_stream("rtsp://cam/frames", version, extra)
                if half_close:
                    sock.shutdown(socket.SHUT_WR)
                head, body, last_chunk = split_answer(read_until_closed(sock))
                sock.close()
                self.assertTrue(head.startswith(version.encode() + b" 200 ") or head.startswith(b"HTTP/1.1 200 "), head)
                self.assert_pictures_in_order(body, [fake_jpeg(i) for i in range(10)])
                self.assertIn(last_chunk, (False, None))

    def test_viewer_leaving_kills_and_reaps_the_transcoder(self):
        # Mid-stream, and while ffmpeg is silent (nothing sent yet, so only watching the socket can
        # tell), also after closing only its sending side first.
        for url, first_bytes, half_close in [("rtsp://cam/parts", b"HTTP/1.1 200 OK", False),
                                             ("http://cam/snapshot", b"HTTP/1.1 200 OK", False),
                                             ("rtsp://cam/silent", b"", False), ("rtsp://cam/silent", b"", True),
                                             ("rtsp://cam/parts", b"HTTP/1.1 200 OK", True)]:
            with self.subTest(url=url, half_close=half_close):
                sock = self.raw_stream(url)
                if half_close:
                    sock.shutdown(socket.SHUT_WR)
                if first_bytes:
                    answer = sock.recv(200)
                    # After a half-close, an interim "100 Continue" may come first; wait for a picture.
                    while half_close and b"\xff\xd9" not in answer:
                        answer += sock.recv(4096)
                    self.assertIn(first_bytes, answer)
                self.assertTrue(wait_until(lambda: len(self.service.ffmpeg_roles()[1]) == 1, 5))
                if half_close:
                    time.sleep(0.3)
                    self.assertEqual(len(self.service.ffmpeg_roles()[1]), 1, "a half-close is not leaving")
                sock.close()
                # After a half-close only a write can tell, and the first may wait for ffmpeg to start.
                # (An RTSP camera's connection stays a while longer for a return.)
                self.assertTrue(wait_until(self.service.no_transcoders, LINGER + (5 if half_close else 1)),
                                self.service.ffmpeg_roles())

    def test_nothing_produced_is_502(self):
        conn, response = self.open_stream("rtsp://user:secret@cam/fail")
        body = response.read()
        self.assertEqual(response.status, 502)
        self.assertEqual(response.getheader("Content-Type"), "text/plain; charset=utf-8")
        assert_cors(self, response)
        self.assertTrue(body)
        conn.close()
        self.assertTrue(wait_until(self.service.no_children, LINGER + 2))

    def test_two_viewers_of_one_camera_one_transcoder(self):
        first = self.open_stream("rtsp://cam/parts")
        second = self.open_stream("rtsp://cam/parts")
        for _, response in (first, second):
            self.assertEqual(response.status, 200)
            self.assertTrue(response.read(100).startswith(b"--frame\r\n"))
        self.assertEqual([len(role) for role in self.service.ffmpeg_roles()], [1, 1])
        for conn, _ in (first, second):
            conn.close()
        self.assertTrue(wait_until(self.service.no_transcoders, LINGER + 2))

    def test_logs_mask_credentials(self):
        # A refused camera says so in the service's own line; ffmpeg's lines of one that plays pass
        # on, each a line of the log of its own, masked.
        conn, response = self.open_stream("rtsp://user:secret@cam/fail")
        response.read()
        conn.close()
        # Another account: the refusal holds this one's password for a while.
        conn, response = self.open_stream("rtsp://viewer:secret@cam/parts")
        response.read(100)
        conn.close()
        self.assertTrue(wait_until(lambda: "Input #0, rtsp, from 'rtsp://***@cam/parts':\n" in self.service.stderr(), 5))
        log = self.service.stderr()
        self.assertRegex(log, LOG_PREFIX.pattern.lstrip("^") + r"Ondrix Streaming started: rtsp://\*\*\*@cam/fail\n")
        self.assertIn("Stream failed: rtsp://***@cam/fail: camera refused the credentials (401)\n", log)
        self.assertRegex(log, LOG_PREFIX.pattern.lstrip("^") + r"frame=    1 fps=0\.0 q=5\.0 size=N/A\n")
        self.assertNotIn("secret", log)


class SnapshotWithoutPictures(unittest.TestCase):
    def test_a_camera_that_gives_no_image_is_502_within_5_s(self):
        # The transcoder writes nothing without input; the camera refuses every connection.
        with Service(env={"STANDIN_MODE": "silent"}) as service:
            started = time.monotonic()
            response, body = request("GET", stream_target("http://u:secret@127.0.0.1:9/snapshot.jpg"))
            seconds = time.monotonic() - started
            self.assertEqual((response.status, body), (502, b"camera stream unavailable\n"))
            self.assertGreaterEqual(seconds, 4.5)
            self.assertLess(seconds, 15)
            # The reason, and what the last fetch met.
            self.assertIn("Stream failed: http://***@127.0.0.1:9/snapshot.jpg: no first picture (last fetch: ",
                          service.stderr())
            self.assertTrue(wait_until(service.no_children, LINGER + 2))


class NoTranscoder(unittest.TestCase):
    def test_missing_ffmpeg_is_502_and_leaves_nothing(self):
        with Service(transcoder=None, env={"PATH": "/nonexistent"}) as service:
            response, body = request("GET", stream_target("rtsp://u:p@cam/x"))
            self.assertEqual(response.status, 502)
            assert_cors(self, response)
            # The log has its own writer thread: the line may follow the answer by a moment.
            self.assertTrue(wait_until(lambda: "Ondrix Streaming started: rtsp://***@cam/x" in service.stderr(), 5))
            self.assertTrue(service.no_children())
            self.assertEqual(request("GET", "/health")[1], b"ok")


if __name__ == "__main__":
    unittest.main()
