"""Starting and ending the GStreamer RTSP test camera (rtsp_server.py) from tests and benchmarks."""
import os
import signal
import subprocess

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rtsp_server.py")


def start_rtsp_camera(port, *options):
    """The camera on 127.0.0.1:`port` at /cam, once it listens; `options` as rtsp_server.py takes them."""
    camera = subprocess.Popen(["/usr/bin/python3", SERVER, str(port), *options],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if camera.stdout.readline().strip() != "ready":
        camera.kill()
        camera.wait()
        raise RuntimeError("the RTSP camera did not start")
    return camera


def stop_rtsp_camera(camera):
    """Ends the camera, also one that a test has stopped with SIGSTOP."""
    if camera.poll() is None:
        os.kill(camera.pid, signal.SIGCONT)
        camera.kill()
    camera.wait()
