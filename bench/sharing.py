"""Viewers of one camera share its camera source and, at one width, one transcoder: how soon a joining
or returning viewer sees a picture, and what 1, 2 and 4 viewers of one camera cost at the camera and
in ffmpeg, shared and a camera source per viewer (the same camera under URL texts that differ only in
a user name the camera ignores, which the service does not share).
"""
import statistics
import subprocess
import time

from benchlib import Viewers, children_cpu_ms, has_whole_jpeg, load_text, open_viewer, say
from apache_camera import free_port
from rtsp_camera import start_rtsp_camera, stop_rtsp_camera
from service import CAMERA_STAY, LINGER, Service, wait_until

CAMERA_SIZE = "1280x720"
CAMERA_FPS = 25
CAMERA_GOP = 50  # a key frame every 2 s, as many cameras send
WIDTH = 640
JOIN_RUNS = 7
RELOAD_RUNS = 4
RELOAD_GAP_S = 2.0
VIEWER_COUNTS = [1, 2, 4]
WINDOW_S = 8.0


def first_part_ms(camera_url, timeout=30, width=WIDTH):
    """Milliseconds from asking for the stream until its first whole JPEG arrived; None without one."""
    started = time.monotonic()
    sock = open_viewer(camera_url, width)
    data = b""
    try:
        while time.monotonic() - started < timeout:
            sock.settimeout(max(0.05, timeout - (time.monotonic() - started)))
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
            if has_whole_jpeg(data[data.find(b"\r\n\r\n"):]):
                return (time.monotonic() - started) * 1000
    finally:
        sock.close()
    return None


def camera_connections(port):
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    return len(out.splitlines())


def joining(service, url):
    say(f"[sharing 1] a viewer joining a running camera ({CAMERA_SIZE} at {CAMERA_FPS} fps, key frame every "
        f"{CAMERA_GOP / CAMERA_FPS:.0f} s), {JOIN_RUNS} runs")
    first = Viewers(url, 1, WIDTH)
    try:
        if not first.pump_until(lambda: first.all_have_parts(2), 30):
            raise RuntimeError("the first viewer got no picture")
        times = []
        for _ in range(JOIN_RUNS):
            first.pump(0.3)
            times.append(first_part_ms(url))
        if None in times:
            raise RuntimeError("a joining viewer got no picture")
    finally:
        first.close()
    wait_until(service.no_transcoders, LINGER + 10)
    say("    first part: " + " ".join(f"{t:.0f}" for t in times) + f" ms; median {statistics.median(times):.1f} ms")
    return statistics.median(times)


def reloading(service, url):
    say(f"[sharing 2] a viewer coming back {RELOAD_GAP_S:.0f} s after the last one left (a reload), {RELOAD_RUNS} runs")
    times = []
    if first_part_ms(url) is None:
        raise RuntimeError("no picture")
    for _ in range(RELOAD_RUNS):
        time.sleep(RELOAD_GAP_S)
        times.append(first_part_ms(url))
    if None in times:
        raise RuntimeError("a returning viewer got no picture")
    # The same with the transcoder gone and the camera's connection kept: a new transcoder starts
    # from the pictures since the last key frame.
    kept = []
    for _ in range(2):
        wait_until(service.no_transcoders, LINGER + 10)
        kept.append(first_part_ms(url))
    # And with the camera's connection gone too: ffmpeg connects and waits for the next key frame,
    # what every return after the linger cost before the camera source.
    wait_until(service.no_children, CAMERA_STAY + LINGER + 10)
    cold = first_part_ms(url)
    say("    first part: " + " ".join(f"{t:.0f}" for t in times) + f" ms; median {statistics.median(times):.1f} ms"
        f" (a new transcoder, camera connection kept: " + " ".join(f"{t:.0f}" for t in kept if t) + " ms; "
        f"camera connection gone too: " + (f"{cold:.0f}" if cold else "none") + " ms)")
    return statistics.median(times), statistics.median([t for t in kept if t] or [float("nan")])


def costs(service, port):
    say(f"[sharing 3] 1, 2 and 4 viewers of one camera: connections at the camera and ffmpeg CPU (all children), "
        f"shared and a camera source per viewer, {WINDOW_S:.0f} s each")
    pid = service.process.pid
    rows = {}
    for design in ("shared", "per viewer"):
        if design != "shared":
            # The shared camera's connection stays a while after its transcoders: it is not this design's.
            wait_until(service.no_children, CAMERA_STAY + LINGER + 10)
        for count in VIEWER_COUNTS:
            viewers = None
            try:
                for i in range(count):
                    user = "" if design == "shared" else f"viewer{i}:x@"
                    url = f"rtsp://{user}127.0.0.1:{port}/cam"
                    if viewers is None:
                        viewers = Viewers(url, 1, WIDTH)
                    else:
                        viewers.add(url, 1, WIDTH)
                if not viewers.pump_until(lambda: viewers.all_have_parts(3), 60):
                    raise RuntimeError(f"{design}, {count} viewers: " + viewers.describe())
                viewers.pump(1.0)
                before = children_cpu_ms(pid)
                started = time.monotonic()
                viewers.pump(WINDOW_S)
                elapsed = time.monotonic() - started
                after = children_cpu_ms(pid)
                connections = camera_connections(port)
                cpu = sum(after[c] - before[c] for c in after if c in before) / elapsed / 10
            finally:
                if viewers:
                    viewers.close()
            wait_until(service.no_transcoders, LINGER + 10)
            rows[(design, count)] = (connections, cpu)
            say(f"    {design:>10}, {count} viewer(s): {connections} camera connection(s), ffmpeg {cpu:5.1f}% of a core"
                f"  ({load_text()})")
    return rows


def camera_sharing():
    port = free_port()
    # One encoder for every session at the camera, as a real camera has.
    camera = start_rtsp_camera(port, "--size", CAMERA_SIZE, "--fps", str(CAMERA_FPS), "--gop", str(CAMERA_GOP),
                               "--shared")
    try:
        with Service(transcoder=None) as service:
            url = f"rtsp://127.0.0.1:{port}/cam"
            join_ms = joining(service, url)
            reload_ms, kept_ms = reloading(service, url)
            rows = costs(service, port)
    finally:
        stop_rtsp_camera(camera)
    shared_cpu = [rows[("shared", n)][1] for n in VIEWER_COUNTS]
    return {
        "second_viewer_first_part_ms": f"{join_ms:.0f}",
        "reload_first_part_ms": f"{reload_ms:.0f}",
        "after_linger_first_part_ms": f"{kept_ms:.0f}",
        "camera_connections_1_2_4": "/".join(str(rows[("shared", n)][0]) for n in VIEWER_COUNTS),
        "camera_connections_per_viewer_1_2_4": "/".join(str(rows[("per viewer", n)][0]) for n in VIEWER_COUNTS),
        "ffmpeg_cpu_4_vs_1_viewer": f"{shared_cpu[-1] / shared_cpu[0]:.2f}",
        "ffmpeg_cpu_4_vs_1_per_viewer": f"{rows[('per viewer', 4)][1] / rows[('per viewer', 1)][1]:.2f}",
    }
