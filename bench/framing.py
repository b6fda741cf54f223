#!/usr/bin/env python3
"""Which framings hold a packet back: ffmpeg's muxers (what a copying ffmpeg writes) and its
demuxers (what a decoding ffmpeg reads), measured on packets handed over one at a time.

For each framing, packets go in one by one with a pause after each; after the pause we count how
many of the packets so far have come out whole. "held 0" means every packet came out before the
next one went in; "held 1" means each waited for the next one to start.

Usage: bench/framing.py   (needs ffmpeg with libx264)
"""
import os
import select
import subprocess
import sys
import tempfile
import time

PAUSE = 0.25
PACKETS = 6
QUIET = ["-hide_banner", "-loglevel", "error", "-nostats"]


def make_sources(tmp):
    h264 = os.path.join(tmp, "in.h264")
    subprocess.run(["ffmpeg", *QUIET, "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "2",
                    "-c:v", "libx264", "-bf", "0", "-g", "25", "-x264-params", "aud=1", "-pix_fmt", "yuv420p",
                    h264], check=True)
    mjpeg = os.path.join(tmp, "in.mjpeg")
    subprocess.run(["ffmpeg", *QUIET, "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "1",
                    "-c:v", "mjpeg", "-q:v", "5", "-f", "mjpeg", mjpeg], check=True)
    return h264, mjpeg


def jpegs(data):
    out, start = [], 0
    while True:
        begin = data.find(b"\xff\xd8", start)
        if begin < 0:
            return out
        end = data.find(b"\xff\xd9", begin) + 2
        out.append(data[begin:end])
        start = end


def access_units(data):
    aud = b"\x00\x00\x00\x01\x09"
    cuts = []
    i = data.find(aud)
    while i >= 0:
        cuts.append(i)
        i = data.find(aud, i + 1)
    cuts.append(len(data))
    return [data[a:b] for a, b in zip(cuts, cuts[1:])]


def tail(packet):
    return packet[-24:]


class Child:
    def __init__(self, args):
        self.proc = subprocess.Popen(["ffmpeg", *QUIET, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.out = b""

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def settle(self):
        deadline = time.monotonic() + PAUSE
        while (left := deadline - time.monotonic()) > 0:
            if select.select([self.proc.stdout], [], [], left)[0]:
                chunk = self.proc.stdout.read()
                if chunk:
                    self.out += chunk

    def count(self, packets):
        return sum(1 for p in packets if tail(p) in self.out)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def held_behind(child, steps):
    """steps: (bytes to write, packets that must be out once they are in)."""
    lags = []
    for data, wanted in steps:
        child.write(data)
        child.settle()
        lags.append(len(wanted) - child.count(wanted))
    child.close()
    # The first steps carry headers and probing; the steady state is what a viewer lives with.
    return max(lags[2:])


def muxer(codec_packets, input_args, frame, fmt_args):
    child = Child([*input_args, "-i", "pipe:0", "-c:v", "copy", "-flush_packets", "1", *fmt_args, "pipe:1"])
    steps = [(frame(p), codec_packets[: i + 1]) for i, p in enumerate(codec_packets[:PACKETS])]
    return held_behind(child, steps)


def demuxer(tmp, source, source_args, packets, fmt_args, demux_args, out_args):
    path = os.path.join(tmp, "framed")
    subprocess.run(["ffmpeg", *QUIET, "-y", *source_args, "-i", source, "-frames:v", str(PACKETS + 2), "-c:v", "copy",
                    *fmt_args, path], check=True)
    data = open(path, "rb").read()
    child = Child([*demux_args, "-probesize", "32", "-analyzeduration", "0", "-i", "pipe:0", "-c:v", "copy",
                   "-flush_packets", "1", *out_args, "pipe:1"])
    steps, written = [], 0
    for i, p in enumerate(packets[:PACKETS]):
        # Everything up to the end of this packet's bytes in the framed file.
        end = data.find(tail(p), written) + len(tail(p))
        steps.append((data[written:end], packets[: i + 1]))
        written = end
    return held_behind(child, steps)


def mpjpeg_part(jpeg):
    return b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(jpeg) + jpeg + b"\r\n"


def main():
    with tempfile.TemporaryDirectory() as tmp:
        h264, mjpeg = make_sources(tmp)
        aus = access_units(open(h264, "rb").read())
        pictures = jpegs(open(mjpeg, "rb").read())
        framings = {
            "NUT": ["-f", "nut"],
            "Matroska": ["-f", "matroska", "-live", "1"],
            "fragmented MP4, a fragment per frame": ["-f", "mp4", "-movflags",
                                                     "frag_every_frame+empty_moov+default_base_moof"],
            "MPEG-TS": ["-f", "mpegts"],
        }
        mj_in = ["-f", "mpjpeg", "-probesize", "32", "-analyzeduration", "0", "-fpsprobesize", "0", "-c:v", "mjpeg"]
        print("muxer (a copying ffmpeg's output), MJPEG packets in by length-framed parts:")
        for name, args in framings.items():
            if name == "MPEG-TS":
                continue  # carries no MJPEG
            print(f"  {name:40s} held {muxer(pictures, mj_in, mpjpeg_part, args)}")
        print(f"  {'raw (JPEG after JPEG)':40s} held {muxer(pictures, mj_in, mpjpeg_part, ['-f', 'mjpeg'])}")
        print("muxer, H.264 packets in by NUT (which holds none, below):")
        for name, args in framings.items():
            print(f"  {name:40s} held {demuxer(tmp, h264, ['-f', 'h264'], aus, ['-f', 'nut'], [], args)}")
        print(f"  {'raw Annex B with AUDs':40s} held "
              f"{demuxer(tmp, h264, ['-f', 'h264'], aus, ['-f', 'nut'], [], ['-f', 'h264'])}"
              " (what the reader of it then holds: the end of an access unit shows only when the next one starts)")
        print("demuxer (a decoding ffmpeg's input), H.264 with access-unit delimiters:")
        nut_out = ["-f", "nut"]
        for name, args in framings.items():
            print(f"  {name:40s} held {demuxer(tmp, h264, ['-f', 'h264'], aus, args, [], nut_out)}")
        print(f"  {'raw Annex B with AUDs':40s} held "
              f"{demuxer(tmp, h264, ['-f', 'h264'], aus, ['-f', 'h264'], ['-f', 'h264'], nut_out)}")
        print("demuxer, MJPEG:")
        for name, args in framings.items():
            if name == "MPEG-TS":
                continue
            print(f"  {name:40s} held {demuxer(tmp, mjpeg, ['-f', 'mjpeg'], pictures, args, [], nut_out)}")


if __name__ == "__main__":
    sys.exit(main())
