"""What the benchmarks share: /proc figures, viewers of the service's streams, a reader of multipart
streams that knows when a browser can show each part, and a cheap way to tell pictures apart.
"""
import hashlib
import os
import selectors
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
# For the stand-in ffmpeg (writer.py), which the service runs from a folder of its own.
os.environ.setdefault("BENCH_SUPPORT", os.path.abspath(SUPPORT))
sys.path.insert(0, SUPPORT)
from service import PORT  # noqa: E402

WRITER = os.path.join(HERE, "writer.py")
CAMERA = os.path.join(HERE, "camera.py")
CLK_TCK = os.sysconf("SC_CLK_TCK")
# Stand-in transcoders get an RTSP URL: the service then runs them alone, with no snapshot feeder.
STANDIN_URL = "rtsp://127.0.0.1:9/standin"


def say(text=""):
    print(text, flush=True)


# --- /proc ---------------------------------------------------------------------------------------

def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return stat[stat.rindex(")") + 2:].split()


def cpu_ms(pid):
    """The process's own user + system time (all its threads, no children), in milliseconds."""
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) * 1000 / CLK_TCK


def run_ns(pid):
    """The same time from the scheduler, in nanoseconds, summed over the process's threads."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return total


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def children_cpu_ms(pid):
    """{child pid: its own CPU milliseconds} for the live children of pid."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = stat_fields(entry)
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found[int(entry)] = (int(fields[11]) + int(fields[12])) * 1000 / CLK_TCK
    return found


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


# --- viewers -------------------------------------------------------------------------------------

def stream_request(camera_url, width=None):
    target = "/stream?url=" + urllib.parse.quote(camera_url, safe="")
    if width is not None:
        target += f"&w={width}"
    return f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n\r\n".encode()


def distinct_camera_url(camera_url, index):
    """The camera under a URL text of its own: one more camera to the service, which shares a
    transcoder only between viewers of the same text, the same camera to the machine (it asks for
    no credentials, so the user name is never used)."""
    scheme, rest = camera_url.split("://", 1)
    return f"{scheme}://viewer{index}:x@{rest}"


