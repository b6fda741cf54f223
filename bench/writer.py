#!/usr/bin/python3
"""A stand-in ffmpeg for the benchmarks: it writes to standard output whatever it is asked for.

Started as a camera's connection (its arguments hold "copy"), it writes the camera's video as the
service's NUT framing: one small key frame every 1/BENCH_FPS s, until it is killed or BENCH_SECONDS
have passed. Started as a transcoder, it ignores its arguments and its input:

BENCH_WRITER=paced    multipart JPEG parts of BENCH_PART_BYTES (default 39000) at BENCH_FPS (default
                      30) a second, each part in one write, on a fixed schedule, until it is killed or
                      BENCH_SECONDS (default 120) have passed
BENCH_WRITER=stamped  the same schedule in ffmpeg's own mpjpeg framing, each JPEG carrying its number
                      and the time it was due (see stamp()); a part that could not be written on time
                      (the reader held it back) is written late, never skipped, like a camera whose
                      frames queue up
BENCH_WRITER=command  one part in ffmpeg's framing for each byte read from the FIFO BENCH_CONTROL;
                      after each write "NUMBER BEGAN ENDED" goes to the file BENCH_STAMPS (monotonic
                      times: before the part's first byte and once its last byte has left); ends at
                      the FIFO's end or after BENCH_SECONDS
BENCH_WRITER=flood    at least BENCH_BYTES (default 1 GiB) of parts in ffmpeg's framing, JPEGs of
                      BENCH_PART_BYTES (default 100000) mostly zeros, in writes of up to 64 KiB as fast
                      as the reader takes them, then appends "BYTES SECONDS" to the file BENCH_REPORT
                      (when set) and exits
"""
import os
import struct
import sys
import time

# The service runs a copy of this file from a folder of its own: benchlib says where the tests' helpers are.
sys.path.insert(0, os.environ.get("BENCH_SUPPORT", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                                "tests", "support")))
import nut  # noqa: E402

BLOCK = 64 * 1024
STAMP = b"pellucam-bench %010d %017.6f"
STAMP_BYTES = len(STAMP % (0, 0.0))
# ffmpeg 5.1's mpjpeg muxer: the boundary line once at the start, then for every frame its head,
# the JPEG and the boundary line; the next head only comes with the next frame.
MPJPEG_START = b"--frame\r\n"
MPJPEG_END = b"\r\n--frame\r\n"


def mpjpeg_head(length):
    return b"Content-type: image/jpeg\r\nContent-length: %d\r\n\r\n" % length


def write_all(out, data):
    view = memoryview(data)
    while view:
        view = view[os.write(out, view):]


def comment(payload):
    return b"\xff\xfe" + struct.pack(">H", len(payload) + 2) + payload


def stamped_jpeg(number, due, size):
    """A JPEG of about size bytes (a real 16x16 picture padded with comments) carrying its stamp."""
    jpeg = TINY_JPEG
    stamp = comment(STAMP % (number, due))
    padding = b""
    room = size - len(jpeg) - len(stamp)
    while room > 4:
        piece = min(room - 4, 65533)
        padding += comment(b"\x00" * piece)
        room -= piece + 4
    return jpeg[:2] + stamp + padding + jpeg[2:]


def read_stamp(jpeg):
    """(number, due time) from a JPEG made by stamped_jpeg, or None."""
    if jpeg[2:4] != b"\xff\xfe":
        return None
    words = jpeg[6:6 + STAMP_BYTES].split()
    if len(words) != 3 or words[0] != b"pellucam-bench":
        return None
    return int(words[1]), float(words[2])


# 16x16 grey, made by ffmpeg's mjpeg encoder.
TINY_JPEG = bytes.fromhex(
    "ffd8ffe000104a46494600010200000100010000fffe00104c61766335392e33372e31303000ffdb004300080a0a0b0a0b0d0d0d0d0d0d"
    "100f101010101010101010101012121215151512121210101212141415151717171515151517171919191e1e1c1c2323242b2b33ffc400"
    "4a000100000000000000000000000000000000010100000000000000000000000000000000100100000000000000000000000000000000"
    "110100000000000000000000000000000000ffc00011080010001003012200021100031100ffda000c03010002110311003f00000fffd9")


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
        write_all(out, part)


def stamped(out):
    size = int(os.environ.get("BENCH_PART_BYTES", "40000"))
    fps = float(os.environ.get("BENCH_FPS", "30"))
    seconds = float(os.environ.get("BENCH_SECONDS", "120"))
    write_all(out, MPJPEG_START)
    start = time.monotonic()
    for n in range(int(seconds * fps)):
        due = start + n / fps
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        jpeg = stamped_jpeg(n, due, size)
        write_all(out, mpjpeg_head(len(jpeg)) + jpeg + MPJPEG_END)


def on_command(out):
    size = int(os.environ.get("BENCH_PART_BYTES", "40000"))
    seconds = float(os.environ.get("BENCH_SECONDS", "60"))
    control = os.open(os.environ["BENCH_CONTROL"], os.O_RDONLY)
    with open(os.environ["BENCH_STAMPS"], "a") as stamps:
        write_all(out, MPJPEG_START)
        started = time.monotonic()
        number = 0
        while time.monotonic() - started < seconds:
            if not os.read(control, 1):
                break
            jpeg = stamped_jpeg(number, time.monotonic(), size)
            part = mpjpeg_head(len(jpeg)) + jpeg + MPJPEG_END
            began = time.monotonic()
            write_all(out, part)
            stamps.write(f"{number} {began:.6f} {time.monotonic():.6f}\n")
            stamps.flush()
            number += 1


def flood(out):
    remaining = int(os.environ.get("BENCH_BYTES", str(1 << 30)))
    size = int(os.environ.get("BENCH_PART_BYTES", "100000"))
    jpeg = b"\xff\xd8" + b"\x00" * (size - 4) + b"\xff\xd9"
    part = memoryview(mpjpeg_head(len(jpeg)) + jpeg + MPJPEG_END)
    started = time.monotonic()
    write_all(out, MPJPEG_START)
    written = len(MPJPEG_START)
    while written < remaining:
        for start in range(0, len(part), BLOCK):
            write_all(out, part[start:start + BLOCK])
        written += len(part)
    report = os.environ.get("BENCH_REPORT")
    if report:
        with open(report, "a") as f:
            f.write(f"{written} {time.monotonic() - started:.6f}\n")


def copying(out):
    fps = float(os.environ.get("BENCH_FPS", "30"))
    seconds = float(os.environ.get("BENCH_SECONDS", "120"))
    write_all(out, nut.file_head())
    start = time.monotonic()
    for n in range(int(seconds * fps)):
        delay = start + n / fps - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        write_all(out, nut.frame(int(n * 1000 / fps), TINY_JPEG))


def main():
    out = sys.stdout.fileno()
    if "copy" in sys.argv[1:]:
        mode = copying
    else:
        mode = {"flood": flood, "stamped": stamped, "command": on_command}.get(os.environ.get("BENCH_WRITER"), paced)
    try:
        mode(out)
    except BrokenPipeError:
        pass


if __name__ == "__main__":
    main()
