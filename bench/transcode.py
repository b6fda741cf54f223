"""The transcoder against the first command line it ran (a 30 fps rate filter, ffmpeg's own choice of
threads, a 10 s probe, image2pipe for snapshots), each figure side by side in one run: an RTSP
camera's lag through the service and through that line, parts per second from a 10 fps camera, a
slow snapshot camera's lag, and ffmpeg's CPU per part at two widths.
"""
import http.server
import os
import statistics
import subprocess
import threading
import time

from benchlib import (Pictures, StreamClient, SwitchingCamera, TranscoderClient, load_text, median_text,
                      run_ns)
from benchlib import move_to, pump, say
from benchlib import transitions
from apache_camera import free_port
from service import LINGER, Service, wait_until

LAG_SIZE = "1920x1080"
LAG_FPS = 25
LAG_GOP = 50
LAG_WIDTH = 480
LAG_SWITCHES = 16
LAG_HOLD_S = 1.0

RATE_FPS = 10
RATE_WINDOW_S = 6.0

SLOW_ANSWER_S = 0.3
SLOW_SWITCHES = 8
SLOW_HOLD_S = 1.5
SLOW_WIDTH = 640

CPU_SIZE = "1920x1080"
CPU_FPS = 25
CPU_WINDOW_S = 5.0
CPU_ROUNDS = 8
CPU_WIDTHS = (480, 1280)


def first_line_args(url, width):
    """The first RTSP command line, at a given width."""
    return ["ffmpeg", "-rtsp_transport", "tcp", "-probesize", "10M", "-analyzeduration", "10M",
            "-fflags", "nobuffer+genpts+discardcorrupt", "-i", url,
            "-vf", f"fps=30,scale={width}:-1,format=yuv420p", "-vcodec", "mjpeg", "-q:v", "5",
            "-f", "mpjpeg", "-boundary_tag", "frame", "pipe:1"]


def previous_line_args(url, width):
    """The RTSP command line of the design before the camera source: one ffmpeg that read the camera
    and transcoded, one per width step."""
    return ["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error",
            "-rtsp_transport", "tcp", "-probesize", "100000", "-analyzeduration", "200000",
            "-fflags", "nobuffer+genpts+discardcorrupt", "-threads", "1", "-max_pixels", "40000000", "-i", url,
            "-an", "-sn", "-dn", "-vf", f"setpts=N/TB,scale={width}:-1,format=yuv420p", "-fps_mode", "passthrough",
            "-threads", "1", "-vcodec", "mjpeg", "-q:v", "5", "-f", "mpjpeg", "-boundary_tag", "frame", "pipe:1"]


def first_parts(clients, samples, on_parts, timeout):
    deadline = time.monotonic() + timeout
    while not all(samples[c] for c in clients) and time.monotonic() < deadline:
        pump(clients, 0.1, on_parts)
    if not all(samples[c] for c in clients):
        raise RuntimeError(f"no picture within {timeout} s")


# --- lag -----------------------------------------------------------------------------------------

def lags_against(camera, width, direct_lines, switches=LAG_SWITCHES):
    """Switches the camera's picture between black and white (it starts dark) and returns the lags in
    ms from each switch to the changed picture: through a service of its own (shown) and through each
    of direct_lines, {name: argv of (url, width)}, run by hand (complete), all at once."""
    pictures = Pictures()
    with Service(transcoder=None) as service:
        client = StreamClient(camera.url, width=width)
        directs = {name: TranscoderClient(args(camera.url, width)) for name, args in direct_lines.items()}
        clients = {"service": client, **directs}
        samples = {c: [] for c in clients.values()}

        def on_parts(c, parts):
            samples[c].extend((s if c is client else done, pictures.key(j)) for j, done, s in parts)

        try:
            first_parts(list(clients.values()), samples, on_parts, 30)
            pump(list(clients.values()), 1.0, on_parts)
            times = []
            for k in range(switches):
                times.append(camera.switch("white" if k % 2 == 0 else "black"))
                pump(list(clients.values()), LAG_HOLD_S, on_parts)
        finally:
            for c in clients.values():
                c.close()
    light = pictures.light()
    lags = {name: [(seen - switched) * 1000 for switched, seen in zip(times, transitions(samples[c], light, False))]
            for name, c in clients.items()}
    if not all(lags.values()):
        raise RuntimeError("no change of the camera's picture was seen")
    return lags


