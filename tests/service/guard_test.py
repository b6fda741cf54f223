"""The service's own guard against the machine it runs on: who can reach it, connections that
never send a request, and an end that leaves no transcoder behind."""
import ctypes
import os
import re
import resource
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
from loopback_server import LoopbackServer  # noqa: E402
from rtsp_camera import start_rtsp_camera, stop_rtsp_camera  # noqa: E402
from service import LOG_PREFIX, PORT, Service, health_answers, port_open, program_path, wait_for, wait_until  # noqa: E402

DUMMY = "guard0"
# The other end of a veth pair, where the kernel has no dummy interfaces.
DUMMY_PEER = "guard1"
DUMMY_V4 = "10.213.0.1"
DUMMY_V6 = "fd00:213::1"
LO_IPV6 = "/proc/sys/net/ipv6/conf/lo/disable_ipv6"


def links():
    with open("/proc/net/dev") as f:
        return {line.split(":")[0].strip() for line in f.read().splitlines()[2:] if line.strip()}


# Interfaces and loopback settings are changed only in a network namespace that holds nothing but
# loopback and what this file adds (tests/support/in_netns.sh gives each suite one).
PRIVATE_NETNS = links() <= {"lo", DUMMY, DUMMY_PEER}


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)


def health_from(host, timeout=3):
    """True when /health answers "ok" at `host`."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect((host, PORT))
            sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:7788\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := sock.recv(4096):
                answer += chunk
            return answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"ok")
    except OSError:
        return False


def stream_request(camera_url):
    return f"GET /stream?url={urllib.parse.quote(camera_url, safe='')} HTTP/1.1\r\nHost: 127.0.0.1:7788\r\n\r\n".encode()


def closed_by_peer(sock):
    """True when the service has closed the connection; False while it is open and silent."""
    sock.setblocking(False)
    try:
        return sock.recv(4096) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


class StreamReader:
    """Reads a stream in the background and counts the bytes that came."""

    def __init__(self, camera_url, host="127.0.0.1"):
        self.sock = socket.create_connection((host, PORT), timeout=30)
        self.sock.sendall(stream_request(camera_url))
        self.received = 0
        self.head = b""
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while chunk := self.sock.recv(65536):
                if len(self.head) < 64:
                    self.head += chunk[:64]
                self.received += len(chunk)
        except OSError:
            pass

    def grows(self, timeout=10):
        before = self.received
        return wait_until(lambda: self.received > before, timeout)

    def close(self):
        self.sock.close()
        self.thread.join(5)


@unittest.skipUnless(PRIVATE_NETNS, "needs a network namespace of its own (run through ctest)")
class Listening(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # An address of the machine that is not loopback, as a Wi-Fi card's would be.
        try:
            ip("link", "add", DUMMY, "type", "dummy")
        except subprocess.CalledProcessError:
            ip("link", "add", DUMMY, "type", "veth", "peer", "name", DUMMY_PEER)
            ip("link", "set", DUMMY_PEER, "up")
        ip("addr", "add", DUMMY_V4 + "/24", "dev", DUMMY)
        ip("-6", "addr", "add", DUMMY_V6 + "/64", "dev", DUMMY, "nodad")
        ip("link", "set", DUMMY, "up")

    @classmethod
    def tearDownClass(cls):
        ip("link", "del", DUMMY)

    def test_loopback_only_by_default_every_address_with_listen_all(self):
        for args, outside in (((), False), (("--listen-all",), True)):
            with self.subTest(args=args), Service(args=args) as service:
                for host in ("127.0.0.1", "::1", "localhost"):
                    self.assertTrue(health_from(host), host)
                for host in (DUMMY_V4, DUMMY_V6):
                    self.assertEqual(health_from(host), outside, host)
                lines = service.stderr().splitlines()
                opened = r"\[::\]:7788" if outside else r"127\.0\.0\.1:7788 and \[::1\]:7788"
                self.assertRegex(lines[0], LOG_PREFIX.pattern + r"Pellucam listening on " + opened + "$")
                said = [line for line in lines if "every local address" in line]
                self.assertEqual(len(said), 1 if outside else 0, lines)

    def test_one_loopback_address_lost_leaves_the_other(self):
        cases = [
            ("IPv6 switched off", "::1", "[::1]:7788: Cannot assign requested address"),
            ("127.0.0.1 taken by another program", "127.0.0.1", "127.0.0.1:7788: Address already in use"),
        ]
        for name, lost, logged in cases:
            with self.subTest(name):
                holder = None
                if lost == "::1":
                    with open(LO_IPV6, "w") as f:
                        f.write("1")
                else:
                    holder = socket.create_server(("127.0.0.1", PORT))
                try:
                    with Service(wait_for_port=False) as service:
                        other = "127.0.0.1" if lost == "::1" else "::1"
                        wait_for(f"/health on {other}", lambda: health_from(other))
                        lines = service.stderr().splitlines()
                        self.assertTrue(any(line.endswith("Not listening on " + logged) for line in lines), lines)
                        self.assertFalse(any("Cannot open port" in line for line in lines), lines)
                finally:
                    if holder:
                        holder.close()
                    if lost == "::1":
                        with open(LO_IPV6, "w") as f:
                            f.write("0")


class CommandLine(unittest.TestCase):
    def run_program(self, *args):
        return subprocess.run([program_path(), *args], capture_output=True, text=True, timeout=10,
                              stdin=subprocess.DEVNULL)

    def test_help_lists_the_options(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag):
                done = self.run_program(flag)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stderr, "")
                for option in ("--listen-all", "--help", "--version"):
                    self.assertIn(option, done.stdout)
                self.assertFalse(port_open())

    def test_version_is_the_projects_and_starts_nothing(self):
        with open(os.path.join(HERE, "..", "..", "CMakeLists.txt")) as f:
            project = re.search(r"project\(pellucam VERSION (\S+)", f.read()).group(1)
        done = self.run_program("--version")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, f"pellucam {project}\n", ""))
        self.assertFalse(port_open())

    def test_wrong_arguments_end_with_status_2(self):
        for args, named in ((["--bogus"], "unknown option '--bogus'"), (["--listen-all=yes"], "'--listen-all=yes'"),
                            (["--listen-all", "extra"], "unexpected argument 'extra'"), (["-x"], "'-x'")):
            with self.subTest(args=args):
                done = self.run_program(*args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, "")
                self.assertIn(named, done.stderr)
                self.assertIn("--help", done.stderr)
                self.assertFalse(port_open())


def open_idle(count, hosts=("127.0.0.1", "::1")):
    """`count` connections that never send a byte, spread over the loopback addresses."""
    idle = []
    for i in range(count):
        try:
            idle.append(socket.create_connection((hosts[i % len(hosts)], PORT), timeout=5))
        except OSError:
            break
    return idle


def count_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_descriptors(pid):
    """The descriptor count once it holds still for half a second: the probes that saw the port
    open may still be closing on the service's side."""
    last = count_descriptors(pid)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = count_descriptors(pid)
        if now == last:
            break
        last = now
    return last


