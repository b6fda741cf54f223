#!/usr/bin/python3
"""A stand-in transcoder for the benchmarks: it ignores its arguments and writes to standard output.

BENCH_WRITER=paced  multipart JPEG parts of BENCH_PART_BYTES (default 39000) at BENCH_FPS (default
                    30) a second, each part in one write, on a fixed schedule, until it is killed or
                    BENCH_SECONDS (default 120) have passed
BENCH_WRITER=flood  BENCH_BYTES (default 1 GiB) of zeros in 64 KiB writes as fast as the reader
                    takes them, then exits
"""
import os
import sys
import time

BLOCK = 64 * 1024


def paced(out):
    size = int(os.environ.get("BENCH_PART_BYTES", "39000"))
    fps = float(os.environ.get("BENCH_FPS", "30"))
    seconds = float(os.environ.get("BENCH_SECONDS", "120"))
    # A JPEG's first and last markers around filler that holds no boundary.
    jpeg = b"\xff\xd8" + b"\x00" * (size - 4) + b"\xff\xd9"
    part = b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(jpeg) + jpeg + b"\r\n"
    start = time.monotonic()
    for n in range(int(seconds * fps)):
        delay = start + n / fps - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        view = memoryview(part)
        while view:
            view = view[os.write(out, view):]


def flood(out):
    remaining = int(os.environ.get("BENCH_BYTES", str(1 << 30)))
    block = memoryview(bytes(BLOCK))
    while remaining > 0:
        remaining -= os.write(out, block[:min(BLOCK, remaining)])


def main():
    out = sys.stdout.fileno()
    try:
        (flood if os.environ.get("BENCH_WRITER") == "flood" else paced)(out)
    except BrokenPipeError:
        pass


if __name__ == "__main__":
    main()
