"""A camera grid: nine tiles of 1080p RTSP cameras (one GStreamer camera under nine URL texts) at the
picture widths the page asks for in layouts 1, 4 and 9, with ffmpeg's CPU per tile and the parts per
second each tile gets.
"""
import statistics
import time

from benchlib import SwitchingCamera, Viewers, distinct_camera_url, children_cpu_ms, cpu_ms, load_text, say
from apache_camera import free_port
from service import Service, wait_until

GRID_VIEWERS = 9
# (layout, width the page asks for in it)
GRID_LAYOUTS = [(1, 1280), (4, 640), (9, 480)]
GRID_CAMERA = "1920x1080"
GRID_FPS = 25
GRID_GOP = 50
GRID_WINDOW_S = 10.0
# The camera is not the thing measured: it runs ahead of the transcoders for the CPU.
GRID_CAMERA_NICE = -10


def measure_width(service, camera, width):
    pid = service.process.pid
    # One viewer first: the camera's shared pipeline is then ready when the other eight ask for it.
    viewers = Viewers(distinct_camera_url(camera.url, 0), 1, width)
    try:
        if not viewers.pump_until(lambda: viewers.all_have_parts(1), 30):
            raise RuntimeError(f"the first viewer at w={width} got no part within 30 s: {viewers.describe()}")
        for tile in range(1, GRID_VIEWERS):
            viewers.add(distinct_camera_url(camera.url, tile), 1, width)
        if not viewers.pump_until(lambda: viewers.all_have_parts(3), 60):
            raise RuntimeError(f"not every one of {GRID_VIEWERS} viewers at w={width} got parts within 60 s: "
                               + viewers.describe())
        viewers.pump(2.0)  # past start-up
        # The transcoders alone: beside them run the camera's copying connections and the transcoder
        # started ahead of need.
        transcoders = set(service.ffmpeg_roles()[1])
        children_before = children_cpu_ms(pid)
        camera_before = cpu_ms(camera.process.pid)
        counts_before = viewers.counts()
        started = time.monotonic()
        viewers.pump(GRID_WINDOW_S)
        elapsed = time.monotonic() - started
        children_after = children_cpu_ms(pid)
        camera_after = cpu_ms(camera.process.pid)
        counts_after = viewers.counts()
        if viewers.still_open() != GRID_VIEWERS:
            raise RuntimeError(f"{GRID_VIEWERS - viewers.still_open()} streams at w={width} ended in the window")
    finally:
        viewers.close()
    wait_until(service.no_transcoders, 10)
    shares = [(children_after[c] - children_before[c]) / elapsed / 10
              for c in children_after if c in children_before and c in transcoders]
    if len(shares) != GRID_VIEWERS:
        raise RuntimeError(f"{len(shares)} transcoders ran through the window at w={width}, not {GRID_VIEWERS}")
    rates = [(a[1] - b[1]) / elapsed for a, b in zip(counts_after, counts_before)]
    megabytes = sum(a[0] - b[0] for a, b in zip(counts_after, counts_before)) / elapsed / 1e6
    return {
        "cpu": statistics.mean(shares),  # % of one core per viewer
        "rates": rates,
        "ms_per_part": sum(shares) * 10 / sum(rates),
        "camera": (camera_after - camera_before) / elapsed / 10,
        "mbps": megabytes,
    }


def camera_grid():
    say(f"[10] camera grid: {GRID_VIEWERS} viewers of one {GRID_CAMERA} H.264 camera at {GRID_FPS} fps (GStreamer, "
        f"one shared encoder at nice {GRID_CAMERA_NICE}, moving test picture) at the widths of layouts "
        + ", ".join(f"{layout} (w={width})" for layout, width in GRID_LAYOUTS)
        + f", {GRID_WINDOW_S:.0f} s each ({load_text()})")
    camera = SwitchingCamera(free_port(), GRID_CAMERA, GRID_FPS, GRID_GOP, "ball", shared=True, niceness=GRID_CAMERA_NICE)
    results = {}
    try:
        with Service(transcoder=None) as service:
            for layout, width in GRID_LAYOUTS:
                results[width] = measure_width(service, camera, width)
                r = results[width]
                say(f"     w={width:4d}: ffmpeg {r['cpu']:5.1f}% of a core per viewer "
                    f"({r['cpu'] * GRID_VIEWERS / 100:.2f} cores in all, {r['ms_per_part']:.1f} ms per part); "
                    f"parts/s per viewer min {min(r['rates']):.1f} median {statistics.median(r['rates']):.1f}; "
                    f"{r['mbps']:.1f} MB/s in all; camera {r['camera']:.0f}% of a core ({load_text()})")
    finally:
        camera.stop()
    widths = [width for _, width in GRID_LAYOUTS]
    say("     side by side        " + "".join(f"{f'layout {layout} w={width}':>18}" for layout, width in GRID_LAYOUTS))
    say("     ffmpeg % per viewer " + "".join(f"{results[w]['cpu']:18.1f}" for w in widths))
    say("     ms CPU per part     " + "".join(f"{results[w]['ms_per_part']:18.1f}" for w in widths))
    say("     parts/s, worst tile " + "".join(f"{min(results[w]['rates']):18.1f}" for w in widths))
    say("     parts/s, median     " + "".join(f"{statistics.median(results[w]['rates']):18.1f}" for w in widths))
    say("     camera % of a core  " + "".join(f"{results[w]['camera']:18.0f}" for w in widths))
    small, large = results[GRID_LAYOUTS[-1][1]], results[GRID_LAYOUTS[0][1]]
    # A transcoder the machine cannot keep at its rate spends less per second than it would need:
    # viewers are compared at the same rate, through the CPU each part costs.
    ratio = small["ms_per_part"] / large["ms_per_part"]
    say(f"     a layout-9 viewer costs {ratio:.2f} of a layout-1 viewer at the same parts per second "
        f"({small['cpu'] / large['cpu']:.2f} per second as measured)")
    return min(small["rates"]), ratio