class Connections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Our own end of hundreds of connections needs room too.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    def test_soft_descriptor_limit_is_raised_to_the_hard_one(self):
        with Service(max_open_files=(256, 4096)) as service:
            with open(f"/proc/{service.process.pid}/limits") as f:
                line = next(line for line in f if line.startswith("Max open files"))
            self.assertEqual(line.split()[3:5], ["4096", "4096"], line)

    def test_idle_connections_under_a_low_descriptor_limit_leave_health_and_streams_working(self):
        limit = 256
        with Service(max_open_files=limit) as service:
            first = StreamReader("rtsp://cam/parts")
            idle = []
            try:
                self.assertTrue(first.grows(), "the first stream gives nothing")
                # Far more than the descriptors the service has.
                idle = open_idle(3 * limit)
                self.assertEqual(len(idle), 3 * limit, "the service stopped accepting connections")
                used = count_descriptors(service.process.pid)
                self.assertTrue(health_answers(), "/health stopped answering")
                streams = [StreamReader("rtsp://cam/parts", host) for host in ("127.0.0.1", "::1", "127.0.0.1")]
                for stream in streams:
                    self.assertTrue(stream.grows(), "a new stream gives nothing")
                    self.assertTrue(stream.head.startswith(b"HTTP/1.1 200 "), stream.head)
                    stream.close()
                self.assertTrue(first.grows(), "the first stream stopped")
                still_open = sum(not closed_by_peer(sock) for sock in idle)
                print(f"\n{len(idle)} idle connections under a limit of {limit} descriptors: {still_open} kept, "
                      f"{used} descriptors in use", file=sys.stderr)
                # The oldest went to make room; the newest are kept.
                self.assertLess(still_open, limit // 2)
                self.assertFalse(closed_by_peer(idle[-1]), "the newest idle connection was closed")
                log = service.stderr().splitlines()
                self.assertEqual(len([line for line in log if "Closing idle connections" in line]), 1, log[-5:])
            finally:
                for sock in idle:
                    sock.close()
                first.close()

    def test_connections_without_a_request_are_closed_after_30_s_and_streams_are_not(self):
        with Service() as service:
            stream = StreamReader("rtsp://cam/parts")
            started = time.monotonic()
            silent = socket.create_connection(("::1", PORT), timeout=5)
            trickler = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            keeper = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            trickle_stop = threading.Event()
            try:
                # A head sent one line every 5 s never completes in time.
                trickler.sendall(b"GET /health HTTP/1.1\r\n")

                def trickle():
                    while not trickle_stop.wait(5):
                        try:
                            trickler.sendall(b"X-Slow: 1\r\n")
                        except OSError:
                            return
                threading.Thread(target=trickle, daemon=True).start()
                # A kept-alive connection counts from its last answer.
                keeper.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:7788\r\n\r\n")
                self.assertTrue(keeper.recv(4096).startswith(b"HTTP/1.1 200 "))
                answered = time.monotonic()
                connections = {"silent": silent, "trickling": trickler, "kept alive": keeper}

                time.sleep(20)
                for name, sock in connections.items():
                    self.assertFalse(closed_by_peer(sock), f"the {name} connection was closed before 30 s")
                closed_after = {}
                deadline = started + 60
                while len(closed_after) < len(connections) and time.monotonic() < deadline:
                    for name, sock in connections.items():
                        if name not in closed_after and closed_by_peer(sock):
                            since = answered if name == "kept alive" else started
                            closed_after[name] = round(time.monotonic() - since, 1)
                    time.sleep(0.1)
                print(f"\nclosed after (s): {closed_after}", file=sys.stderr)
                self.assertEqual(set(closed_after), set(connections), "some idle connection stayed open")
                self.assertTrue(stream.grows(), "the stream was cut with the idle connections")
                self.assertTrue(health_answers())
            finally:
                trickle_stop.set()
                stream.close()
                for sock in (keeper, silent, trickler):
                    sock.close()


class UnreadAnswers(unittest.TestCase):
    def test_pipelined_requests_whose_answers_are_never_read_are_closed(self):
        with Service() as service:
            pid = service.process.pid
            baseline = settled_descriptors(pid)
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # A small receive window, so the service's writes stall sooner.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", PORT))
            sock.setblocking(False)
            requests = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:7788\r\n\r\n" * 64
            sent = 0
            deadline = time.monotonic() + 10
            try:
                # Requests go out until no buffer on either side takes more: the service is stuck
                # in a write, no longer reading.
                while time.monotonic() < deadline:
                    try:
                        sent += sock.send(requests)
                    except BlockingIOError:
                        break
                stuck = time.monotonic()
                # The stuck connection is the service's one descriptor more (a moment's own, as a
                # sanitized build's, settles first).
                self.assertTrue(wait_until(lambda: count_descriptors(pid) == baseline + 1, 2, 0.05),
                                f"{count_descriptors(pid)} descriptors, {baseline} before")
                closed = wait_until(lambda: count_descriptors(pid) <= baseline, 40, 0.2)
                print(f"\n{sent // 27} pipelined requests, answers never read: connection closed after "
                      f"{time.monotonic() - stuck:.1f} s", file=sys.stderr)
                self.assertTrue(closed, "the connection is held for ever")
                self.assertTrue(health_answers())
            finally:
                sock.close()


class SilentRTSPServer(LoopbackServer):
    """Accepts connections and never answers, as a hung camera does."""

    def __init__(self):
        self.peers = []
        super().__init__(reuse_address=True)

    def _accepted(self, peer):
        self.peers.append(peer)

    def url(self):
        return f"rtsp://127.0.0.1:{self.port}/hung"

    def stop(self):
        super().stop()
        for peer in self.peers:
            peer.close()


PR_SET_CHILD_SUBREAPER = 36
RTSP_PORT = 8556


class OrderlyEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Transcoders the program leaves behind become ours: alive or a zombie, we see them.
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
        cls.camera = start_rtsp_camera(RTSP_PORT)
        cls.hung = SilentRTSPServer()
        cls.apache_dir = tempfile.mkdtemp(prefix="pellucam-guard-apache-")
        cls.apache = ApacheCamera(cls.apache_dir)
        cls.apache.start()

    @classmethod
    def tearDownClass(cls):
        cls.apache.stop()
        cls.hung.stop()
        stop_rtsp_camera(cls.camera)
        shutil.rmtree(cls.apache_dir, ignore_errors=True)

    def test_termination_signals_end_with_status_0_and_leave_no_ffmpeg(self):
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signum.name):
                service = Service(transcoder=None)
                viewers = []
                transcoders = []
                try:
                    for url in (f"rtsp://127.0.0.1:{RTSP_PORT}/cam", self.apache.url("/open/picture.jpg")):
                        viewers.append(StreamReader(url))
                    viewers.append(StreamReader(self.hung.url()))
                    for viewer in viewers[:2]:
                        self.assertTrue(viewer.grows(30), "a working camera gives no picture")
                    wait_for("three transcoders", lambda: len(service.working_children()) == 3, 20)
                    # Every child must go, the transcoder started ahead of need among them.
                    transcoders = service.children()[0]
                    # The hung camera's transcoder is connected and waits for an answer that never comes.
                    wait_for("the hung camera's connection", lambda: self.hung.peers, 10)

                    sent = time.monotonic()
                    service.process.send_signal(signum)
                    status = service.process.wait(10)
                    took = time.monotonic() - sent
                    print(f"\n{signum.name}: ended with status {status} after {took:.2f} s", file=sys.stderr)
                    left = []
                    for pid in transcoders:
                        try:
                            with open(f"/proc/{pid}/stat") as f:
                                left.append(f.read().split(") ", 1)[1][0] + f" {pid}")
                        except FileNotFoundError:
                            pass
                    # "Z": killed but never reaped by the program, so it came to us.
                    self.assertEqual(left, [], "transcoders outlived the program")
                    self.assertEqual(status, 0)
                    self.assertLess(took, 5)
                    self.assertIn(f"Stopping on {signum.name}", service.stderr())
                finally:
                    for viewer in viewers:
                        viewer.close()
                    service.stop()
                    for pid in transcoders:
                        try:
                            os.kill(pid, signal.SIGKILL)
                            os.waitpid(pid, 0)
                        except (ProcessLookupError, ChildProcessError):
                            pass


if __name__ == "__main__":
    unittest.main()
