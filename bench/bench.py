#!/usr/bin/python3
"""Benchmarks of the service against its floor (ffmpeg itself, a plain pipe). Prints every figure and
one summary line at the end. Run it through bench/run.sh: it needs port 7788 in a network namespace
of its own.
"""
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import (STANDIN_URL, WRITER, Dechunker, Viewers, children_cpu_ms, cpu_ms, distinct_camera_url,  # noqa: F401
                      has_whole_jpeg,
                      load_text, open_viewer, run_ns, say, status_kb, stop_process, thread_count)
from benchlib import CLK_TCK, SUPPORT  # noqa: F401  (SUPPORT: puts the test helpers on the path)
from apache_camera import ApacheCamera, free_port  # noqa: E402
from rtsp_camera import start_rtsp_camera  # noqa: E402
from service import PORT, Service, wait_until  # noqa: E402
import grid  # noqa: E402
import page  # noqa: E402
import latency  # noqa: E402
import sharing  # noqa: E402
import source  # noqa: E402
import transcode  # noqa: E402
import health_burst  # noqa: E402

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

def ffmpeg_rtsp_args(url):
    """The command line the service runs for an RTSP camera."""
    return ["-rtsp_transport", "tcp", "-probesize", "10M", "-analyzeduration", "10M",
            "-fflags", "nobuffer+genpts+discardcorrupt", "-i", url,
            "-vf", "fps=30,scale=1280:-1,format=yuv420p", "-vcodec", "mjpeg", "-q:v", "5",
            "-f", "mpjpeg", "-boundary_tag", "frame", "pipe:1"]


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


# --- the figures ---------------------------------------------------------------------------------

def rtsp_camera(port, size, fps):
    return start_rtsp_camera(port, "--size", size, "--fps", str(fps), "--gop", str(fps))


def time_to_first_part(service, camera_url):
    say(f"[1] time to first JPEG part, RTSP camera {RTSP_SIZE} at {RTSP_FPS} fps, key frame every second")
    through, direct = [], []
    for run in range(TTFF_RUNS):
        # Alternating, so that drift on the machine weighs on both alike.
        for name, measure, results in (("service", service_first_part_s, through),
                                       ("ffmpeg ", direct_first_part_s, direct)):
            # A URL text of its own each run: a camera connection the service keeps would make
            # every run after the first a warm one.
            seconds = measure(distinct_camera_url(camera_url, run), 30)
            if seconds is None:
                raise RuntimeError(f"no first part from {name.strip()} within 30 s")
            results.append(seconds)
            wait_until(service.no_transcoders, 5)
        say(f"    run {run + 1}: service {through[-1] * 1000:7.1f} ms   ffmpeg direct {direct[-1] * 1000:7.1f} ms")
    service_ms = statistics.median(through) * 1000
    direct_ms = statistics.median(direct) * 1000
    ratio = service_ms / direct_ms
    say(f"    median: service {service_ms:.1f} ms, ffmpeg direct {direct_ms:.1f} ms, ratio {ratio:.3f}")
    return ratio


def measure_level(service, camera_url, count, source):
    pid = service.process.pid
    # A camera each: the figures are per stream, and viewers of one camera would share a transcoder.
    viewers = Viewers(distinct_camera_url(camera_url, 0), 1)
    for index in range(1, count):
        viewers.add(distinct_camera_url(camera_url, index), 1)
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


def last_report(path):
    """(bytes, seconds) of the flood writer's last run."""
    with open(path) as f:
        written, seconds = f.read().split("\n")[-2].split()
    return int(written), float(seconds)


def relay_through_service(report):
    """One stream whose transcoder writes as fast as it can, read by one client as fast as it can:
    (bytes per second the transcoder got out, share of its bytes that reached the client)."""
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
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        n = sock.recv_into(view)
        if n == 0:
            break
        received += n
    sock.close()
    written, seconds = last_report(report)
    return written / seconds, received / written


