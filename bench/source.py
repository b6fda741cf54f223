"""One camera source per camera: a single copying connection to the camera, the pictures since its
last key frame kept, a transcoder per width step fed from them. Each goal's figure beside the design
before it (one ffmpeg per width step that read the camera and transcoded), on one 1280x720 25 fps
H.264 camera with a key frame every 2 s and one encoder for all its sessions, as a real camera:
camera connections for three width steps, a new width step's first part at random moments of the
camera's key-frame interval, a viewer coming back, lag and CPU per part, and a camera source's memory.
"""
import os
import random
import shlex
import statistics
import subprocess
import time

from benchlib import (CLK_TCK, SwitchingCamera, Viewers, command_line, load_text, median_text, pump, say, stat_fields,
                      status_kb)
from apache_camera import free_port
from service import CAMERA_STAY, LINGER, Service, transcoder_filters, wait_until
from sharing import first_part_ms
from transcode import (CPU_ROUNDS, CPU_WINDOW_S, TranscoderClient, cpu_per_part_against, first_line_args, lags_against,
                       paired_ratio, previous_line_args)

CAMERA_SIZE = "1280x720"
CAMERA_FPS = 25
CAMERA_GOP = 50
GOP_S = CAMERA_GOP / CAMERA_FPS
THREE_WIDTHS = (320, 640, 1280)
JOIN_BASE_WIDTH = 640
JOIN_WIDTHS = (320, 480, 960, 1280)
JOIN_RUNS = 10
JOIN_SEED = 22
# (seconds after the last viewer left, runs): within the transcoder's linger, and after it within the
# camera connection's stay.
RETURNS = ((3.0, 3), (25.0, 2))
PACKET_WINDOW_S = 6
LAG_WIDTH = 480
CPU_WIDTHS = (480, 1280)
PIPED = "service's lines piped by hand"

GOAL_CONNECTIONS = 1
GOAL_FIRST_PART_S = 0.3
GOAL_LAG_RATIO = 0.45
GOAL_CPU_RATIO = 1.05


def verdict(met):
    return "met" if met else "NOT met"


def camera_peers(port):
    """The established TCP connections at the camera's port, as their client ends."""
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True, timeout=10).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def transcoders(service):
    """The service's transcoders at work (not the one started ahead of need)."""
    return set(service.ffmpeg_roles()[1])


def cpu_and_age_ms(pid):
    """A process's CPU so far and how long ago it started, in ms (clock ticks: 10 ms steps)."""
    try:
        fields = stat_fields(pid)
    except OSError:
        return None, None
    started = int(fields[19]) / CLK_TCK
    age = time.clock_gettime(time.CLOCK_BOOTTIME) - started
    return (int(fields[11]) + int(fields[12])) * 1000 / CLK_TCK, age * 1000


def ffmpeg_run(argv):
    """(wall seconds, CPU ms) of one ffmpeg run to its end."""
    started = time.monotonic()
    process = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", *argv],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0  # reaped here
    return time.monotonic() - started, (usage.ru_utime + usage.ru_stime) * 1000


def ffmpeg_start_floors():
    """What any new ffmpeg costs on this machine at this moment: starting and exiting (-version), and
    making one 1280x720 picture into a 640 wide JPEG part."""
    return (ffmpeg_run(["-version"]),
            ffmpeg_run(["-f", "lavfi", "-i", "testsrc=s=1280x720:r=25", "-frames:v", "1", "-vf",
                        "scale=640:-1,format=yuv420p", "-threads", "1", "-vcodec", "mjpeg", "-q:v", "5", "-f",
                        "mpjpeg", "pipe:1"]))


def piped_service_lines(service, camera_url):
    """The service's own two command lines, its copying connection's and a transcoder's, read from its
    running children: a builder of (url, width) -> argv that runs them piped into each other by hand.
    What the service adds between them shows against it."""
    copies, transcoders = service.ffmpeg_roles()
    if not copies or not transcoders:
        raise RuntimeError("the service runs no copying connection or no transcoder")
    copy_line = command_line(copies[0])
    transcoder_line = command_line(transcoders[0])

    def argv(url, width):
        copy = ["ffmpeg"] + [url if arg == camera_url else arg for arg in copy_line[1:]]
        # The service hands a transcoder its filters on descriptor 3; by hand they are named here.
        filters = transcoder_filters(width)
        transcoder = ["ffmpeg"] + [filters if arg == "pipe:3" else "-vf" if arg == "-filter_script:v" else arg
                                   for arg in transcoder_line[1:]]
        return ["sh", "-c", shlex.join(copy) + " | " + shlex.join(transcoder)]
    return argv


