#!/usr/bin/python3
"""Benchmarks of the service against its floor (ffmpeg itself, a plain pipe). Prints every figure and
one summary line at the end. Run it through bench/run.sh: it needs port 7788 in a network namespace
of its own.
"""
import os
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
sys.path.insert(0, SUPPORT)
from apache_camera import ApacheCamera, free_port  # noqa: E402
from service import PORT, Service, wait_until  # noqa: E402

WRITER = os.path.join(HERE, "writer.py")
CLK_TCK = os.sysconf("SC_CLK_TCK")

# The camera every RTSP figure uses: small, so that the machine carries many transcoders.
RTSP_SIZE = "320x180"
RTSP_FPS = 30
TTFF_RUNS = 5
WINDOW_S = 10.0
LEVELS = [(1, "rtsp"), (4, "rtsp"), (8, "standin"), (16, "standin")]
RELAY_BYTES = 1 << 30
RELAY_RUNS = 3
HEALTH_REQUESTS = 200
SNAPSHOT_WINDOW_S = 8.0
# Where a figure says the service itself costs too much: 1% of one core per stream, and memory.
CPU_LIMIT_MS = 600
def rss_limit_mb(streams):
    return 8 + 0.5 * streams

# Stand-in transcoders get an RTSP URL: the service then runs them alone, with no snapshot feeder.
STANDIN_URL = "rtsp://127.0.0.1:9/standin"


def ffmpeg_rtsp_args(url):
    """The command line the service runs for an RTSP camera."""
    return ["-rtsp_transport", "tcp", "-probesize", "10M", "-analyzeduration", "10M",
            "-fflags", "nobuffer+genpts+discardcorrupt", "-i", url,
            "-vf", "fps=30,scale=1280:-1,format=yuv420p", "-vcodec", "mjpeg", "-q:v", "5",
            "-f", "mpjpeg", "-boundary_tag", "frame", "pipe:1"]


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

def stream_request(camera_url):
    target = "/stream?url=" + urllib.parse.quote(camera_url, safe="")
    return f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n\r\n".encode()


def open_viewer(camera_url):
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    sock.sendall(stream_request(camera_url))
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


def service_first_part_s(camera_url, timeout):
    """Seconds from connecting to the service until the first whole JPEG of the stream arrived."""
    started = time.monotonic()
    sock = open_viewer(camera_url)
    sock.settimeout(1)
    head = b""
    body = Dechunker()
    try:
        while time.monotonic() - started < timeout:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                return None
            if head is not None:
                head += data
                end = head.find(b"\r\n\r\n")
                if end < 0:
                    continue
                if not head.startswith(b"HTTP/1.1 200"):
                    return None
                data, head = head[end + 4:], None
            body.feed(data)
            if has_whole_jpeg(body.body):
                return time.monotonic() - started
        return None
    finally:
        sock.close()


def direct_first_part_s(camera_url, timeout):
    """Seconds from starting ffmpeg by hand until its first whole JPEG came out of it."""
    started = time.monotonic()
    process = subprocess.Popen([shutil.which("ffmpeg")] + ffmpeg_rtsp_args(camera_url),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = b""
    try:
        selector = selectors.DefaultSelector()
        selector.register(process.stdout, selectors.EVENT_READ)
        while time.monotonic() - started < timeout:
            if not selector.select(0.5):
                continue
            data = os.read(process.stdout.fileno(), 65536)
            if not data:
                return None
            out += data
            if has_whole_jpeg(out):
                return time.monotonic() - started
        return None
    finally:
        process.kill()
        process.wait()
        process.stdout.close()


class Viewers:
    """Many streams read at once as fast as they come, counting bytes and part boundaries."""

    def __init__(self, camera_url, count):
        self.selector = selectors.DefaultSelector()
        self.buffer = bytearray(1 << 20)
        self.stats = []
        for _ in range(count):
            sock = open_viewer(camera_url)
            sock.setblocking(False)
            entry = {"sock": sock, "bytes": 0, "parts": 0, "tail": b"", "open": True}
            self.stats.append(entry)
            self.selector.register(sock, selectors.EVENT_READ, entry)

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


# --- the figures ---------------------------------------------------------------------------------

def rtsp_camera(port, size, fps):
    camera = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "rtsp_server.py"), str(port),
                               "--size", size, "--fps", str(fps), "--gop", str(fps)],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if camera.stdout.readline().strip() != "ready":
        camera.kill()
        camera.wait()
        raise RuntimeError("the RTSP camera did not start")
    return camera


