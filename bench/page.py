"""The viewer page in Chromium and Firefox with nine tiles of one 1080p25 RTSP camera: what a hidden
page and tiles out of view cost, and how fast tiles move again (page_away.js drives the browsers).
"""
import json
import os
import shutil
import subprocess

from benchlib import SwitchingCamera, load_text, say
from apache_camera import free_port

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE_CAMERA = "1920x1080"
PAGE_FPS = 25
PAGE_GOP = 50
HIDDEN_WINDOW_S = int(os.environ.get("PAGE_HIDDEN_WINDOW_S", "60"))
BROWSERS = os.environ.get("PAGE_BROWSERS", "chromium firefox").split()
# What the tiles play: "stream" (/stream, the page without WebCodecs) or "video" (the camera's own video).
TILE_KINDS = os.environ.get("PAGE_TILE_KINDS", "stream video").split()
RUN_TIMEOUT_S = 600
# The long run of the page's memory, in minutes.
MEMORY_MINUTES = int(os.environ.get("PAGE_MEMORY_MINUTES", "10"))
MEMORY_CAMERA = "1280x720"
# page_substreams' cameras, in kbit/s: the makers' usual defaults for a 1080p main stream and a 640x360
# sub stream.
SUBSTREAMS_MAIN_KBPS = 4096
SUBSTREAMS_SUB_KBPS = 512


def node_or_fail(name):
    node = shutil.which("node")
    if not node or not os.path.isdir(os.path.join(HERE, "..", "tests", "browser", "node_modules")):
        raise RuntimeError(f"{name}: needs node and `npm ci --prefix tests/browser`")
    return node


def page_camera(size):
    """The page benchmarks' camera: a moving ball, one shared encoder for every viewer."""
    return SwitchingCamera(free_port(), size, PAGE_FPS, PAGE_GOP, "ball", shared=True, niceness=-10)


def run_page_script(node, script, browser, *args, timeout=RUN_TIMEOUT_S):
    """Runs one of the page scripts for a browser: its figures are printed, its "result" line returned."""
    run = subprocess.run([node, os.path.join(HERE, script), *args], capture_output=True, text=True,
                         timeout=timeout)
    result = None
    for line in run.stdout.splitlines():
        if line.startswith("result "):
            result = json.loads(line[len("result "):])
        else:
            say(line)
    if run.returncode != 0 or result is None:
        raise RuntimeError(f"{script} {browser} failed: {run.stderr[-2000:]}")
    say(f"     {browser}: ({load_text()})")
    return result


def page_away():
    node = node_or_fail("page")
    say(f"[page] the viewer page with 9 tiles of one {PAGE_CAMERA} H.264 camera at {PAGE_FPS} fps (shared "
        f"encoder): idle and shown CPU, then hidden {HIDDEN_WINDOW_S} s, 15 s and just past the grace, then layout 1 ({load_text()})")
    summary = {}
    with page_camera(PAGE_CAMERA) as camera:
        for browser in BROWSERS:
            for kind in TILE_KINDS:
                result = run_page_script(node, "page_away.js", browser, camera.url, browser, str(HIDDEN_WINDOW_S), kind)
                name = f"{browser}_{kind}"
                summary[f"{name}_hidden_cpu_service"] = f"{result['hidden_service']:.1f}"
                summary[f"{name}_hidden_cpu_browser"] = f"{result['hidden_browser']:.1f}"
                summary[f"{name}_back_quick_ms"] = str(result["back_within_30s_ms"])
                summary[f"{name}_back_late_ms"] = str(result["back_after_long_ms"])
                summary[f"{name}_back_at_once_ms"] = str(result["back_at_once_ms"])
                summary[f"{name}_layout1_streams"] = str(result["layout1_streams"])
                summary[f"{name}_scrolled_in_ms"] = str(result["scrolled_in_ms"])
    return summary


def page_video():
    """The page playing RTSP cameras' own H.264 on canvases beside the same page playing them as MJPEG,
    in each browser (page_video.js drives it)."""
    node = node_or_fail("page_video")
    say(f"[page_video] the page's canvas tiles (the camera's own H.264, decoded by the browser) against its MJPEG "
        f"tiles (/stream), 1080p25 cameras ({load_text()})")
    summary = {}
    for browser in BROWSERS:
        result = run_page_script(node, "page_video.js", browser, browser)
        for key, value in result.items():
            summary[f"{browser}_{key}"] = "none" if value is None else f"{value:.1f}"
    return summary


def page_memory():
    """The browser's memory over a long run of nine canvas tiles, in each browser (page_memory.js)."""
    node = node_or_fail("page_memory")
    say(f"[page_memory] the page with 9 canvas tiles of one {MEMORY_CAMERA} H.264 camera at {PAGE_FPS} fps for "
        f"{MEMORY_MINUTES} min ({load_text()})")
    summary = {}
    with page_camera(MEMORY_CAMERA) as camera:
        for browser in BROWSERS:
            result = run_page_script(node, "page_memory.js", browser, camera.url, browser, str(MEMORY_MINUTES),
                                     timeout=MEMORY_MINUTES * 60 + 300)
            summary[f"{browser}_memory_growth_mb"] = f"{result['growth_mb']:.1f}"
    return summary


def page_substreams():
    """Nine canvas tiles on 640x360 sub streams against the same grid on the 1080p25 main streams, in
    each browser (page_substreams.js): the browser's CPU on the subs is to be at most a third."""
    node = node_or_fail("page_substreams")
    say(f"[page_substreams] the page's canvas tiles in layout 9: nine 1080p25 cameras on their 640x360 sub "
        f"streams, then on their main streams; main at {SUBSTREAMS_MAIN_KBPS} kbit/s, sub at "
        f"{SUBSTREAMS_SUB_KBPS} kbit/s, as the makers ship them ({load_text()})")
    summary = {}
    for browser in BROWSERS:
        result = run_page_script(node, "page_substreams.js", browser, browser, str(SUBSTREAMS_MAIN_KBPS),
                                 str(SUBSTREAMS_SUB_KBPS))
        for key, value in result.items():
            summary[f"{browser}_{key}"] = f"{value:.2f}" if key.endswith("ratio") else f"{value:.1f}"
    return summary
