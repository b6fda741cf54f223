#!/usr/bin/python3
"""The finder's camera for the browser tests: the two TEST-NET subnets of tests/discovery, with one
ONVIF camera on both, beside GStreamer RTSP main and sub streams. Prints "ready" once they all
listen and takes everything down again when its input closes (or on SIGTERM).

usage: discovery_network.py USER PASSWORD"""
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "discovery"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from rtsp_camera import SERVER as RTSP_SERVER  # noqa: E402
from test_network import TestNetwork  # noqa: E402

CAMERA = os.path.join(HERE, "..", "discovery", "onvif_camera.py")
ADDRESSES = ("192.0.2.10", "198.51.100.10")
# The camera describes its main stream as 1920x1080; a smaller picture behind it spares the CPU.
STREAMS = [(8554, "/main", "960x540"), (8555, "/sub", "640x360")]


def main():
    user, password = sys.argv[1:3]
    network = TestNetwork()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        camera = network.add_host("cam-a", *ADDRESSES)
        camera.start(sys.executable, CAMERA, *(a for address in ADDRESSES for a in ("--address", address)),
                     "--uuid", "urn:uuid:0a0a0a0a-0000-4000-8000-00000000000a", "--name", "Front Door",
                     "--model", "TC-100", "--user", user, "--password", password)
        for port, path, size in STREAMS:
            camera.start(sys.executable, RTSP_SERVER, str(port), "--address", "0.0.0.0", "--path", path,
                         "--size", size, "--user", user, "--password", password)
        print("ready", flush=True)
        sys.stdin.read()
    finally:
        network.close()


if __name__ == "__main__":
    main()