def first_part_s(url, width, timeout=10):
    ms = first_part_ms(url, timeout, width)
    return None if ms is None else ms / 1000


def seconds_text(values):
    done = [v for v in values if v is not None]
    missing = len(values) - len(done)
    return median_text([v * 1000 for v in done]) + (f", {missing} without a picture" if missing else "")


def worst(values):
    return max((float("inf") if v is None else v) for v in values)


# --- the camera's packets ------------------------------------------------------------------------

def kept_group_estimate(camera):
    """(bit rate in kbit/s, mean and largest bytes since the last key frame) of the camera's video,
    read packet by packet by ffprobe on a connection of its own."""
    out = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                          "-show_entries", "packet=size,flags", "-of", "csv=p=0", "-read_intervals",
                          f"%+{PACKET_WINDOW_S}", camera.url],
                         capture_output=True, text=True, timeout=PACKET_WINDOW_S + 30).stdout
    packets = []
    for line in out.split():
        fields = line.split(",")
        if len(fields) >= 2 and fields[0].isdigit():
            packets.append((int(fields[0]), fields[1].startswith("K")))
    if not packets:
        raise RuntimeError("ffprobe read no packet from the camera")
    kept, held, started = [], 0, False
    for size, key in packets:
        if key:
            held, started = 0, True
        held += size
        if started:
            kept.append(held)
    rate = sum(size for size, _ in packets) * 8 / 1000 / (len(packets) / CAMERA_FPS)
    return rate, statistics.mean(kept), max(kept)


# --- connections, joins, returns -----------------------------------------------------------------

def three_widths(service, camera, port):
    say(f"[source 1] viewers at three width steps ({', '.join(map(str, THREE_WIDTHS))}) of one camera: established "
        f"connections at the camera ({load_text()})")
    cold = first_part_s(camera.url, JOIN_BASE_WIDTH, 30)
    # The viewer at the middle width stays for the joins; the others leave after the count.
    base = Viewers(camera.url, 1, JOIN_BASE_WIDTH)
    others = Viewers(camera.url, 1, THREE_WIDTHS[0])
    for width in THREE_WIDTHS[1:]:
        if width != JOIN_BASE_WIDTH:
            others.add(camera.url, 1, width)
    try:
        for _ in range(300):
            if base.all_have_parts(3) and others.all_have_parts(3):
                break
            base.pump(0.05)
            others.pump(0.05)
        else:
            raise RuntimeError("three widths: " + base.describe() + "; " + others.describe())
        base.pump(0.5)
        others.pump(0.5)
        counted = count_connections(service, camera, port, (base, others))
        piped = piped_service_lines(service, camera.url)
        connections, copies, transcoders, copy_rss, previous_count = counted
    except BaseException:
        base.close()
        raise
    finally:
        others.close()
    say("    first viewer, camera not yet connected: "
        + (f"first part {cold * 1000:.0f} ms (connect, then the next key frame)" if cold else "no picture within 30 s"))
    say(f"    service: {connections} camera connection(s) ({copies} copying ffmpeg, {transcoders} transcoders); "
        f"the design before, run by hand: "
        + (f"{previous_count}" if previous_count is not None else "not measured (no picture)")
        + f"; goal {GOAL_CONNECTIONS}: {verdict(connections <= GOAL_CONNECTIONS)}")
    return base, connections, copy_rss, piped


def count_connections(service, camera, port, watching):
    """The service's connections at the camera, its ffmpeg children, the copying one's RSS, and the
    connections the design before made for the same widths (its lines run by hand for a moment)."""
    peers = camera_peers(port)
    copies, transcoders = service.ffmpeg_roles()
    copy_rss = (sum(status_kb(pid, "VmRSS") for pid in copies), sum(status_kb(pid, "RssAnon") for pid in copies))
    # The design before: one ffmpeg per width step, each reading the camera.
    before = camera_peers(port)
    previous = [TranscoderClient(previous_line_args(camera.url, width)) for width in THREE_WIDTHS]
    got = {c: 0 for c in previous}
    try:
        deadline = time.monotonic() + 30
        while not all(got.values()) and time.monotonic() < deadline:
            pump(previous, 0.1, lambda c, parts: got.__setitem__(c, got[c] + len(parts)))
            for viewers in watching:
                viewers.pump(0.01)
        previous_count = len(camera_peers(port) - before) if all(got.values()) else None
    finally:
        for c in previous:
            c.close()
    return len(peers), len(copies), len(transcoders), copy_rss, previous_count