def relay_through_pipe(report):
    """The same writer into a plain pipe, read the same way by this process: bytes per second."""
    env = dict(os.environ, BENCH_WRITER="flood", BENCH_BYTES=str(RELAY_BYTES), BENCH_REPORT=report)
    process = subprocess.Popen([WRITER], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    fd = process.stdout.fileno()
    received = 0
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        n = os.readv(fd, [view])
        if n == 0:
            break
        received += n
    process.wait(10)
    process.stdout.close()
    written, seconds = last_report(report)
    if received < written:
        raise RuntimeError(f"the pipe carried only {received} of {written} bytes")
    return written / seconds


def relay_throughput():
    say(f"[3] relay throughput: a stand-in transcoder writes {RELAY_BYTES >> 20} MiB of 100 KB parts in writes of up "
        f"to 64 KiB as fast as it can, read by one viewer as fast as it can; the rate is the transcoder's own "
        f"(a relay that never holds the transcoder back drops parts the viewer has no room for)")
    workdir = tempfile.mkdtemp(prefix="pellucam-bench-relay-")
    report = os.path.join(workdir, "report")
    env = {"BENCH_WRITER": "flood", "BENCH_BYTES": str(RELAY_BYTES), "BENCH_REPORT": report}
    through, pipe = [], []
    try:
        with Service(transcoder=WRITER, env=env) as service:
            relay_through_service(report)  # warm-up, not counted
            wait_until(service.no_transcoders, 5)
            for run in range(RELAY_RUNS):
                rate, delivered = relay_through_service(report)
                through.append(rate)
                wait_until(service.no_transcoders, 5)
                pipe.append(relay_through_pipe(report))
                say(f"    run {run + 1}: service {through[-1] / 1e6:7.0f} MB/s ({delivered:.0%} of it reached the viewer)"
                    f"   plain pipe {pipe[-1] / 1e6:7.0f} MB/s")
            cpu = cpu_ms(service.process.pid)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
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


def base():
    """The first five figures: the service against ffmpeg alone and a plain pipe."""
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
                    wait_until(service.no_transcoders, 10)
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

    return {"ttff_ratio": f"{ttff_ratio:.3f}", "cpu_ms_per_stream_min": f"{cpu_worst:.1f}",
            "rss_mb_16": f"{rss_16 / 1024:.1f}", "relay_ratio": f"{relay_ratio:.3f}",
            "health_ms_max": f"{health_max:.2f}", "polls_per_s": f"{polls:.1f}"}


def hold():
    median, held = latency.frame_hold()
    return {"frame_hold_ms": f"{median:.1f}", "frames_held": str(held)}


def snapshot():
    first, lag = latency.snapshot_latency()
    return {"snapshot_first_ms": f"{first:.0f}", "snapshot_lag_ms": f"{lag:.0f}"}


def slow():
    lag, lost = latency.slow_viewer()
    return {"slow_viewer_lag_ms": f"{lag:.0f}", "fast_viewer_lost": str(lost)}


def grid9():
    parts, ratio = grid.camera_grid()
    return {"grid9_parts_per_s": f"{parts:.1f}", "cpu_per_viewer_w480_vs_w1280": f"{ratio:.2f}"}


# In the order they run and their summary fields appear.
BENCHMARKS = {"base": base, "hold": hold, "snapshot": snapshot, "slow": slow, "grid": grid9,
              "sharing": sharing.camera_sharing, "transcoder": transcode.transcoder,
              "source": source.camera_source, "page": page.page_away,
              "burst": health_burst.health_burst,
              "page_video": page.page_video, "page_memory": page.page_memory,
              "page_substreams": page.page_substreams}
# The page benchmarks drive browsers (tests/browser's tools) for minutes: by name only.
GROUPS = {"all": [name for name in BENCHMARKS if not name.startswith("page")], "latency": ["hold", "snapshot", "slow"]}


def chosen(names):
    wanted = set()
    for name in names or ["all"]:
        if name in GROUPS:
            wanted.update(GROUPS[name])
        elif name in BENCHMARKS:
            wanted.add(name)
        else:
            sys.exit(f"unknown benchmark {name!r}; choose from: " + " ".join(list(GROUPS) + list(BENCHMARKS)))
    return [name for name in BENCHMARKS if name in wanted]


def main():
    names = chosen(sys.argv[1:])
    if os.geteuid() != 0:
        sys.exit("bench.py runs as root in a network namespace of its own: use bench/run.sh")
    os.environ.pop("DISPLAY", None)  # no tray: the service alone is measured
    if not shutil.which("ffmpeg"):
        sys.exit("ffmpeg not found")
    say(f"pellucam benchmarks ({' '.join(names)}): {os.cpu_count()} CPU(s), clock tick {1000 // CLK_TCK} ms, "
        f"{load_text()}; the machine may be shared, so the load is printed with each figure")
    started = time.monotonic()
    summary = {}
    for name in names:
        summary.update(BENCHMARKS[name]())
    say(f"done in {time.monotonic() - started:.0f} s ({load_text()})")
    say("bench: " + " ".join(f"{key}={value}" for key, value in summary.items()))


if __name__ == "__main__":
    main()
