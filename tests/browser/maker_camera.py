#!/usr/bin/python3
"""A camera that serves several streams on one port, the way a maker's camera serves its main and
sub streams: GStreamer's RTSP server on 127.0.0.1 with an H.264 test picture at each path, behind
a Basic login. Prints "ready" once it listens.

usage: maker_camera.py PORT USER PASSWORD PATH=WxH [PATH=WxH ...]"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    port, user, password, *mounts = sys.argv[1:]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", "viewer")
    auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
    auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
    server.set_auth(auth)
    for mount in mounts:
        path, size = mount.rsplit("=", 1)
        width, height = size.split("x")
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(
            f"( videotestsrc is-live=true pattern=ball ! video/x-raw,width={width},height={height},framerate=25/1 "
            f"! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 "
            f"! rtph264pay name=pay0 pt=96 config-interval=1 )")
        factory.add_role_from_structure(Gst.Structure.from_string(
            "viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
        server.get_mount_points().add_factory(path, factory)
    if server.attach(None) == 0:
        sys.exit("could not listen")
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
