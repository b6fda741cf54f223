"""How late a picture reaches the viewer: frames held back by the framing, a snapshot camera's first
picture and lag, and a slow viewer beside a fast one (the RTSP lag is the source benchmark's).

A part counts as shown once the next part's head has come through its blank line: Chromium shows a
multipart part only then.
"""
import os
import select
import shutil
import statistics
import subprocess
import tempfile
import time

from benchlib import (STANDIN_URL, WRITER, Pictures, StreamClient, load_text, median_text, pump, say,
                      transitions)
from apache_camera import ApacheCamera
from service import Service, wait_until
from writer import read_stamp

HOLD_PARTS = 90
HOLD_FPS = 30
HOLD_PART_BYTES = 40000

SNAPSHOT_RUNS = 3
SNAPSHOT_SWITCHES = 6
SNAPSHOT_HOLD_S = 1.0
SNAPSHOT_SIZE = "1280x720"
SNAPSHOT_WIDTH = 640

SLOW_SECONDS = 30
SLOW_PART_BYTES = 40000
SLOW_FPS = 30
SLOW_SHARE = 0.5
# The slow viewer's kernel receive buffer (the kernel doubles it): a link with a modest window.
# Left to autotuning, several megabytes of old pictures would wait in the viewer's own kernel, where
# no sender can drop them.
SLOW_RECEIVE_BUFFER = 32 * 1024
SLOW_BUCKET_BYTES = 16 * 1024


# --- frames held back ----------------------------------------------------------------------------

def open_fifo_writer(path, timeout):
    """Opens a FIFO for writing once its reader (the stand-in the service starts) has opened it."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            os.set_blocking(fd, True)
            return fd
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError("the stand-in transcoder did not start")
            time.sleep(0.01)


def frame_hold():
    say(f"[6] frames held back: a stand-in transcoder writes {HOLD_PARTS} parts of {HOLD_PART_BYTES // 1000} KB on "
        f"command, {HOLD_FPS} a second; from a part's last byte leaving it to the next part's head "
        f"reaching the viewer ({load_text()})")
    workdir = tempfile.mkdtemp(prefix="pellucam-bench-hold-")
    control = os.path.join(workdir, "control")
    stamps = os.path.join(workdir, "stamps")
    os.mkfifo(control)
    env = {"BENCH_WRITER": "command", "BENCH_CONTROL": control, "BENCH_STAMPS": stamps,
           "BENCH_PART_BYTES": str(HOLD_PART_BYTES), "BENCH_SECONDS": "60"}
    shown = {}

    def on_parts(_client, parts):
        for jpeg, _complete, when in parts:
            stamp = read_stamp(jpeg)
            if stamp:
                shown[stamp[0]] = when

    try:
        with Service(transcoder=WRITER, env=env):
            client = StreamClient(STANDIN_URL)
            fd = None
            try:
                fd = open_fifo_writer(control, 10)
                started = time.monotonic()
                # One part more than counted: under ffmpeg's own framing the last part's follower
                # only comes with it.
                for n in range(HOLD_PARTS + 1):
                    pump([client], max(0.0, started + n / HOLD_FPS - time.monotonic()), on_parts)
                    os.write(fd, b"p")
                pump([client], 0.5, on_parts)
            finally:
                if fd is not None:
                    os.close(fd)
                client.close()
        began, written = {}, {}
        with open(stamps) as f:
            for line in f:
                number, start, end = line.split()
                began[int(number)], written[int(number)] = float(start), float(end)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    holds, held, missing = [], 0, 0
    for n in range(HOLD_PARTS):
        if n not in shown or n not in written:
            missing += 1
            continue
        holds.append((shown[n] - written[n]) * 1000)
        # The command for the next part is sent only after what had arrived was read.
        if n + 1 in began and shown[n] >= began[n + 1]:
            held += 1
    if not holds:
        raise RuntimeError("no part of the stand-in transcoder was shown")
    say(f"    {median_text(holds)}; {held} of {HOLD_PARTS} parts waited for the next one"
        + (f"; {missing} never shown" if missing else ""))
    return statistics.median(holds), held


# --- snapshot camera -----------------------------------------------------------------------------

def make_picture(path, colour):
    """A camera-like JPEG: one colour with some grain, about 70 KB."""
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"color=c={colour}:s={SNAPSHOT_SIZE},noise=alls=10:allf=t", "-frames:v", "1", "-q:v", "4", path],
                   check=True, timeout=30)


def pump_until_changes(clients, samples, pictures, first_light, count, timeout):
    """Reads on until every client's picture changed count times, or the time-out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        light = pictures.light()
        if all(len(transitions(samples[c], light, first_light)) >= count for c in clients):
            return
        pump(clients, 0.5, lambda c, parts: samples[c].extend((s, pictures.key(j)) for j, _, s in parts))