def rtsp_lag():
    say(f"[10] RTSP camera {LAG_SIZE} H.264 at {LAG_FPS} fps, key frame every {LAG_GOP} frames, out {LAG_WIDTH} wide: "
        f"from the camera's switch to the changed picture, through the service (shown) and through the first command "
        f"line run by hand (complete), both at once; {LAG_SWITCHES} changes ({load_text()})")
    camera = SwitchingCamera(free_port(), LAG_SIZE, LAG_FPS, LAG_GOP, "black", shared=True, niceness=-5)
    try:
        lags = lags_against(camera, LAG_WIDTH, {"first line": first_line_args})
    finally:
        camera.stop()
    through, alone = statistics.median(lags["service"]), statistics.median(lags["first line"])
    ratio = through / alone
    say(f"    service: {median_text(lags['service'])}")
    say(f"    first line alone: {median_text(lags['first line'])}; ratio of medians {ratio:.3f}")
    return ratio, through, alone


# --- parts per second ----------------------------------------------------------------------------

def parts_per_second():
    say(f"[11] parts per second from a {RATE_FPS} fps RTSP camera (640x360, a moving ball) over {RATE_WINDOW_S:.0f} s, "
        f"through the service and through the first command line, both at once ({load_text()})")
    camera = SwitchingCamera(free_port(), "640x360", RATE_FPS, RATE_FPS * 2, "ball", shared=True)
    try:
        with Service(transcoder=None) as service:
            client = StreamClient(camera.url, width=LAG_WIDTH)
            direct = TranscoderClient(first_line_args(camera.url, LAG_WIDTH))
            samples = {client: [], direct: []}

            def on_parts(c, parts):
                samples[c].extend((s, hash(j)) for j, _, s in parts)

            try:
                first_parts([client, direct], samples, on_parts, 30)
                pump([client, direct], 1.0, on_parts)
                counted = {c: len(samples[c]) for c in samples}
                started = time.monotonic()
                pump([client, direct], RATE_WINDOW_S, on_parts)
                elapsed = time.monotonic() - started
            finally:
                client.close()
                direct.close()
    finally:
        camera.stop()
    rates = {}
    for name, c in (("service", client), ("first line", direct)):
        window = samples[c][counted[c]:]
        distinct = len({key for _, key in window})
        rates[name] = len(window) / elapsed
        say(f"    {name}: {rates[name]:.1f} parts/s, {distinct / elapsed:.1f} distinct/s")
    return rates["service"], rates["first line"]


# --- slow snapshot camera ------------------------------------------------------------------------