def joins(service, camera, port, base):
    say(f"[source 2] a new width step's first part while the camera runs (a viewer at {JOIN_BASE_WIDTH} keeps it "
        f"running): {JOIN_RUNS} joins at random moments of the {GOP_S:.0f} s key-frame interval, each at a width "
        f"step with no transcoder ({load_text()})")
    rng = random.Random(JOIN_SEED)
    peers = camera_peers(port)
    base_transcoders = transcoders(service)
    times, spent, floors = [], [], []
    for k in range(JOIN_RUNS):
        width = JOIN_WIDTHS[k % len(JOIN_WIDTHS)]
        if not base.pump_until(lambda: transcoders(service) <= base_transcoders, LINGER + 10):
            raise RuntimeError("a joined width's transcoder outlived its linger")
        delay = rng.uniform(0, GOP_S)
        base.pump(delay)
        asked = time.monotonic()
        times.append(first_part_s(camera.url, width))
        # What the new transcoder did until then: its CPU, and its start after the request (below
        # zero: started ahead of need).
        joined = transcoders(service) - base_transcoders
        cpu, age = cpu_and_age_ms(joined.pop() if len(joined) == 1 else 0)
        if cpu is not None:
            spent.append((cpu, (time.monotonic() - asked) * 1000 - age))
        floors.append(ffmpeg_start_floors())
    new = camera_peers(port) - peers
    say("    first part (width: ms): " + " ".join(f"{JOIN_WIDTHS[k % len(JOIN_WIDTHS)]}: "
                                                 + ("none" if t is None else f"{t * 1000:.0f}")
                                                 for k, t in enumerate(times)))
    say("    the new transcoder's CPU by then: " + " ".join(f"{cpu:.0f}" for cpu, _ in spent) + " ms; started after "
        "the request: " + " ".join(f"{late:.0f}" for _, late in spent) + " ms (clock ticks of 10 ms)")
    for index, what in enumerate(("ffmpeg -version", "ffmpeg making one picture")):
        say(f"    beside each join, {what}: " + " ".join(f"{f[index][0] * 1000:.0f}" for f in floors) + " ms (CPU "
            + " ".join(f"{f[index][1]:.0f}" for f in floors) + " ms)")
    say(f"    {seconds_text(times)}; new camera connections meanwhile: {len(new)}; "
        f"goal ≤ {GOAL_FIRST_PART_S:.1f} s at any moment (max): {verdict(worst(times) <= GOAL_FIRST_PART_S)}")
    return times


def returns(service, camera, port):
    say(f"[source 3] a viewer coming back after the last one left (transcoder linger {LINGER} s, camera connection "
        f"stay {CAMERA_STAY} s): first part and new camera connections ({load_text()})")
    copies = set(service.ffmpeg_roles()[0])
    peers = camera_peers(port)
    results = {}
    for gap, runs in RETURNS:
        for _ in range(runs):
            time.sleep(gap)
            seconds = first_part_s(camera.url, JOIN_BASE_WIDTH)
            now = camera_peers(port)
            new, peers = now - peers, peers | now
            copy_same = set(service.ffmpeg_roles()[0]) == copies
            results.setdefault(gap, []).append((seconds, len(new), copy_same))
    for gap, rows in results.items():
        times = [seconds for seconds, _, _ in rows]
        made = sum(count for _, count, _ in rows)
        same = all(copy_same for _, _, copy_same in rows)
        say(f"    back after {gap:.0f} s: " + " ".join("none" if t is None else f"{t * 1000:.0f}" for t in times)
            + f" ms; new camera connections: {made}{'' if same else ' (the copying ffmpeg changed)'}; "
            f"goal ≤ {GOAL_FIRST_PART_S:.1f} s and none: {verdict(worst(times) <= GOAL_FIRST_PART_S and made == 0)}")
    return results


# --- the whole benchmark -------------------------------------------------------------------------