def open_viewer(camera_url, width=None, receive_buffer=None):
    """A connection that asked for the stream. receive_buffer, when given, is set before connecting,
    so that the window the sender sees is small from the start."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(5)
    sock.connect(("127.0.0.1", PORT))
    sock.sendall(stream_request(camera_url, width))
    return sock


class Dechunker:
    """Takes a chunked HTTP body piece by piece and keeps its payload."""

    def __init__(self):
        self.raw = b""
        self.body = bytearray()
        self.left = 0

    def feed(self, data):
        self.raw += data
        while self.raw:
            if self.left:
                taken = self.raw[:self.left]
                self.body += taken
                self.left -= len(taken)
                self.raw = self.raw[len(taken):]
                if self.left == 0:
                    self.raw = self.raw[2:] if len(self.raw) >= 2 else self.raw
                continue
            line_end = self.raw.find(b"\r\n")
            if line_end < 0:
                return
            line = self.raw[:line_end]
            self.raw = self.raw[line_end + 2:]
            if not line:
                continue  # the CRLF after a chunk, when it came in a later piece
            self.left = int(line.split(b";")[0], 16)


def has_whole_jpeg(data):
    start = data.find(b"\xff\xd8")
    return start >= 0 and data.find(b"\xff\xd9", start + 2) >= 0


class Viewers:
    """Many streams read at once as fast as they come, counting bytes and part boundaries."""

    def __init__(self, camera_url, count, width=None):
        self.selector = selectors.DefaultSelector()
        self.buffer = bytearray(1 << 20)
        self.stats = []
        self.add(camera_url, count, width)

    def add(self, camera_url, count, width=None):
        for _ in range(count):
            sock = open_viewer(camera_url, width)
            sock.setblocking(False)
            entry = {"sock": sock, "bytes": 0, "parts": 0, "tail": b"", "open": True, "head": b""}
            self.stats.append(entry)
            self.selector.register(sock, selectors.EVENT_READ, entry)

    def describe(self):
        """Each viewer's answer, parts so far and whether its stream still runs, for error messages."""
        def status(entry):
            return entry["head"].split(b"\r\n")[0].decode(errors="replace") or "no answer"
        return "; ".join(f"{status(e)}, {e['parts']} parts" + ("" if e["open"] else ", ended") for e in self.stats)

    def pump(self, seconds):
        view = memoryview(self.buffer)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for key, _ in self.selector.select(max(0.0, min(0.2, deadline - time.monotonic()))):
                entry = key.data
                try:
                    n = entry["sock"].recv_into(view)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    n = 0
                if n == 0:
                    self.selector.unregister(entry["sock"])
                    entry["open"] = False
                    continue
                entry["bytes"] += n
                data = entry["tail"] + bytes(view[:n])
                if not entry["head"]:
                    entry["head"] = data[:200]
                entry["parts"] += data.count(b"--frame\r\n")
                entry["tail"] = data[-8:]

    def pump_until(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not predicate():
            self.pump(0.1)
        return predicate()

    def counts(self):
        return [(e["bytes"], e["parts"]) for e in self.stats]

    def all_have_parts(self, n=1):
        return all(e["parts"] >= n for e in self.stats)

    def still_open(self):
        return sum(e["open"] for e in self.stats)

    def close(self):
        for e in self.stats:
            e["sock"].close()
        self.selector.close()


def stop_process(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()



def child_pids(pid):
    """The live (non-zombie) children of pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = stat_fields(entry)
            except OSError:
                continue
            if int(fields[1]) == pid and fields[0] != "Z":
                found.append(int(entry))
    return found


def command_line(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [arg.decode() for arg in f.read().split(b"\0")[:-1]]


def load_text():
    """The machine's load averages: other agents share it, and the figures depend on it."""
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def median_text(values, unit="ms"):
    values = sorted(values)
    if not values:
        return "none"
    middle = values[len(values) // 2] if len(values) % 2 else (values[len(values) // 2 - 1] + values[len(values) // 2]) / 2
    return f"median {middle:.1f} {unit} (min {values[0]:.1f}, max {values[-1]:.1f}, n={len(values)})"


# --- reading streams part by part ----------------------------------------------------------------

class ChunkDecoder:
    """Takes a chunked HTTP body piece by piece and gives back the payload of each piece."""

    def __init__(self):
        self.raw = b""
        self.left = 0
        self.skip = 0
        self.ended = False

    def feed(self, data):
        self.raw += data
        out = bytearray()
        while self.raw:
            if self.skip:
                dropped = min(self.skip, len(self.raw))
                self.raw = self.raw[dropped:]
                self.skip -= dropped
                continue
            if self.left:
                taken = self.raw[:self.left]
                out += taken
                self.left -= len(taken)
                self.raw = self.raw[len(taken):]
                if self.left == 0:
                    self.skip = 2
                continue
            line_end = self.raw.find(b"\r\n")
            if line_end < 0:
                break
            line = self.raw[:line_end]
            self.raw = self.raw[line_end + 2:]
            self.left = int(line.split(b";")[0], 16)
            if self.left == 0:
                self.ended = True
                self.raw = b""
        return bytes(out)


class PartReader:
    """Splits a multipart/x-mixed-replace body with the boundary "frame" into its JPEGs.

    Each JPEG is reported with two times: when its last byte and the boundary line after it had
    come (complete), and when the next part's head had come through its blank line (shown):
    Chromium displays a part only then."""

    DELIMITER = b"\r\n--frame\r\n"

    def __init__(self):
        self.buffer = bytearray(b"\r\n")  # the body starts with the boundary line itself
        self.scan = 0
        self.state = "preamble"
        self.pending = None
        self.parts = []  # (jpeg, complete, shown)

    def feed(self, data, now):
        self.buffer += data
        while True:
            if self.state in ("preamble", "body"):
                at = self.buffer.find(self.DELIMITER, self.scan)
                if at < 0:
                    self.scan = max(0, len(self.buffer) - len(self.DELIMITER) + 1)
                    return
                if self.state == "body":
                    self.pending = (bytes(self.buffer[:at]), now)
                del self.buffer[:at + len(self.DELIMITER)]
                self.state, self.scan = "head", 0
            else:
                at = self.buffer.find(b"\r\n\r\n", self.scan)
                if at < 0:
                    self.scan = max(0, len(self.buffer) - 3)
                    return
                del self.buffer[:at + 4]
                self.state, self.scan = "body", 0
                if self.pending:
                    self.parts.append((self.pending[0], self.pending[1], now))
                    self.pending = None

    def take(self):
        parts, self.parts = self.parts, []
        return parts


class StreamClient:
    """One viewer of /stream read part by part: the answer's head, then the chunked body."""

    def __init__(self, camera_url, width=None, receive_buffer=None):
        self.sock = open_viewer(camera_url, width, receive_buffer)
        self.sock.setblocking(False)
        self.head = b""
        self.status = None
        self.chunks = ChunkDecoder()
        self.reader = PartReader()
        self.open = True
        self.received = 0

    def fileno(self):
        return self.sock.fileno()

    def read(self, limit=1 << 20):
        """Reads what is there (at most limit bytes); False once the stream has ended."""
        try:
            data = self.sock.recv(limit)
        except (BlockingIOError, InterruptedError):
            return True
        except OSError:
            data = b""
        now = time.monotonic()
        if not data:
            self.open = False
            return False
        self.received += len(data)
        if self.status is None:
            self.head += data
            end = self.head.find(b"\r\n\r\n")
            if end < 0:
                return True
            self.status = int(self.head.split(b" ", 2)[1])
            data, self.head = self.head[end + 4:], self.head[:end]
            if self.status != 200:
                raise RuntimeError(f"the stream was answered {self.status}")
        self.reader.feed(self.chunks.feed(data), now)
        return True

    def close(self):
        self.sock.close()


def pinned_to(cpus):
    """A preexec_fn that keeps a new process, and every process it starts, on `cpus` (None: no
    change)."""
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def move_to(pid, cpus):
    """Keeps every thread of a running process on `cpus`; a process or thread gone meanwhile is
    left alone."""
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return
    for thread in threads:
        try:
            os.sched_setaffinity(int(thread), cpus)
        except OSError:
            pass


class TranscoderClient:
    """ffmpeg run by hand with a given command line, its standard output read part by part."""

    def __init__(self, argv, cpus=None):
        """`cpus`: the CPUs it may run on, all of them if None."""
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, preexec_fn=pinned_to(cpus))
        os.set_blocking(self.process.stdout.fileno(), False)
        self.reader = PartReader()
        self.open = True

    def fileno(self):
        return self.process.stdout.fileno()

    def read(self, limit=1 << 20):
        try:
            data = os.read(self.fileno(), limit)
        except (BlockingIOError, InterruptedError):
            return True
        if not data:
            self.open = False
            return False
        self.reader.feed(data, time.monotonic())
        return True

    def close(self):
        # Closed output first: ffmpeg ends at its next write, and so does a pipeline of them (run by a
        # shell, which then reaps them), where a killed shell would leave its ffmpegs behind.
        self.process.stdout.close()
        try:
            self.process.wait(2)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def pump(clients, seconds, on_parts=None):
    """Reads every client for a while, and at least once what has already arrived; on_parts(client,
    parts) gets the parts each read completed."""
    selector = selectors.DefaultSelector()
    for client in clients:
        if client.open:
            selector.register(client, selectors.EVENT_READ)
    deadline = time.monotonic() + seconds
    try:
        while selector.get_map():
            for key, _ in selector.select(max(0.0, min(0.1, deadline - time.monotonic()))):
                client = key.fileobj
                if not client.read():
                    selector.unregister(client)
                parts = client.reader.take()
                if parts and on_parts:
                    on_parts(client, parts)
            if time.monotonic() >= deadline:
                break
    finally:
        selector.close()


def lumas(jpegs, timeout=120):
    """The mean brightness (0-255) of each JPEG, decoded by one ffmpeg run for all of them."""
    if not jpegs:
        return []
    result = subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "jpeg_pipe", "-i", "pipe:0",
         "-vf", "scale=8:8:flags=area", "-fps_mode", "passthrough", "-pix_fmt", "gray", "-f", "rawvideo", "pipe:1"],
        input=b"".join(jpegs), capture_output=True, timeout=timeout)
    if len(result.stdout) != 64 * len(jpegs):
        raise RuntimeError(f"decoding {len(jpegs)} JPEGs gave {len(result.stdout)} bytes: "
                           + result.stderr.decode(errors="replace")[:300])
    return [sum(result.stdout[i * 64:(i + 1) * 64]) / 64 for i in range(len(jpegs))]


