#!/usr/bin/env python3
"""A stand-in ffmpeg for the service tests, in each of the program's three uses of ffmpeg.

It records how it was started, once it is put to work. As an RTSP camera's copying connection
("-c:v copy" in its arguments) it behaves as its camera URL (the argument after "-i") asks and
writes each picture as a packet of the camera's video, in NUT. As the transcoder of that video
("-f nut -i pipe:0") it passes each packet on as a part, framed as ffmpeg's mpjpeg muxer does. As
a snapshot camera's transcoder it behaves as the word in STANDIN_MODE asks, writing parts. The
modes:
  parts    - small parts, ten a second, forever
  frames   - STANDIN_FRAMES distinct pictures (see mjpeg.fake_jpeg), 30 ms apart, then exits
  stall    - three pictures, then nothing, forever
  burst    - sixty pictures of 200 KB as fast as the pipe takes them, notes the moment it
             is done in <record dir>/<pid>.done, then nothing, forever
  big      - pictures of 200 KB, ten a second, forever
  command  - one picture per line read from the FIFO named by STANDIN_CONTROL (the line is its
             number), forever
  garbage  - stray bytes, a part that is no JPEG, a JPEG cut short, then three pictures, then nothing
  silent   - nothing, forever
  fail     - a diagnostics line naming the camera URL, then exits with status 1
  chatty   - STANDIN_LOG_BYTES (default 200000) of progress lines on standard error, notes the
             moment they are all out in <record dir>/<pid>.chatty-done, then acts as parts
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nut  # noqa: E402
from mjpeg import fake_jpeg, mpjpeg_part  # noqa: E402

args = sys.argv[1:]
record_dir = os.environ.get("STANDIN_RECORD_DIR")
fds = sorted(int(fd) for fd in os.listdir("/proc/self/fd"))
filters = None
if "pipe:3" in args:
    # Filters on descriptor 3, given when the transcoder is put to work: one started ahead of need
    # waits here, unrecorded.
    with os.fdopen(3, "rb") as f:
        filters = f.read().decode()
if record_dir:
    record = {
        "pid": os.getpid(),
        "argv0": sys.argv[0],
        "args": args,
        "fds": fds,
        "filters": filters,
    }
    path = os.path.join(record_dir, f"{os.getpid()}.json")
    with open(path + ".tmp", "w") as f:
        json.dump(record, f)
    os.rename(path + ".tmp", path)

# Raw bytes for the transcoder to write as they are, carried in a packet of their own.
RAW = b"STANDIN-RAW:"

copying = "copy" in args
reads_packets = "-f" in args and args[args.index("-f") + 1] == "nut" and not copying
if reads_packets:
    # The transcoder of a camera's video: every packet becomes a part as it comes.
    out = sys.stdout.buffer
    out.write(b"--frame\r\n")
    out.flush()
    for pts, key, data in nut.Reader(sys.stdin.buffer).packets():
        out.write(data[len(RAW):] if data.startswith(RAW) else mpjpeg_part(data))
        out.flush()
    sys.exit(0)

MODES = ("parts", "frames", "stall", "burst", "big", "command", "garbage", "silent", "fail", "chatty")
source = args[args.index("-i") + 1] if "-i" in args else ""
mode = next((m for m in MODES if m in source), None)
if source == "pipe:0":
    mode = os.environ.get("STANDIN_MODE", "parts")
count = int(os.environ.get("STANDIN_FRAMES", "10"))

out = sys.stdout.buffer
sys.stderr.write(f"Input #0, rtsp, from '{source}':\n")
sys.stderr.write("frame=    1 fps=0.0 q=5.0 size=N/A\rframe=    2 fps=0.0 q=5.0 size=N/A\r\n")
sys.stderr.flush()


packets_written = 0


def write(data):
    """Writes a part (or raw bytes) as a transcoder would, or as packets of the camera's video."""
    global packets_written
    if copying:
        if packets_written == 0:
            out.write(nut.file_head())
        if data.startswith(b"--frame\r\n"):
            data = data[len(b"--frame\r\n"):]
        if data:
            picture = data[data.find(b"\r\n\r\n") + 4:] if data.startswith(b"Content-type") else RAW + data
            if picture.endswith(b"\r\n--frame\r\n"):
                picture = picture[:-len(b"\r\n--frame\r\n")]
            out.write(nut.frame(packets_written * 33, picture))
        packets_written += 1
    else:
        out.write(data)
    out.flush()


def forever():
    while True:
        time.sleep(60)


if mode == "chatty":
    total = int(os.environ.get("STANDIN_LOG_BYTES", "200000"))
    written = 0
    while written < total:
        line = f"frame={written // 100:6d} fps= 30 q=5.0 size=N/A time=00:00:00.00 bitrate=N/A speed=1x    \r"
        sys.stderr.write(line)
        written += len(line)
    sys.stderr.flush()
    if record_dir:
        open(os.path.join(record_dir, f"{os.getpid()}.chatty-done"), "w").close()
    mode = "parts"
if mode == "fail":
    sys.stderr.write(f"{source}: Server returned 401 Unauthorized\n")
    sys.exit(1)
if mode == "silent":
    forever()

write(b"--frame\r\n")
if mode == "frames":
    for i in range(count):
        write(mpjpeg_part(fake_jpeg(i)))
        time.sleep(0.03)
    sys.exit(0)
if mode == "stall":
    for i in range(3):
        write(mpjpeg_part(fake_jpeg(i)))
    forever()
if mode == "burst":
    for i in range(60):
        write(mpjpeg_part(fake_jpeg(i, 200_000)))
    with open(os.path.join(record_dir, f"{os.getpid()}.done"), "w") as f:
        f.write(str(time.monotonic()))
    forever()
if mode == "big":
    for i in range(1_000_000):
        write(mpjpeg_part(fake_jpeg(i, 200_000)))
        time.sleep(0.1)
if mode == "command":
    with open(os.environ["STANDIN_CONTROL"]) as control:
        for line in control:
            write(mpjpeg_part(fake_jpeg(int(line))))
    forever()
if mode == "garbage":
    write(b"no part at all\r\n--frame\r\n")
    write(mpjpeg_part(b"<html>not a picture</html>"))
    write(b"Content-type: image/jpeg\r\nContent-length: 9\r\n\r\n\xff\xd8cut\xff\xd8oops\r\n--frame\r\n")
    for i in range(3):
        write(mpjpeg_part(fake_jpeg(i)))
    forever()

while True:
    write(mpjpeg_part(fake_jpeg(0)))
    time.sleep(0.1)