def snapshot_latency():
    say(f"[7] snapshot camera (Apache on loopback, {SNAPSHOT_SIZE} JPEGs of about 70 KB, dark then light), "
        f"/stream?w={SNAPSHOT_WIDTH}: first picture after the request, then the time from the camera's "
        f"picture changing to the changed picture shown; {SNAPSHOT_RUNS} streams of {SNAPSHOT_SWITCHES} changes "
        f"({load_text()})")
    workdir = tempfile.mkdtemp(prefix="pellucam-bench-snap-")
    firsts, lags, rates = [], [], []
    try:
        camera = ApacheCamera(workdir)
        camera.start()
        try:
            pictures_dir = os.path.join(workdir, "pictures")
            os.mkdir(pictures_dir)
            sources = {}
            for colour in ("black", "white"):
                sources[colour] = os.path.join(pictures_dir, colour + ".jpg")
                make_picture(sources[colour], colour)
            served = os.path.join(workdir, "www", "open", "picture.jpg")

            def show(colour):
                # A whole file in place at once: Apache never serves half of one.
                staged = served + ".next"
                shutil.copyfile(sources[colour], staged)
                os.chmod(staged, 0o644)
                os.rename(staged, served)
                return time.monotonic()

            for run in range(SNAPSHOT_RUNS):
                show("black")
                pictures = Pictures()
                with Service(transcoder=None) as service:
                    requested = time.monotonic()
                    client = StreamClient(camera.url("/open/picture.jpg"), width=SNAPSHOT_WIDTH)
                    samples = {client: []}

                    def on_parts(c, parts):
                        samples[c].extend((s, pictures.key(j)) for j, _, s in parts)

                    try:
                        deadline = requested + 30
                        while not samples[client] and time.monotonic() < deadline and client.open:
                            pump([client], 0.05, on_parts)
                        if not samples[client]:
                            raise RuntimeError("no picture from the snapshot camera within 30 s")
                        first = samples[client][0][0] - requested
                        pump([client], 1.0, on_parts)
                        switches = []
                        window_start, parts_before = time.monotonic(), len(samples[client])
                        for k in range(SNAPSHOT_SWITCHES):
                            switches.append(show("white" if k % 2 == 0 else "black"))
                            pump([client], SNAPSHOT_HOLD_S, on_parts)
                        rate = (len(samples[client]) - parts_before) / (time.monotonic() - window_start)
                        pump_until_changes([client], samples, pictures, False, SNAPSHOT_SWITCHES, 10)
                    finally:
                        client.close()
                        wait_until(service.no_transcoders, 5)
                changes = transitions(samples[client], pictures.light(), False)
                run_lags = [(c - s) * 1000 for s, c in zip(switches, changes)]
                firsts.append(first * 1000)
                lags.extend(run_lags)
                rates.append(rate)
                say(f"    stream {run + 1}: first picture {first * 1000:.0f} ms; lags "
                    + " ".join(f"{lag:.0f}" for lag in run_lags) + f" ms; {rate:.1f} parts/s"
                    + (f"; {SNAPSHOT_SWITCHES - len(run_lags)} change(s) never shown"
                       if len(run_lags) < SNAPSHOT_SWITCHES else ""))
        finally:
            camera.stop()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    say(f"    first picture: {median_text(firsts)}; lag: {median_text(lags)}; "
        f"parts/s {statistics.median(rates):.1f} (median of streams)")
    if not lags:
        raise RuntimeError("no change of the snapshot camera's picture was shown")
    return statistics.median(firsts), statistics.median(lags)


