"""What real viewers and bad input do to the service: churn, idle and slow clients, hostile requests."""
import os
import random
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import burst  # noqa: E402
import nut  # noqa: E402
from mjpeg import fake_jpeg  # noqa: E402
from service import CAMERA_STAY, LINGER, PORT, Service, health_exchange, wait_until  # noqa: E402


def resources(pid):
    """(threads, open descriptors) of a process."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def stream_request(url):
    return f"GET /stream?url={urllib.parse.quote(url, safe='')} HTTP/1.1\r\nHost: 127.0.0.1:7788\r\n\r\n".encode()


def health_latency():
    seconds, answered = health_exchange()
    assert answered, "/health did not answer"
    return seconds


class Reliability(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        # Also when the rest of setUp fails, which skips tearDown.
        self.addCleanup(self.service.stop)
        self.pid = self.service.process.pid
        # One stream of each kind first: lazily made process-wide state is not a leak.
        for url in ("rtsp://cam/fail", "http://127.0.0.1:1/snapshot.jpg"):
            with socket.create_connection(("127.0.0.1", PORT), timeout=15) as sock:
                sock.sendall(stream_request(url))
                sock.recv(64)
        wait_until(self.service.no_children, LINGER + 5)
        time.sleep(0.5)
        self.baseline = resources(self.pid)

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
        # The RTSP cameras' connections stay a while after their last viewer.
        self.assertTrue(wait_until(self.settled, LINGER + CAMERA_STAY + 10),
                        f"children {self.service.children()}, resources {resources(self.pid)} vs {self.baseline}")

    def test_idle_and_slow_clients_do_not_hold_up_health(self):
        idle = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(200)]
        stop = threading.Event()
        head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:7788\r\n\r\n"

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
            # A service held up by them would take seconds; how fast it answers is the benchmark's figure.
            self.assertLess(max(latencies), 1, f"max {max(latencies) * 1000:.1f} ms")
        finally:
            stop.set()
            for thread in slow:
                thread.join(5)
            for sock in idle:
                sock.close()
        self.assertTrue(wait_until(self.settled, 5), f"{resources(self.pid)} vs {self.baseline}")

    def test_a_viewer_that_takes_nothing_has_left_and_a_slow_one_stays(self):
        def viewer(url):
            sock = socket.create_connection(("127.0.0.1", PORT))
            sock.sendall(stream_request(url))
            return sock

        stuck, slow = viewer("rtsp://cam/big?stuck"), viewer("rtsp://cam/big?slow")

        def running():
            """The cameras whose connections run, and how many transcoders."""
            copies, transcoders = self.service.ffmpeg_roles()
            cameras = sorted(r["args"][r["args"].index("-i") + 1] for r in self.service.started_transcoders()
                             if r["pid"] in copies)
            return cameras, len(transcoders)

        received = 0
        started = time.monotonic()
        try:
            # The slow viewer takes a little, steadily; the stuck one never reads. Its stream ends
            # after 15 s without progress, its transcoder after the linger.
            while time.monotonic() - started < 15 + LINGER + 15:
                slow.settimeout(5)
                received += len(slow.recv(4096))
                time.sleep(0.1)
                if time.monotonic() - started > 15 + LINGER and running()[1] == 1:
                    break
            # Both cameras' connections stay a while; only the slow viewer's transcoder runs on.
            self.assertEqual(running(), (["rtsp://cam/big?slow", "rtsp://cam/big?stuck"], 1))
            self.assertGreater(received, 20000)
        finally:
            stuck.close()
            slow.close()

    def test_hostile_requests_get_4xx_or_their_answer(self):
        long_camera = "rtsp://u:p@cam/parts/" + "a" * 40000
        cases = [
            ("garbage", b"\x00\x01\x02 garbage \xff\r\n\r\n", rb"HTTP/1\.1 400"),
            ("oversized head", b"GET / HTTP/1.1\r\nX: " + b"a" * 100000 + b"\r\n\r\n", rb"HTTP/1\.1 431"),
            ("huge query", b"GET /health?" + b"q=1&" * 30000 + b" HTTP/1.1\r\n\r\n", rb"HTTP/1\.1 431"),
            ("NUL in url", b"GET /stream?url=%00 HTTP/1.1\r\nHost: 127.0.0.1:7788\r\n\r\n", rb"HTTP/1\.1 400"),
            ("line break in url", b"GET /stream?url=rtsp://cam/a%250Ab HTTP/1.1\r\nHost: 127.0.0.1:7788\r\n\r\n", rb"HTTP/1\.1 400"),
            ("invalid escapes", b"GET /stream?url=%zz%4 HTTP/1.1\r\nHost: 127.0.0.1:7788\r\n\r\n", rb"HTTP/1\.1 400"),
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
        # The long camera URL's connection stays a while after its viewer.
        self.assertTrue(wait_until(self.settled, LINGER + CAMERA_STAY + 5), f"{resources(self.pid)} vs {self.baseline}")


# A transcoder that costs next to nothing: one tiny picture a second, for as long as it lives.
CHEAP_TRANSCODER = """#!/bin/sh
case " $* " in
  *" copy "*)
    # The camera's connection: the video's head, then a packet a second.
    cat "$(dirname "$0")/head.nut"
    while :; do cat "$(dirname "$0")/packet.nut"; sleep 1; done ;;
