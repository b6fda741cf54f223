#!/usr/bin/python3
"""An RTSP test camera for the benchmarks: GStreamer's RTSP server with an H.264 test picture at /cam
whose pattern can be switched while it plays.

usage: camera.py PORT [--size WxH] [--fps N] [--gop N] [--bitrate KBPS] [--pattern NAME] [--shared]
Prints "ready" once it listens. Then reads commands on standard input, one a line:
  pattern NAME   every running picture source switches to the videotestsrc pattern NAME
                 (black, white, ball, ...); answers "switched T" with T the time.monotonic() of the
                 switch, on the same clock as every other process of this machine
With --shared every viewer gets the same encoded stream (one encoder for all of them), as from a
real camera; without it each viewer gets a pipeline of its own.
"""
import argparse
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port")
    parser.add_argument("--size", default="640x360")
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--gop", type=int, default=30, help="frames between key frames")
    parser.add_argument("--bitrate", type=int, help="kbit/s (x264enc's own default without it)")
    parser.add_argument("--pattern", default="black")
    parser.add_argument("--shared", action="store_true")
    args = parser.parse_args()

    Gst.init(None)
    width, height = args.size.split("x")
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(args.port)

    bitrate = f" bitrate={args.bitrate}" if args.bitrate else ""
    state = {"pattern": args.pattern}
    sources = []

    factory = GstRtspServer.RTSPMediaFactory()
    # One slice per picture, as a camera's own encoder sends it. zerolatency gives x264 a slice per
    # thread, and its threads follow the machine's CPUs: on fifteen, each picture came as a dozen
    # slices of a few bytes (a dozen RTP packets), on two as three, so every figure of an RTSP
    # reader depended on the machine the benchmark ran on.
    factory.set_launch(
        f"( videotestsrc name=src is-live=true pattern={args.pattern} "
        f"! video/x-raw,width={width},height={height},framerate={args.fps}/1 "
        f"! x264enc tune=zerolatency speed-preset=ultrafast threads=1 key-int-max={args.gop}{bitrate} "
        f"! rtph264pay name=pay0 pt=96 config-interval=1 )")
    factory.set_shared(args.shared)

    def configured(_factory, media):
        source = media.get_element().get_by_name("src")
        source.set_property("pattern", state["pattern"])
        sources.append(source)

    factory.connect("media-configure", configured)
    server.get_mount_points().add_factory("/cam", factory)
    if server.attach(None) == 0:
        sys.exit("could not listen")

    def command(channel, _condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if len(words) == 2 and words[0] == "pattern":
            state["pattern"] = words[1]
            for source in sources:
                source.set_property("pattern", words[1])
            print(f"switched {time.monotonic():.6f}", flush=True)
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_HIGH, GLib.IO_IN | GLib.IO_HUP,
                      command)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
