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

from benchlib import Pictures, StreamClient, SwitchingCamera, TranscoderClient, load_text, median_text, pump, say
from benchlib import transitions
from apache_camera import free_port
from service import Service, wait_until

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
CPU_WINDOW_S = 10.0
CPU_WIDTHS = (480, 1280)


def first_line_args(url, width):
    """The first RTSP command line, at a given width."""
    return ["ffmpeg", "-rtsp_transport", "tcp", "-probesize", "10M", "-analyzeduration", "10M",
            "-fflags", "nobuffer+genpts+discardcorrupt", "-i", url,
            "-vf", f"fps=30,scale={width}:-1,format=yuv420p", "-vcodec", "mjpeg", "-q:v", "5",
            "-f", "mpjpeg", "-boundary_tag", "frame", "pipe:1"]


def service_line_args(service, url, width):
    """The command line the service runs for url at width, read from its running transcoder."""
    client = StreamClient(url, width=width)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            live, _ = service.children()
            if live:
                with open(f"/proc/{live[0]}/cmdline", "rb") as f:
                    argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
                # Until its exec the child still shows our own command line.
                if "-i" in argv:
                    return argv
            time.sleep(0.05)
        raise RuntimeError("the service started no transcoder")
    finally:
        client.close()
        wait_until(service.no_children, 5)


def first_parts(clients, samples, on_parts, timeout):
    deadline = time.monotonic() + timeout
    while not all(samples[c] for c in clients) and time.monotonic() < deadline:
        pump(clients, 0.1, on_parts)
    if not all(samples[c] for c in clients):
        raise RuntimeError(f"no picture within {timeout} s")


# --- lag -----------------------------------------------------------------------------------------

def rtsp_lag():
    say(f"[10] RTSP camera {LAG_SIZE} H.264 at {LAG_FPS} fps, key frame every {LAG_GOP} frames, out {LAG_WIDTH} wide: "
        f"from the camera's switch to the changed picture, through the service (shown) and through the first command "
        f"line run by hand (complete), both at once; {LAG_SWITCHES} changes ({load_text()})")
    camera = SwitchingCamera(free_port(), LAG_SIZE, LAG_FPS, LAG_GOP, "black", shared=True, niceness=-5)
    pictures = Pictures()
    try:
        with Service(transcoder=None) as service:
            client = StreamClient(camera.url, width=LAG_WIDTH)
            direct = TranscoderClient(first_line_args(camera.url, LAG_WIDTH))
            samples = {client: [], direct: []}

            def on_parts(c, parts):
                samples[c].extend((s if c is client else done, pictures.key(j)) for j, done, s in parts)

            try:
                first_parts([client, direct], samples, on_parts, 30)
                pump([client, direct], 1.0, on_parts)
                switches = []
                for k in range(LAG_SWITCHES):
                    switches.append(camera.switch("white" if k % 2 == 0 else "black"))
                    pump([client, direct], LAG_HOLD_S, on_parts)
            finally:
                client.close()
                direct.close()
                wait_until(service.no_children, 5)
    finally:
        camera.stop()
    light = pictures.light()
    through = [(c - s) * 1000 for s, c in zip(switches, transitions(samples[client], light, False))]
    alone = [(c - s) * 1000 for s, c in zip(switches, transitions(samples[direct], light, False))]
    if not through or not alone:
        raise RuntimeError("no change of the camera's picture was seen")
    ratio = statistics.median(through) / statistics.median(alone)
    say(f"    service: {median_text(through)}")
    say(f"    first line alone: {median_text(alone)}; ratio of medians {ratio:.3f}")
    return ratio, statistics.median(through), statistics.median(alone)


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
                wait_until(service.no_children, 5)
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
                wait_until(service.no_children, 5)
    finally:
        camera.stop()
    lags = [(c - s) * 1000 for s, c in zip(switches, transitions(samples[client], pictures.light(), False))]
    if not lags:
        raise RuntimeError("no change of the snapshot camera's picture was shown")
    say(f"    lag: {median_text(lags)} (one answer under way plus the answer with the new picture: "
        f"{SLOW_ANSWER_S * 1000:.0f}-{2 * SLOW_ANSWER_S * 1000:.0f} ms before any encoding)")
    return statistics.median(lags)


# --- CPU per part --------------------------------------------------------------------------------

def cpu_per_part():
    say(f"[13] ffmpeg CPU per part, RTSP camera {CPU_SIZE} H.264 at {CPU_FPS} fps: the service's command line and "
        f"the first one, run by hand at once for {CPU_WINDOW_S:.0f} s per width ({load_text()})")
    camera = SwitchingCamera(free_port(), CPU_SIZE, CPU_FPS, CPU_FPS * 2, "ball", shared=True, niceness=-5)
    figures = {}
    try:
        with Service(transcoder=None) as service:
            for width in CPU_WIDTHS:
                ours = service_line_args(service, camera.url, width)
                ours[0] = "ffmpeg"
                runs = {"service's line": ours, "first line": first_line_args(camera.url, width)}
                clients = {name: TranscoderClient(argv) for name, argv in runs.items()}
                counts = {c: 0 for c in clients.values()}

                def on_parts(c, parts):
                    counts[c] += len(parts)

                try:
                    seen = {c: [] for c in clients.values()}
                    first_parts(list(clients.values()), seen,
                                lambda c, parts: (seen[c].extend(parts), on_parts(c, parts)), 30)
                    pump(list(clients.values()), 1.0, on_parts)
                    before = {c: (cpu_of(c.process.pid), counts[c]) for c in clients.values()}
                    pump(list(clients.values()), CPU_WINDOW_S, on_parts)
                    after = {c: (cpu_of(c.process.pid), counts[c]) for c in clients.values()}
                finally:
                    for c in clients.values():
                        c.close()
                line = []
                for name, c in clients.items():
                    cpu = after[c][0] - before[c][0]
                    parts = after[c][1] - before[c][1]
                    figures[(width, name)] = cpu / max(parts, 1)
                    line.append(f"{name} {cpu / CPU_WINDOW_S / 10:.1f}% of a core, {parts / CPU_WINDOW_S:.1f} parts/s, "
                                f"{figures[(width, name)]:.2f} ms per part")
                say(f"    {width} wide: " + "; ".join(line))
    finally:
        camera.stop()
    return {width: figures[(width, "service's line")] / figures[(width, "first line")] for width in CPU_WIDTHS}


def cpu_of(pid):
    """The process's user + system CPU in ms, all its threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def transcoder():
    ratio, through, alone = rtsp_lag()
    service_rate, first_rate = parts_per_second()
    slow = slow_snapshot_lag()
    cpu = cpu_per_part()
    return {"rtsp_lag_ms": f"{through:.0f}", "first_line_lag_ms": f"{alone:.0f}", "rtsp_lag_vs_part_line": f"{ratio:.3f}",
            "parts_per_s_10fps": f"{service_rate:.1f}", "first_line_parts_per_s_10fps": f"{first_rate:.1f}",
            "snapshot_slow_lag_ms": f"{slow:.0f}",
            **{f"cpu_per_part_w{w}_vs_first_line": f"{cpu[w]:.2f}" for w in CPU_WIDTHS}}

