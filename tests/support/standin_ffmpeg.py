#!/usr/bin/env python3
"""A stand-in transcoder for the service tests.

It records how it was started, then behaves as its camera URL (the argument after "-i", or the
word in STANDIN_MODE for snapshot mode) asks:
  parts   - writes small multipart JPEG parts, ten a second, forever
  bytes   - writes a fixed byte pattern (STANDIN_BYTES long) and exits
  silent  - writes nothing and waits forever
  fail    - writes a diagnostics line naming the camera URL and exits with status 1
  chatty  - writes STANDIN_LOG_BYTES (default 200000) of progress lines to standard error, leaves
            a "PID.chatty-done" file in the record folder when they are all out, then acts as parts
"""
import json
import os
import sys
import time

args = sys.argv[1:]
record_dir = os.environ.get("STANDIN_RECORD_DIR")
if record_dir:
    record = {
        "pid": os.getpid(),
        "argv0": sys.argv[0],
        "args": args,
        "fds": sorted(int(fd) for fd in os.listdir("/proc/self/fd")),
    }
    path = os.path.join(record_dir, f"{os.getpid()}.json")
    with open(path + ".tmp", "w") as f:
        json.dump(record, f)
    os.rename(path + ".tmp", path)

source = args[args.index("-i") + 1] if "-i" in args else ""
mode = next((m for m in ("parts", "bytes", "silent", "fail", "chatty") if m in source), None)
if source == "pipe:0":
    mode = os.environ.get("STANDIN_MODE", "parts")

out = sys.stdout.buffer
sys.stderr.write(f"Input #0, rtsp, from '{source}':\n")
sys.stderr.write("frame=    1 fps=0.0 q=5.0 size=N/A\rframe=    2 fps=0.0 q=5.0 size=N/A\r\n")
sys.stderr.flush()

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
if mode == "fail":
    sys.stderr.write(f"{source}: Server returned 401 Unauthorized\n")
    sys.exit(1)
if mode == "silent":
    while True:
        time.sleep(60)
if mode == "bytes":
    size = int(os.environ.get("STANDIN_BYTES", "300000"))
    pattern = bytes(range(256)) * (size // 256 + 1)
    out.write(pattern[:size])
    out.flush()
    sys.exit(0)

jpeg = bytes.fromhex("ffd8ffe000104a46494600010100000100010000ffd9")
while True:
    out.write(b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(jpeg) + jpeg + b"\r\n")
    out.flush()
    time.sleep(0.1)