# --- RTSP camera against ffmpeg alone ------------------------------------------------------------

def slow_viewer():
    stream_rate = SLOW_PART_BYTES * SLOW_FPS
    rate = stream_rate * SLOW_SHARE
    say(f"[9] a slow viewer reading {rate / 1e6:.2f} MB/s (a token bucket; receive buffer "
        f"{SLOW_RECEIVE_BUFFER // 1024} KB, doubled by the kernel) of a {stream_rate / 1e6:.2f} MB/s stream "
        f"({SLOW_PART_BYTES // 1000} KB parts at {SLOW_FPS}/s, each stamped with the time it was due) for "
        f"{SLOW_SECONDS} s, a fast viewer beside it ({load_text()})")
    env = {"BENCH_WRITER": "stamped", "BENCH_PART_BYTES": str(SLOW_PART_BYTES), "BENCH_FPS": str(SLOW_FPS),
           "BENCH_SECONDS": str(SLOW_SECONDS + 30)}
    with Service(transcoder=WRITER, env=env) as service:
        fast = StreamClient(STANDIN_URL)
        slow = StreamClient(STANDIN_URL, receive_buffer=SLOW_RECEIVE_BUFFER)
        received = {fast: [], slow: []}
        try:
            started = last = time.monotonic()
            tokens = 0.0
            while True:
                now = time.monotonic()
                if now - started >= SLOW_SECONDS:
                    break
                tokens = min(SLOW_BUCKET_BYTES, tokens + (now - last) * rate)
                last = now
                if not fast.open or not slow.open:
                    raise RuntimeError("a viewer's stream ended")
                watched = [fast, slow] if tokens >= 4096 else [fast]
                ready, _, _ = select.select(watched, [], [], 0.005 if tokens < 4096 else 0.05)
                for client in ready:
                    before = client.received
                    client.read(int(tokens) if client is slow else 1 << 20)
                    if client is slow:
                        tokens -= client.received - before
                    for jpeg, _complete, shown in client.reader.take():
                        stamp = read_stamp(jpeg)
                        if stamp:
                            received[client].append((shown - started, stamp[0], (shown - stamp[1]) * 1000))
        finally:
            fast.close()
            slow.close()
            wait_until(service.no_transcoders, 5)
    if not received[slow] or not received[fast]:
        raise RuntimeError("a viewer got no picture")
    thirds = []
    for k in range(3):
        ages = [age for at, _, age in received[slow] if k * SLOW_SECONDS / 3 <= at < (k + 1) * SLOW_SECONDS / 3]
        thirds.append(statistics.median(ages) if ages else float("nan"))
    last_ages = [age for at, _, age in received[slow] if at >= SLOW_SECONDS * 2 / 3]
    numbers = [n for _, n, _ in received[fast]]
    lost = numbers[-1] - numbers[0] + 1 - len(set(numbers))
    fast_ages = [age for _, _, age in received[fast]]
    say(f"    slow viewer: {len(received[slow])} pictures ({len(received[slow]) / SLOW_SECONDS:.1f}/s); age of the "
        f"newest picture, median per 10 s: " + " / ".join(f"{t:.0f}" for t in thirds)
        + f" ms; last 10 s: {median_text(last_ages)}")
    say(f"    fast viewer: {len(numbers)} pictures, {lost} lost between its first and its last; age "
        f"{median_text(fast_ages)}")
    return (thirds[2] if last_ages else float("nan")), lost