def camera_source():
    port = free_port()
    camera = SwitchingCamera(port, CAMERA_SIZE, CAMERA_FPS, CAMERA_GOP, "ball", shared=True, niceness=-5)
    try:
        rate, kept_mean, kept_max = kept_group_estimate(camera)
        # Whatever ffprobe left at the camera is gone before connections are counted.
        wait_until(lambda: not camera_peers(port), 10)
        with Service(transcoder=None) as service:
            base, connections, copy_rss, piped = three_widths(service, camera, port)
            try:
                join_times = joins(service, camera, port, base)
            finally:
                base.close()
            back = returns(service, camera, port)

        say(f"[source 4] lag, {CAMERA_SIZE} camera out {LAG_WIDTH} wide: from the camera's switch to the changed "
            f"picture through the service (shown), and (complete) the first release's line, the design before's line "
            f"and the service's own two lines (copying, transcoding) piped by hand, all at once; 16 changes "
            f"({load_text()})")
        camera.switch("black")
        lags = lags_against(camera, LAG_WIDTH, {"first line": first_line_args, "design before": previous_line_args,
                                                PIPED: piped})
        medians = {name: statistics.median(values) for name, values in lags.items()}
        for name, values in lags.items():
            say(f"    {name}: {median_text(values)}")
        lag_ratio = medians["service"] / medians["first line"]
        say(f"    lag ratio service / first line {lag_ratio:.3f} (the design before: "
            f"{medians['design before'] / medians['first line']:.3f}, the service's lines piped by hand: "
            f"{medians[PIPED] / medians['first line']:.3f}); goal ≤ {GOAL_LAG_RATIO}: "
            f"{verdict(lag_ratio <= GOAL_LAG_RATIO)}")
        say(f"    (a line run by hand writes a part's closing boundary with the next picture: its figures hold one "
            f"frame interval, {1000 / CAMERA_FPS:.0f} ms, that the service's, sent with the next part's head at "
            f"once, do not; the ratio counts them as the first release's figure did)")

        say(f"[source 5] ffmpeg CPU per part, {CAMERA_SIZE} camera (a moving ball): one viewer of the service (its "
            f"copying connection and the width's transcoder added up), the first release's line and the design "
            f"before's line run by hand, at once, {CPU_ROUNDS} rounds of {CPU_WINDOW_S:.0f} s per width ({load_text()})")
        camera.switch("ball")
        cpu = cpu_per_part_against(camera, CPU_WIDTHS, {"first line": first_line_args,
                                                        "design before": previous_line_args})
        cpu_ratios = {}
        for width in CPU_WIDTHS:
            cpu_ratios[width] = paired_ratio(cpu, width, "service", "design before")
            say(f"    {width} wide: service / design before {cpu_ratios[width]:.2f}, median of the rounds' ratios "
                f"({cpu[(width, 'service')] / cpu[(width, 'design before')]:.2f} between the medians; service / "
                f"first line {paired_ratio(cpu, width, 'service', 'first line'):.2f}); goal ≤ {GOAL_CPU_RATIO}: "
                f"{verdict(cpu_ratios[width] <= GOAL_CPU_RATIO)}")
    finally:
        camera.stop()

    say(f"[source 6] memory per camera source ({load_text()})")
    say(f"    copying ffmpeg: RSS {copy_rss[0] / 1024:.1f} MB, of which anonymous {copy_rss[1] / 1024:.1f} MB (the rest "
        f"is mapped library pages shared with the transcoders; its /proc status, three width steps running)")
    say(f"    kept pictures: mean {kept_mean / 1024:.0f} KB, at most {kept_max / 1024:.0f} KB (the service shows no "
        f"figure: the camera's own packets read by ffprobe over {PACKET_WINDOW_S} s, {rate:.0f} kbit/s, bytes "
        f"since the last key frame at each packet); at a camera's usual 4 Mbit/s a {GOP_S:.0f} s group would be up "
        f"to about {4e6 * GOP_S / 8 / 1024 / 1024:.1f} MB (the bound is 16 MB or 10 s)")

    joined = [t for t in join_times if t is not None]
    return {
        "source_camera_connections_3_widths": str(connections),
        "source_new_width_first_part_median_ms": f"{statistics.median(joined) * 1000:.0f}" if joined else "none",
        "source_new_width_first_part_max_ms": f"{worst(join_times) * 1000:.0f}",
        **{f"source_back_after_{gap:.0f}s_first_part_max_ms": f"{worst([r[0] for r in rows]) * 1000:.0f}"
           for gap, rows in back.items()},
        "source_back_new_camera_connections": str(sum(r[1] for rows in back.values() for r in rows)),
        "source_lag_ratio": f"{lag_ratio:.3f}",
        **{f"source_cpu_per_part_w{w}_vs_design_before": f"{cpu_ratios[w]:.2f}" for w in CPU_WIDTHS},
        "source_copy_rss_mb": f"{copy_rss[0] / 1024:.1f}",
        "source_copy_anon_mb": f"{copy_rss[1] / 1024:.1f}",
        "source_kept_group_max_kb": f"{kept_max / 1024:.0f}",
    }