class SlowCamera:
    """An HTTP camera taking SLOW_ANSWER_S over each answer; its picture is dark or light."""

    def __init__(self):
        self.pictures = {}
        for name, colour in (("dark", "0x202020"), ("light", "0xe0e0e0")):
            self.pictures[name] = subprocess.run(
                ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                 f"color=c={colour}:s=1280x720,noise=alls=10:allf=t", "-frames:v", "1", "-q:v", "4", "-f",
                 "image2pipe", "-c:v", "mjpeg", "pipe:1"], capture_output=True, check=True, timeout=30).stdout
        self.current = "dark"
        camera = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                # The picture is taken when the request comes; the answer leaves later.
                body = camera.pictures[camera.current]
                time.sleep(SLOW_ANSWER_S)
                self.send_response(200)
                self.send_header("Content-Type", "image/jpeg")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    return  # the viewer's stream has ended

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/picture.jpg"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def slow_snapshot_lag():
    say(f"[12] a snapshot camera answering in {SLOW_ANSWER_S * 1000:.0f} ms (1280x720, dark then light), "
        f"/stream?w={SLOW_WIDTH}: from the camera's picture changing to the changed picture shown; "
        f"{SLOW_SWITCHES} changes ({load_text()})")
    camera = SlowCamera()
    pictures = Pictures()
    try:
        with Service(transcoder=None) as service:
            client = StreamClient(camera.url, width=SLOW_WIDTH)
            samples = {client: []}

            def on_parts(c, parts):
                samples[c].extend((s, pictures.key(j)) for j, _, s in parts)

            try:
                first_parts([client], samples, on_parts, 30)
                pump([client], 1.0, on_parts)
                switches = []
                for k in range(SLOW_SWITCHES):
                    camera.current = "light" if k % 2 == 0 else "dark"
                    switches.append(time.monotonic())
                    pump([client], SLOW_HOLD_S, on_parts)
            finally:
                client.close()
    finally:
        camera.stop()
    lags = [(c - s) * 1000 for s, c in zip(switches, transitions(samples[client], pictures.light(), False))]
    if not lags:
        raise RuntimeError("no change of the snapshot camera's picture was shown")
    say(f"    lag: {median_text(lags)} (one answer under way plus the answer with the new picture: "
        f"{SLOW_ANSWER_S * 1000:.0f}-{2 * SLOW_ANSWER_S * 1000:.0f} ms before any encoding)")
    return statistics.median(lags)


# --- CPU per part --------------------------------------------------------------------------------

def run_ms(pid):
    """The scheduler's time of a process's live threads in ms; None once it is gone."""
    try:
        return run_ns(pid) / 1e6
    except OSError:
        return None


def paired_ratio(figures, width, name, against):
    """The median over rounds of name's CPU per part over against's, both measured in the same round:
    what disturbs one round on a shared machine then counts once, not in both medians."""
    return statistics.median(a / b for a, b in zip(figures[(width, name, "rounds")],
                                                   figures[(width, against, "rounds")]))


def cpu_per_part_against(camera, widths, direct_lines, window=CPU_WINDOW_S, rounds=CPU_ROUNDS):
    """ffmpeg CPU per part of one viewer of a service of its own, all of the camera's children added
    up (its copying connection and the width's transcoder), and of each of direct_lines, {name: argv
    of (url, width)}, run by hand at the same time, over `rounds` windows of `window` seconds per
    width.

    The ffmpeg processes measured share one CPU, and nothing else runs there. On a shared machine
    each CPU now and then runs a tenth slower for a few seconds, so processes on CPUs of their own
    differed by as much as the figures compared (rounds of the design before and the transcoder at
    480 wide up to 38% apart; on one CPU within 4%). The service, the camera and this reader stay
    off that CPU: waking there, they broke into the ffmpeg processes' work (the service's children
    then were preempted twenty times as often as the same lines piped by hand, and cost a tenth
    more for it). Each figure is the median of its rounds (paired_ratio compares them round by
    round). Prints a line per width; returns {(width, name): ms per part}, "service" among the
    names."""
    everywhere = os.sched_getaffinity(0)
    measured_cpu = {max(everywhere)}
    elsewhere = everywhere - measured_cpu
    os.sched_setaffinity(0, elsewhere)
    move_to(camera.process.pid, elsewhere)
    try:
        return cpu_per_part_on(camera, widths, direct_lines, window, rounds, measured_cpu, elsewhere)
    finally:
        os.sched_setaffinity(0, everywhere)
        move_to(camera.process.pid, everywhere)