class Pictures:
    """Tells light pictures from dark ones, decoding each distinct JPEG once."""

    def __init__(self):
        self.unique = {}
        self.known = {}

    def key(self, jpeg):
        digest = hashlib.sha1(jpeg).digest()
        if digest not in self.known:
            self.unique.setdefault(digest, jpeg)
        return digest

    def light(self):
        """{key: True when the picture is light}."""
        keys = list(self.unique)
        self.known.update((k, luma > 128) for k, luma in zip(keys, lumas([self.unique[k] for k in keys])))
        self.unique = {}
        return self.known


def transitions(samples, light_of, first_light):
    """From (time, key) in order: the times at which the picture turned from one colour to the other,
    starting from a picture that is light when first_light."""
    changes, current = [], first_light
    for when, key in samples:
        if light_of[key] != current:
            current = light_of[key]
            changes.append(when)
    return changes


class SwitchingCamera:
    """The benchmarks' GStreamer RTSP camera (camera.py), whose picture can be switched."""

    def __init__(self, port, size, fps, gop, pattern="black", shared=True, niceness=0):
        # A negative niceness stands in for a camera that is a device of its own: the machine's
        # load then slows the transcoders, not the camera's clock.
        argv = (["nice", "-n", str(niceness)] if niceness else []) + ["/usr/bin/python3", CAMERA, str(port), "--size", size, "--fps", str(fps), "--gop", str(gop),
                "--pattern", pattern] + (["--shared"] if shared else [])
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.url = f"rtsp://127.0.0.1:{port}/cam"
        if self.process.stdout.readline().strip() != "ready":
            self.stop()
            raise RuntimeError("the RTSP camera did not start")

    def switch(self, pattern):
        """Switches the picture; returns the monotonic time of the switch."""
        self.process.stdin.write(f"pattern {pattern}\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().split()
        if len(answer) != 2 or answer[0] != "switched":
            raise RuntimeError("the RTSP camera did not switch")
        return float(answer[1])

    def stop(self):
        if self.process.stdin:
            self.process.stdin.close()
        stop_process(self.process)
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
