#!/usr/bin/python3
"""A real RTSP camera for tests: GStreamer's RTSP server with an H.264 test picture at /cam.

usage: rtsp_server.py PORT [--user U --password P [--digest] [--refusals FILE]] [--size WxH] [--fps N]
                      [--gop N] [--codec h264|h265] [--bframes N] [--audio] [--pattern NAME] [--speed N] [--shared]
                      [--address A] [--path P]
With --refusals, every request refused for want of valid credentials (the challenge to a first
request included) adds a line to FILE.
--speed N moves the picture N pixels sideways per frame (a picture's place tells its order).
--shared gives every viewer the same encoded stream, as a real camera does.
--address and --path: where it listens (127.0.0.1) and the path it serves (/cam).
SIGUSR1 turns the picture white from the next frame on (--pattern black makes that easy to see).
Prints "ready" on standard output once it listens.
"""
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


class CountingAuth(GstRtspServer.RTSPAuth):
    def __init__(self, path):
        super().__init__()
        self.path = path

    def do_check(self, ctx, check):
        allowed = GstRtspServer.RTSPAuth.do_check(self, ctx, check)
        # Without valid credentials the request is refused at the media factory's access check.
        if not allowed:
            with open(self.path, "a") as f:
                f.write("refused\n")
        return allowed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--digest", action="store_true")
    parser.add_argument("--refusals")
    parser.add_argument("--size", default="640x360")
    parser.add_argument("--fps", type=int, default=25)
    parser.add_argument("--gop", type=int, default=25, help="frames between key frames")
    parser.add_argument("--codec", choices=("h264", "h265"), default="h264")
    parser.add_argument("--bframes", type=int, default=0)
    parser.add_argument("--audio", action="store_true", help="an Opus audio track beside the picture")
    parser.add_argument("--pattern", default="ball")
    parser.add_argument("--speed", type=int, default=0)
    parser.add_argument("--shared", action="store_true")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--path", default="/cam")
    args = parser.parse_args()

    Gst.init(None)
    width, height = args.size.split("x")
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(args.port)

    factory = GstRtspServer.RTSPMediaFactory()
    if args.codec == "h265":
        encoder = (f"x265enc tune=zerolatency speed-preset=ultrafast key-int-max={args.gop} "
                   f"! h265parse ! rtph265pay name=pay0 pt=96 config-interval=1")
    elif args.bframes:
        # B-frames need the encoder's look-ahead, which zerolatency turns off.
        # Baseline, which the payloader would otherwise settle on, has none.
        encoder = (f"x264enc speed-preset=superfast bframes={args.bframes} b-adapt=false key-int-max={args.gop} "
                   f"! video/x-h264,profile=main ! rtph264pay name=pay0 pt=96 config-interval=1")
    else:
        encoder = (f"x264enc tune=zerolatency speed-preset=ultrafast key-int-max={args.gop} "
                   f"! rtph264pay name=pay0 pt=96 config-interval=1")
    audio = " audiotestsrc is-live=true wave=sine ! opusenc ! rtpopuspay name=pay1 pt=97" if args.audio else ""
    factory.set_launch(
        f"( videotestsrc name=src is-live=true pattern={args.pattern} horizontal-speed={args.speed} "
        f"! video/x-raw,width={width},height={height},framerate={args.fps}/1 ! {encoder}{audio} )")
    factory.set_shared(args.shared)

    if args.user is not None:
        auth = CountingAuth(args.refusals) if args.refusals else GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "viewer")
        if args.digest:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(args.user, args.password, token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        server.set_auth(auth)
        factory.add_role_from_structure(Gst.Structure.from_string(
            "viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])

    sources = []
    factory.connect("media-configure", lambda _factory, media: sources.append(media.get_element().get_by_name("src")))

    def turn_white():
        for source in sources:
            source.set_property("pattern", "white")
        return GLib.SOURCE_CONTINUE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, turn_white)
    server.get_mount_points().add_factory(args.path, factory)
    if server.attach(None) == 0:
        sys.exit("could not listen")
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