esac
printf -- '--frame\\r\\n'
while :; do
  printf 'Content-Type: image/jpeg\\r\\nContent-Length: 5\\r\\n\\r\\n\\377\\330x\\377\\331\\r\\n--frame\\r\\n'
  sleep 1
done
"""


class Limits(unittest.TestCase):
    def test_running_out_of_descriptors_does_not_spin(self):
        with Service(max_open_files=64) as service:
            idle = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(80)]
            try:
                time.sleep(0.5)
                before = service.cpu_seconds()
                time.sleep(2)
                # Retrying a failed accept at once burned most of a core.
                self.assertLess(service.cpu_seconds() - before, 0.5)
            finally:
                for sock in idle:
                    sock.close()
            self.assertTrue(wait_until(lambda: health_latency() < 5, 10))

    def test_streams_beyond_the_cap_get_503(self):
        folder = tempfile.mkdtemp(prefix="pellucam-cheap-")
        transcoder = os.path.join(folder, "ffmpeg")
        with open(transcoder, "w") as f:
            f.write(CHEAP_TRANSCODER)
        os.chmod(transcoder, 0o755)
        with open(os.path.join(folder, "head.nut"), "wb") as f:
            f.write(nut.file_head())
        with open(os.path.join(folder, "packet.nut"), "wb") as f:
            f.write(nut.frame(0, fake_jpeg(0)))
        try:
            with Service(transcoder=transcoder) as service:
                streams = []
                for i in range(64):
                    sock = socket.create_connection(("127.0.0.1", PORT), timeout=20)
                    sock.sendall(stream_request(f"rtsp://cam/{i}"))
                    streams.append(sock)
                for sock in streams:
                    self.assertTrue(sock.recv(64).startswith(b"HTTP/1.1 200 "))
                for _ in range(2):
                    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
                        sock.sendall(stream_request("rtsp://cam/one-too-many"))
                        answer = sock.recv(4096)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer)
                    self.assertIn(b"too many streams running", answer)
                # The log has a writer thread of its own: the line may come a moment after the answer.
                refusing = "Refusing streams: 64 already running"
                wait_until(lambda: refusing in service.stderr(), 5)
                self.assertEqual(service.stderr().count(refusing), 1)
                # A transcoder whose last viewer has left lingers, but gives way at once to a new camera.
                # The service sees the viewer gone at its next write, which a loaded machine may delay
                # a little; well inside the linger, the new camera must be in.
                streams.pop().close()
                deadline = time.monotonic() + LINGER - 2
                while True:
                    time.sleep(0.3)
                    sock = socket.create_connection(("127.0.0.1", PORT), timeout=10)
                    sock.sendall(stream_request("rtsp://cam/again"))
                    head = sock.recv(64)
                    if head.startswith(b"HTTP/1.1 200 ") or time.monotonic() > deadline:
                        break
                    sock.close()
                with sock:
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                    # Each camera: its connection and its transcoder.
                    self.assertTrue(wait_until(lambda: len(service.working_children()) == 2 * 64, 5))
                for sock in streams:
                    sock.close()
                self.assertTrue(wait_until(service.no_children, LINGER + CAMERA_STAY + 10))
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_a_taken_port_is_logged(self):
        holder = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        holder.bind(("::", PORT))
        holder.listen()
        try:
            service = Service(wait_for_port=False)
            try:
                self.assertTrue(wait_until(lambda: "Cannot open port 7788: " in service.stderr(), 5))
                lines = service.stderr().splitlines()
                # Nothing was opened, so no line says that anything listens.
                self.assertFalse(any("listening on" in line for line in lines), lines)
                self.assertEqual(len([line for line in lines if "Cannot open port" in line]), 1)
                self.assertRegex(service.stderr(), r"Cannot open port 7788: Address already in use\n")
            finally:
                holder.close()
                service.stop()
        finally:
            holder.close()


class HealthDuringBurst(unittest.TestCase):
    @unittest.skipIf(os.environ.get("PELLUCAM_SANITIZED") == "1",
                     "the sanitizers slow every start and reap: timing is the normal build's to show")
    def test_starting_and_ending_ffmpeg_never_holds_up_health(self):
        # The real ffmpeg, whose start is what takes long; cameras that never answer, so every
        # stream is a start, a kill and a reap. Two cores, as CI has, whatever this machine has.
        # The benchmark prints the same figure (bench/health_burst.py).
        service = Service(transcoder=None, cpus={0, 1} if os.cpu_count() > 2 else None)
        try:
            latencies = burst.health_during_burst(service.no_children)
            self.assertTrue(service.no_children(), service.children())
        finally:
            service.stop()
        print(f"\n/health during the burst: {burst.summary(latencies)}", file=sys.stderr)
        # The 95th percentile, not the maximum: CI's two shared cores may stall any one sample. But
        # a held-up io thread shows as one long answer, not as many slow ones: a second is never fine.
        self.assertLess(burst.percentile(latencies, 0.95), burst.SLOW_MS)
        self.assertLess(max(latencies), 1000)


if __name__ == "__main__":
    unittest.main()