def stop_process(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def time_to_first_part(service, camera_url):
    say(f"[1] time to first JPEG part, RTSP camera {RTSP_SIZE} at {RTSP_FPS} fps, key frame every second")
    through, direct = [], []
    for run in range(TTFF_RUNS):
        # Alternating, so that drift on the machine weighs on both alike.
        for name, measure, results in (("service", service_first_part_s, through),
                                       ("ffmpeg ", direct_first_part_s, direct)):
            seconds = measure(camera_url, 30)
            if seconds is None:
                raise RuntimeError(f"no first part from {name.strip()} within 30 s")
            results.append(seconds)
            wait_until(service.no_children, 5)
        say(f"    run {run + 1}: service {through[-1] * 1000:7.1f} ms   ffmpeg direct {direct[-1] * 1000:7.1f} ms")
    service_ms = statistics.median(through) * 1000
    direct_ms = statistics.median(direct) * 1000
    ratio = service_ms / direct_ms
    say(f"    median: service {service_ms:.1f} ms, ffmpeg direct {direct_ms:.1f} ms, ratio {ratio:.3f}")
    return ratio


def measure_level(service, camera_url, count, source):
    pid = service.process.pid
    viewers = Viewers(camera_url, count)
    try:
        if not viewers.pump_until(lambda: viewers.all_have_parts(3), 60):
            raise RuntimeError(f"not every one of {count} viewers got parts within 60 s")
        viewers.pump(1.0)  # past start-up
        children_before = children_cpu_ms(pid)
        counts_before = viewers.counts()
        cpu_before, ns_before = cpu_ms(pid), run_ns(pid)
        started = time.monotonic()
        rss_peak = status_kb(pid, "VmRSS")
        anon_peak = status_kb(pid, "RssAnon")
        # Read in slices so that the service's memory is looked at along the way.
        while time.monotonic() - started < WINDOW_S:
            viewers.pump(min(1.0, WINDOW_S - (time.monotonic() - started)))
            rss_peak = max(rss_peak, status_kb(pid, "VmRSS"))
            anon_peak = max(anon_peak, status_kb(pid, "RssAnon"))
        elapsed = time.monotonic() - started
        cpu_after, ns_after = cpu_ms(pid), run_ns(pid)
        children_after = children_cpu_ms(pid)
        counts_after = viewers.counts()
        threads = thread_count(pid)
        rss = status_kb(pid, "VmRSS")
        if viewers.still_open() != count:
            raise RuntimeError(f"{count - viewers.still_open()} of {count} streams ended during the window")
        stream_minutes = count * elapsed / 60
        own = (cpu_after - cpu_before) / stream_minutes
        own_ns = (ns_after - ns_before) / 1e6 / stream_minutes
        transcoders = sum(children_after[c] - children_before[c] for c in children_after if c in children_before)
        transcoders /= stream_minutes
        fps = sum(a[1] - b[1] for a, b in zip(counts_after, counts_before)) / count / elapsed
        mbps = sum(a[0] - b[0] for a, b in zip(counts_after, counts_before)) / elapsed / 1e6
        who = "ffmpeg" if source == "rtsp" else "stand-in"
        say(f"    {count:2d} viewers ({'real ffmpeg, RTSP ' + RTSP_SIZE if source == 'rtsp' else 'stand-in, 39 KB parts at 30/s'}): "
            f"service {own:6.1f} ms CPU per stream-minute (scheduler: {own_ns:6.1f}), "
            f"{who} {transcoders:8.1f} ms per stream-minute, RSS {rss / 1024:.1f} MB (peak {rss_peak / 1024:.1f}, "
            f"of which anonymous {anon_peak / 1024:.1f}), "
            f"{threads} threads, {fps:.1f} parts/s per stream, {mbps:.1f} MB/s in all")
        if own > CPU_LIMIT_MS:
            say(f"    ! over {CPU_LIMIT_MS} ms per stream-minute (1% of one core)")
        if rss_peak / 1024 > rss_limit_mb(count):
            say(f"    ! RSS over {rss_limit_mb(count):.1f} MB (8 MB + 0.5 MB per stream); "
                f"anonymous memory {anon_peak / 1024:.1f} MB, the rest is mapped shared-library pages")
        return own, rss_peak, viewers
    except BaseException:
        viewers.close()
        raise


def health_latency(count):
    say(f"[4] /health latency, {HEALTH_REQUESTS} requests on fresh connections while {count} streams run")
    times = []
    for _ in range(HEALTH_REQUESTS):
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", PORT), timeout=2) as sock:
            sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            answer = b""
            while True:
                data = sock.recv(4096)
                if not data:
                    break
                answer += data
        times.append((time.monotonic() - started) * 1000)
        if not answer.startswith(b"HTTP/1.1 200") or not answer.endswith(b"ok"):
            raise RuntimeError("unexpected /health answer: %r" % answer[:200])
    median, worst = statistics.median(times), max(times)
    say(f"    median {median:.2f} ms, max {worst:.2f} ms")
    return worst


def relay_through_service():
    """Bytes per second of one stream whose transcoder writes as fast as it can, read by one client."""
    sock = open_viewer(STANDIN_URL)
    sock.settimeout(10)
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(4096)
        if not data:
            raise RuntimeError("no answer to the relay stream")
        head += data
    received = len(head) - head.index(b"\r\n\r\n") - 4
    first = time.monotonic()
    deadline = first + 60
    while time.monotonic() < deadline:
        n = sock.recv_into(view)
        if n == 0:
            break
        received += n
    elapsed = time.monotonic() - first
    sock.close()
    return received, elapsed


def relay_through_pipe():
    """The same writer into a plain pipe, read the same way by this process."""
    env = dict(os.environ, BENCH_WRITER="flood", BENCH_BYTES=str(RELAY_BYTES))
    process = subprocess.Popen([WRITER], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    fd = process.stdout.fileno()
    received = os.readv(fd, [view])
    first = time.monotonic()
    deadline = first + 60
    while time.monotonic() < deadline:
        n = os.readv(fd, [view])
        if n == 0:
            break
        received += n
    elapsed = time.monotonic() - first
    process.kill()
    process.wait()
    process.stdout.close()
    return received, elapsed


def relay_throughput():
    say(f"[3] relay throughput: a stand-in transcoder writes {RELAY_BYTES >> 20} MiB in 64 KiB writes as fast as it can")
    env = {"BENCH_WRITER": "flood", "BENCH_BYTES": str(RELAY_BYTES)}
    through, pipe = [], []
    with Service(transcoder=WRITER, env=env) as service:
        relay_through_service()  # warm-up, not counted
        wait_until(service.no_children, 5)
        for run in range(RELAY_RUNS):
            received, elapsed = relay_through_service()
            if received < RELAY_BYTES:
                raise RuntimeError(f"the relay stream carried only {received} bytes")
            through.append(received / elapsed)
            wait_until(service.no_children, 5)
            received, elapsed = relay_through_pipe()
            if received < RELAY_BYTES:
                raise RuntimeError(f"the pipe carried only {received} bytes")
            pipe.append(received / elapsed)
            say(f"    run {run + 1}: service {through[-1] / 1e6:7.0f} MB/s   plain pipe {pipe[-1] / 1e6:7.0f} MB/s")
        cpu = cpu_ms(service.process.pid)
    ratio = statistics.median(through) / statistics.median(pipe)
    say(f"    median: service {statistics.median(through) / 1e6:.0f} MB/s, plain pipe "
        f"{statistics.median(pipe) / 1e6:.0f} MB/s, ratio {ratio:.3f} (service CPU over all runs {cpu:.0f} ms)")
    return ratio


def snapshot_polling(workdir):
    say(f"[5] snapshot polling of a fast camera (Apache on loopback, 1920x1080 JPEG), limit {1000 / 33:.1f}/s")
    camera = ApacheCamera(workdir)
    camera.start()
    try:
        with Service(transcoder=None) as service:
            pid = service.process.pid
            url = camera.url("/open/picture.jpg")
            viewers = Viewers(url, 1)
            try:
                if not viewers.pump_until(lambda: viewers.all_have_parts(1), 30):
                    raise RuntimeError("no picture from the snapshot camera within 30 s")
                viewers.pump(2.0)  # ffmpeg works off what its input probing held back
                mark = len(camera.access_log())
                before = viewers.counts()[0]
                cpu_before, ns_before = cpu_ms(pid), run_ns(pid)
                started = time.monotonic()
                viewers.pump(SNAPSHOT_WINDOW_S)
                elapsed = time.monotonic() - started
                cpu_after, ns_after = cpu_ms(pid), run_ns(pid)
                after = viewers.counts()[0]
                rss = status_kb(pid, "VmRSS")
            finally:
                viewers.close()
        entries = camera.access_log()
    finally:
        camera.stop()
    window = [e for e in entries[mark:] if e[3].startswith("/open/")]
    polls = len(window) / elapsed
    connections = len({e[0] for e in entries})
    own = (cpu_after - cpu_before) / (elapsed / 60)
    own_ns = (ns_after - ns_before) / 1e6 / (elapsed / 60)
    say(f"    {polls:.1f} requests/s over {elapsed:.1f} s; the camera saw {connections} TCP connection(s) "
        f"for {len(entries)} requests in all; {(after[1] - before[1]) / elapsed:.1f} parts/s out; "
        f"service {own:.0f} ms CPU per stream-minute (scheduler: {own_ns:.0f}; fetching included), "
        f"RSS {rss / 1024:.1f} MB")
    if own > CPU_LIMIT_MS:
        say(f"    ! a snapshot stream costs the service over {CPU_LIMIT_MS} ms per stream-minute (1% of one core)")
    return polls


def main():
    if os.geteuid() != 0:
        sys.exit("bench.py runs as root in a network namespace of its own: use bench/run.sh")
    os.environ.pop("DISPLAY", None)  # no tray: the service alone is measured
    if not shutil.which("ffmpeg"):
        sys.exit("ffmpeg not found")
    say(f"pellucam benchmarks: {os.cpu_count()} CPU(s), clock tick {1000 // CLK_TCK} ms")
    # The camera's Apache drops to nobody: its folder is made readable to all.
    workdir = tempfile.mkdtemp(prefix="pellucam-bench-")
    rtsp_port = free_port()
    camera = rtsp_camera(rtsp_port, RTSP_SIZE, RTSP_FPS)
    camera_url = f"rtsp://127.0.0.1:{rtsp_port}/cam"
    try:
        with Service(transcoder=None) as service:
            ttff_ratio = time_to_first_part(service, camera_url)

        say(f"[2] the service's own CPU (its process, children excluded) and memory, {WINDOW_S:.0f} s per level")
        cpu_figures, rss_16, health_max = [], None, None
        for source in ("rtsp", "standin"):
            levels = [count for count, kind in LEVELS if kind == source]
            if not levels:
                continue
            if source == "rtsp":
                service, url = Service(transcoder=None), camera_url
            else:
                service = Service(transcoder=WRITER, env={"BENCH_WRITER": "paced", "BENCH_SECONDS": "120"})
                url = STANDIN_URL
            try:
                pid = service.process.pid
                say(f"    service at rest: RSS {status_kb(pid, 'VmRSS') / 1024:.1f} MB (anonymous "
                    f"{status_kb(pid, 'RssAnon') / 1024:.1f}, files {status_kb(pid, 'RssFile') / 1024:.1f}), "
                    f"{thread_count(service.process.pid)} threads")
                for count in levels:
                    own, rss_peak, viewers = measure_level(service, url, count, source)
                    try:
                        cpu_figures.append(own)
                        if count == 16:
                            rss_16 = rss_peak
                            health_max = health_latency(count)
                    finally:
                        viewers.close()
                    wait_until(service.no_children, 10)
            finally:
                service.stop()
        cpu_worst = max(cpu_figures)
        say(f"    worst level: {cpu_worst:.1f} ms per stream-minute; at 16 viewers RSS peak {rss_16 / 1024:.1f} MB")
    finally:
        stop_process(camera)

    relay_ratio = relay_throughput()
    try:
        polls = snapshot_polling(workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    say(f"bench: ttff_ratio={ttff_ratio:.3f} cpu_ms_per_stream_min={cpu_worst:.1f} rss_mb_16={rss_16 / 1024:.1f} "
        f"relay_ratio={relay_ratio:.3f} health_ms_max={health_max:.2f} polls_per_s={polls:.1f}")


if __name__ == "__main__":
    main()