def cpu_per_part_on(camera, widths, direct_lines, window, rounds, measured_cpu, elsewhere):
    """cpu_per_part_against's rounds, with the ffmpeg processes on `measured_cpu` and the service on
    `elsewhere`."""
    figures = {}
    with Service(transcoder=None, cpus=elsewhere) as service:
        for width in widths:
            # Another width's transcoder lingers after its viewer: it would count in the children.
            if not wait_until(service.no_transcoders, LINGER + 10):
                raise RuntimeError("a transcoder outlived its linger")
            clients = {"service": StreamClient(camera.url, width=width)}
            clients.update((name, TranscoderClient(args(camera.url, width), cpus=measured_cpu))
                           for name, args in direct_lines.items())
            counts = {c: 0 for c in clients.values()}

            def on_parts(c, parts):
                counts[c] += len(parts)

            def cpu_now():
                # The scheduler's own time, not clock ticks: a copying connection's few dozen
                # milliseconds per round would be counted in steps of ten.
                children = {child: ms for child in service.children()[0] if (ms := run_ms(child)) is not None}
                return {"service": children, **{name: run_ms(c.process.pid) for name, c in clients.items()
                                                if name != "service"}}

            per_round = {name: [] for name in clients}
            copy_share = []
            try:
                first_parts(list(clients.values()), counts, on_parts, 30)
                pump(list(clients.values()), 1.0, on_parts)
                copies = set(service.ffmpeg_roles()[0])
                for child in service.children()[0]:
                    move_to(child, measured_cpu)
                for _ in range(rounds):
                    before, parts_before = cpu_now(), dict(counts)
                    pump(list(clients.values()), window, on_parts)
                    after, parts_after = cpu_now(), dict(counts)
                    for name, c in clients.items():
                        parts = max(parts_after[c] - parts_before[c], 1)
                        if name == "service":
                            spent = {child: after[name][child] - ms for child, ms in before[name].items()
                                     if child in after[name]}
                            cpu = sum(spent.values())
                            copy_share.append(sum(ms for child, ms in spent.items() if child in copies) / parts)
                        else:
                            cpu = after[name] - before[name]
                        per_round[name].append((cpu / parts, parts / window))
            finally:
                for c in clients.values():
                    c.close()
            line = []
            for name, rows in per_round.items():
                figures[(width, name)] = statistics.median(ms for ms, _ in rows)
                figures[(width, name, "rounds")] = [ms for ms, _ in rows]
                rate = statistics.median(rate for _, rate in rows)
                detail = ""
                if name == "service":
                    copy = statistics.median(copy_share)
                    detail = f" (copying {copy:.2f} + transcoding {figures[(width, name)] - copy:.2f})"
                line.append(f"{name} {figures[(width, name)] * rate / 10:.1f}% of a core, {rate:.1f} parts/s, "
                            f"{figures[(width, name)]:.2f} ms per part{detail}; rounds "
                            + " ".join(f"{ms:.2f}" for ms, _ in rows))
            say(f"    {width} wide, median of {rounds} rounds of {window:.0f} s: " + "; ".join(line))
    return figures


def cpu_per_part():
    say(f"[13] ffmpeg CPU per part, RTSP camera {CPU_SIZE} H.264 at {CPU_FPS} fps: one viewer of the service (all of "
        f"the camera's ffmpeg children added up) and the first command line run by hand, at once for "
        f"{CPU_ROUNDS} rounds of {CPU_WINDOW_S:.0f} s per width ({load_text()})")
    camera = SwitchingCamera(free_port(), CPU_SIZE, CPU_FPS, CPU_FPS * 2, "ball", shared=True, niceness=-5)
    try:
        figures = cpu_per_part_against(camera, CPU_WIDTHS, {"first line": first_line_args})
    finally:
        camera.stop()
    return {width: paired_ratio(figures, width, "service", "first line") for width in CPU_WIDTHS}


def transcoder():
    ratio, through, alone = rtsp_lag()
    service_rate, first_rate = parts_per_second()
    slow = slow_snapshot_lag()
    cpu = cpu_per_part()
    return {"rtsp_lag_ms": f"{through:.0f}", "first_line_lag_ms": f"{alone:.0f}", "rtsp_lag_vs_part_line": f"{ratio:.3f}",
            "parts_per_s_10fps": f"{service_rate:.1f}", "first_line_parts_per_s_10fps": f"{first_rate:.1f}",
            "snapshot_slow_lag_ms": f"{slow:.0f}",
            **{f"cpu_per_part_w{w}_vs_first_line": f"{cpu[w]:.2f}" for w in CPU_WIDTHS}}

