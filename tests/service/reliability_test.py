"""What real viewers and bad input do to the service: churn, idle and slow clients, hostile requests."""
import os
import random
import socket
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from service import PORT, Service, wait_until  # noqa: E402


def resources(pid):
    """(threads, open descriptors) of a process."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def stream_request(url):
    return f"GET /stream?url={urllib.parse.quote(url, safe='')} HTTP/1.1\r\nHost: x\r\n\r\n".encode()


def health_latency():
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
        sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b""
        while not answer.endswith(b"ok"):
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 200"), answer
    return time.monotonic() - started


class Reliability(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.pid = self.service.process.pid
        # One stream of each kind first: lazily made process-wide state is not a leak.
        for url in ("rtsp://cam/fail", "http://127.0.0.1:1/snapshot.jpg"):
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
                sock.sendall(stream_request(url))
                sock.recv(64)
        wait_until(self.service.no_children, 5)
        time.sleep(0.5)
        self.baseline = resources(self.pid)

    def tearDown(self):
        self.service.stop()

    def settled(self):
        return self.service.no_children() and resources(self.pid) == self.baseline

    def test_viewer_churn_leaves_nothing_behind(self):
        rng = random.Random(7788)
        cameras = ["rtsp://cam/parts", "rtsp://cam/silent", "rtsp://cam/fail", "http://127.0.0.1:1/snapshot.jpg"]

        def viewer(index):
            url = cameras[index % len(cameras)]
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
                sock.sendall(stream_request(url))
                moment = rng.choice(["before-first-byte", "mid-part", "later"])
                if moment == "mid-part" and "parts" in url:
                    sock.recv(rng.randint(1, 300))
                elif moment == "later":
                    time.sleep(rng.uniform(0, 0.3))

        started = time.monotonic()
        for batch in range(30):
            threads = [threading.Thread(target=viewer, args=(batch * 10 + i,)) for i in range(10)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(10)
        self.assertLess(time.monotonic() - started, 120)
        self.assertTrue(wait_until(self.settled, 10),
                        f"children {self.service.children()}, resources {resources(self.pid)} vs {self.baseline}")

    def test_idle_and_slow_clients_do_not_hold_up_health(self):
        idle = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(200)]
        stop = threading.Event()
        head = b"GET /health HTTP/1.1\r\nHost: slow\r\n\r\n"

        def slow_client():
            with socket.create_connection(("127.0.0.1", PORT)) as sock:
                for byte in head[:-1]:
                    if stop.wait(1):
                        return
                    sock.send(bytes([byte]))

        slow = [threading.Thread(target=slow_client) for _ in range(50)]
        for thread in slow:
            thread.start()
        try:
            latencies = []
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                latencies.append(health_latency())
                time.sleep(0.05)
            self.assertLess(max(latencies), 0.05, f"max {max(latencies) * 1000:.1f} ms")
        finally:
            stop.set()
            for thread in slow:
                thread.join(5)
            for sock in idle:
                sock.close()
        self.assertTrue(wait_until(self.settled, 5), f"{resources(self.pid)} vs {self.baseline}")

    def test_hostile_requests_get_4xx_or_their_answer(self):
        long_camera = "rtsp://u:p@cam/parts/" + "a" * 40000
        cases = [
            ("garbage", b"\x00\x01\x02 garbage \xff\r\n\r\n", rb"HTTP/1\.1 400"),
            ("oversized head", b"GET / HTTP/1.1\r\nX: " + b"a" * 100000 + b"\r\n\r\n", rb"HTTP/1\.1 431"),
            ("huge query", b"GET /health?" + b"q=1&" * 30000 + b" HTTP/1.1\r\n\r\n", rb"HTTP/1\.1 431"),
            ("NUL in url", b"GET /stream?url=%00 HTTP/1.1\r\n\r\n", rb"HTTP/1\.1 200"),
            ("invalid escapes", b"GET /stream?url=%zz%4 HTTP/1.1\r\n\r\n", rb"HTTP/1\.1 400"),
            ("bad path escape", b"GET /%zz HTTP/1.1\r\n\r\n", rb"HTTP/1\.1 400"),
            ("raw NUL in target", b"GET /a\x00b HTTP/1.1\r\n\r\n", rb"HTTP/1\.1 400"),
            ("long camera URL", stream_request(long_camera), rb"HTTP/1\.1 200"),
            ("bad version", b"GET / HTTP/9.9\r\n\r\n", rb"HTTP/1\.1 400"),
            ("body too large", b"POST /health HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n", rb"HTTP/1\.1 413"),
        ]
        for name, raw, expected in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
                    sock.sendall(raw)
                    self.assertRegex(sock.recv(64), expected)
                self.assertLess(health_latency(), 1)
        self.assertTrue(wait_until(self.settled, 5), f"{resources(self.pid)} vs {self.baseline}")


if __name__ == "__main__":
    unittest.main()
