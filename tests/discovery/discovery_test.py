"""Finding cameras: the service's discovery handlers against ONVIF test cameras (onvif_camera.py)
beside real GStreamer RTSP cameras, on two TEST-NET subnets bridged inside this test's network
namespace, with the service on both. The test camera itself is first checked against a real ONVIF
client, the `onvif` package from npm."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from rtsp_camera import SERVER as RTSP_SERVER  # noqa: E402
from service import PORT, health_exchange, program_path, wait_for  # noqa: E402
from test_network import TestNetwork  # noqa: E402

CAMERA = os.path.join(HERE, "onvif_camera.py")
CHECK = os.path.join(HERE, "onvif_check.js")
# The cameras run on the Python that runs the tests: the system's, which has GStreamer's bindings.
PYTHON = sys.executable
USER = "admin"
# Blanks, "@", ":" and "/" in a password must survive the trip into a stream URL.
PASSWORD = "pa ss@w:rd/1"

CAM_A = "urn:uuid:0a0a0a0a-0000-4000-8000-00000000000a"  # on both subnets
CAM_B = "urn:uuid:0b0b0b0b-0000-4000-8000-00000000000b"  # answers with 0.0.0.0 everywhere
CAM_B_TEXT = "urn:uuid:0b0b0b0b-0000-4000-8000-0000000000bb"  # takes only the plain-text token
CAM_B_HTTP = "urn:uuid:0b0b0b0b-0000-4000-8000-0000000000bc"  # wants HTTP Digest, not WS-Security
CAM_B_OLD = "urn:uuid:0b0b0b0b-0000-4000-8000-0000000000bd"  # no GetServices: Media1 through GetCapabilities
A1, A2, B, C = "192.0.2.10", "198.51.100.10", "198.51.100.20", "192.0.2.30"
STRAY_ADDRESS = "203.0.113.5"
CAM_STRAY = CAM_B + "-stray"


def post(path, timeout=20, **form):
    request = urllib.request.Request(f"http://127.0.0.1:{PORT}{path}", data=urllib.parse.urlencode(form).encode(),
                                     method="POST")
    request.add_header("Content-Type", "application/x-www-form-urlencoded")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")


def rtsp_camera(host, port, path, size, codec="h264", digest=False, refusals=None):
    options = ["--address", "0.0.0.0", "--path", path, "--size", size, "--codec", codec,
               "--user", USER, "--password", PASSWORD]
    options += ["--digest"] if digest else []
    options += ["--refusals", refusals] if refusals else []
    host.start(PYTHON, RTSP_SERVER, str(port), *options)


def for_ffmpeg(url):
    """An RTSP camera URL as the service hands it to ffmpeg: the password, raw in camera URLs, is
    percent-encoded (the user part runs to the last "@")."""
    scheme, rest = url.split("://", 1)
    if scheme != "rtsp" or "@" not in rest:
        return url
    user_part, host = rest.rsplit("@", 1)
    user, _, password = user_part.partition(":")
    return f"{scheme}://{user}:{urllib.parse.quote(password, safe='')}@{host}"


def first_part_through_service(url):
    """The head of the service's first MJPEG part for camera `url`, or None."""
    target = f"/stream?url={urllib.parse.quote(url, safe='')}&w=320"
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as sock:
        sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode())
        answer = b""
        while b"\xff\xd8" not in answer and len(answer) < 1 << 20:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0] if b"\xff\xd8" in answer else None


def picture_of(url):
    """(codec, width, height) of camera `url` as the real ffprobe plays it."""
    url = for_ffmpeg(url)
    result = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                             "-show_entries", "stream=codec_name,width,height", "-of", "json", url],
                            capture_output=True, text=True, timeout=30)
    stream = json.loads(result.stdout or "{}").get("streams", [{}])[0]
    return stream.get("codec_name"), stream.get("width"), stream.get("height")


class DiscoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.network = TestNetwork()
        cls.logs = tempfile.mkdtemp(prefix="discovery-test-")
        try:
            cls.cam_a = cls.network.add_host("cam-a", A1, A2)
            cls.cam_a_log = os.path.join(cls.logs, "cam-a.log")
            cls.cam_a.start(PYTHON, CAMERA, "--address", A1, "--address", A2, "--uuid", CAM_A, "--name", "Front Door",
                            "--model", "TC-100", "--user", USER, "--password", PASSWORD, "--log", cls.cam_a_log)
            rtsp_camera(cls.cam_a, 8554, "/main", "1920x1080")
            rtsp_camera(cls.cam_a, 8555, "/sub", "640x360")
            rtsp_camera(cls.cam_a, 8556, "/hevc", "1280x720", codec="h265")

            cls.cam_b = cls.network.add_host("cam-b", B)
            # An address of no subnet of ours beside it, which also answers probes.
            cls.cam_b.add_address(STRAY_ADDRESS + "/32")
            common = ["--address", B, "--user", USER, "--password", PASSWORD, "--zero-xaddr", "--zero-stream-host"]
            cls.cam_b.start(PYTHON, CAMERA, *common, "--uuid", CAM_B, "--name", "Yard", "--stray-from", STRAY_ADDRESS)
            cls.cam_b.start(PYTHON, CAMERA, *common, "--uuid", CAM_B_TEXT, "--http-port", "8080", "--text-only")
            cls.cam_b.start(PYTHON, CAMERA, *common, "--uuid", CAM_B_HTTP, "--http-port", "8081", "--http-digest")
            cls.cam_b.start(PYTHON, CAMERA, *common, "--uuid", CAM_B_OLD, "--http-port", "8082", "--no-services")

            # No ONVIF: RTSP at two of the makers' usual paths, one with a Digest login, one with Basic.
            cls.cam_c = cls.network.add_host("cam-c", C)
            cls.cam_c_refusals = os.path.join(cls.logs, "cam-c-refusals")
            rtsp_camera(cls.cam_c, 554, "/stream1", "1280x720", digest=True, refusals=cls.cam_c_refusals)
            rtsp_camera(cls.cam_c, 8554, "/live", "640x360")

            cls.service_log = os.path.join(cls.logs, "service.log")
            env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(cls.logs, "config"))
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            with open(cls.service_log, "wb") as log:
                cls.service = subprocess.Popen([program_path()], stdout=log, stderr=log, env=env)
            wait_for("the service to answer", lambda: health_exchange(timeout=1)[1], timeout=15)
        except BaseException:
            cls.network.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.service.kill()
        cls.service.wait(timeout=10)
        cls.network.close()
        shutil.rmtree(cls.logs, ignore_errors=True)

    def discover(self):
        status, answer = post("/discover")
        self.assertEqual(status, 200)
        return {device["id"]: device for device in answer["devices"]}

    def test_onvif_client_from_npm_reads_the_test_camera(self):
        found = {}
        for bridge in ("br-a", "br-b"):
            result = subprocess.run(["node", CHECK, "discover", bridge], capture_output=True, text=True, timeout=30)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            for match in json.loads(result.stdout)["found"]:
                found.setdefault(match["urn"], set()).add(bridge)
        self.assertEqual(found[CAM_A], {"br-a", "br-b"})
        self.assertEqual(found[CAM_B], {"br-b"})
        # The answer from outside our subnets does arrive here: only the service's check keeps it out.
        self.assertEqual(found[CAM_STRAY], {"br-b"})

        result = subprocess.run(["node", CHECK, "camera", A1, "80", USER, PASSWORD], capture_output=True, text=True,
                                timeout=30)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        camera = json.loads(result.stdout)
        profiles = {p["token"]: p for p in camera["profiles"]}
        self.assertEqual(profiles["main"]["uri"], f"rtsp://{A1}:8554/main")
        self.assertEqual(profiles["sub"]["uri"], f"rtsp://{A1}:8555/sub")
        # It reads Media2, where the H.265 profile is.
        self.assertTrue(camera["media2"])
        self.assertEqual((profiles["hevc"]["encoding"], profiles["hevc"]["uri"]), ("H265", f"rtsp://{A1}:8556/hevc"))
        self.assertEqual((profiles["main"]["width"], profiles["main"]["height"]), (1920, 1080))

    def test_finds_each_camera_once_on_both_subnets(self):
        health = []

        def ask_health():
            time.sleep(0.5)
            health.append(health_exchange(timeout=5))

        asker = threading.Thread(target=ask_health)
        asker.start()
        devices = self.discover()
        asker.join()
        # Not the answer from outside the subnets probed (CAM_STRAY).
        self.assertEqual(set(devices), {CAM_A, CAM_B, CAM_B_TEXT, CAM_B_HTTP, CAM_B_OLD})
        a = devices[CAM_A]
        self.assertEqual((a["name"], a["model"]), ("Front Door", "TC-100"))
        self.assertIn(a["address"], (A1, A2))
        self.assertEqual(set(a["xaddrs"]), {f"http://{A1}:80/onvif/device_service",
                                            f"http://{A2}:80/onvif/device_service"})
        # 0.0.0.0 in the answer: the address the answer came from, its port kept.
        self.assertEqual(devices[CAM_B]["xaddrs"], [f"http://{B}:80/onvif/device_service"])
        self.assertEqual(devices[CAM_B_TEXT]["xaddrs"], [f"http://{B}:8080/onvif/device_service"])
        # The search runs off the io thread: /health answered while it went on.
        seconds, answered = health[0]
        self.assertTrue(answered)
        self.assertLess(seconds, 1.0)
        # A second search finds the same, nothing doubled.
        self.assertEqual(set(self.discover()), set(devices))

    def test_reads_the_streams_with_the_cameras_clock_and_login(self):
        self.discover()
        status, answer = post("/discover/streams", id=CAM_A, user=USER, password=PASSWORD)
        self.assertEqual(status, 200, answer)
        streams = {s["name"]: s for s in answer["streams"]}
        # A camera URL holds its password raw, as a user types it: the service encodes it for ffmpeg.
        credentials = f"{urllib.parse.quote(USER, safe='')}:{PASSWORD}"
        snapshot_credentials = f"{urllib.parse.quote(USER, safe='')}:{urllib.parse.quote(PASSWORD, safe='')}"
        expected = {  # name: kind, codec, width, height, fps, port and path
            "MainStream": ("main", "h264", 1920, 1080, 25, "8554/main"),
            "SubStream": ("sub", "h264", 640, 360, 15, "8555/sub"),
            "HevcStream": ("sub", "h265", 1280, 720, 25, "8556/hevc"),  # Media2 only
        }
        self.assertEqual(set(streams), set(expected))
        for name, (kind, codec, width, height, fps, where) in expected.items():
            s = streams[name]
            self.assertEqual((s["kind"], s["codec"], s["width"], s["height"], s["fps"]),
                             (kind, codec, width, height, fps), name)
            self.assertRegex(s["url"], rf"^rtsp://{re.escape(credentials)}@({A1}|{A2}):{where}$")
            self.assertTrue(s["snapshot"].startswith(f"http://{snapshot_credentials}@"), s["snapshot"])
        # The URLs lead to the cameras they describe.
        self.assertEqual(picture_of(streams["MainStream"]["url"]), ("h264", 1920, 1080))
        self.assertEqual(picture_of(streams["HevcStream"]["url"]), ("hevc", 1280, 720))
        # And through the service itself, as the page will ask for it.
        self.assertEqual(first_part_through_service(streams["MainStream"]["url"]), b"HTTP/1.1 200 OK")
        # Signed with the digest token dated by the camera's clock, two hours off ours.
        with open(self.cam_a_log) as f:
            log = f.read()
        self.assertIn("GetProfiles digest accepted", log)
        self.assertNotIn("stale-created", log)

    def test_login_forms_and_refusals(self):
        cases = [  # xaddr, how the camera takes a login, the codecs of its streams
            (f"http://{A1}:80/onvif/device_service", "WS-Security digest", ["h264", "h264", "h265"]),
            (f"http://{B}:8080/onvif/device_service", "WS-Security plain text", ["h264", "h264", "h265"]),
            (f"http://{B}:8081/onvif/device_service", "HTTP Digest", ["h264", "h264", "h265"]),
            (f"http://{B}:8082/onvif/device_service", "Media1 only, no GetServices", ["h264", "h264"]),
        ]
        for xaddr, form, codecs in cases:
            with self.subTest(form=form):
                status, answer = post("/discover/streams", xaddr=xaddr, user=USER, password=PASSWORD)
                self.assertEqual(status, 200)
                self.assertEqual(sorted(s["codec"] for s in answer.get("streams", [])), codecs, answer)
                status, answer = post("/discover/streams", xaddr=xaddr, user=USER, password="wrong")
                self.assertEqual((status, answer), (200, {"error": "login-refused"}))
                status, answer = post("/discover/streams", xaddr=xaddr, user="", password="")
                self.assertEqual((status, answer), (200, {"error": "login-refused"}))

    def test_stream_hosts_of_0000_get_the_cameras_address(self):
        self.discover()
        status, answer = post("/discover/streams", id=CAM_B, user=USER, password=PASSWORD)
        self.assertEqual(status, 200, answer)
        self.assertTrue(answer["streams"])
        for s in answer["streams"]:
            self.assertIn(f"@{B}:", s["url"])
            self.assertIn(f"@{B}:80/snapshot/", s["snapshot"])

    def test_camera_without_onvif_through_the_rtsp_path_table(self):
        status, answer = post("/discover/probe", address=C, user=USER, password=PASSWORD, timeout=30)
        self.assertEqual(status, 200, answer)
        credentials = f"{urllib.parse.quote(USER, safe='')}:{PASSWORD}"
        self.assertEqual(answer["streams"], [
            {"url": f"rtsp://{credentials}@{C}:554/stream1", "kind": "main", "codec": "h264",
             "width": 1280, "height": 720, "fps": 25, "snapshot": "", "name": ""},
            {"url": f"rtsp://{credentials}@{C}:8554/live", "kind": "sub", "codec": "h264",
             "width": 640, "height": 360, "fps": 25, "snapshot": "", "name": ""}])
        self.assertEqual(picture_of(answer["streams"][0]["url"]), ("h264", 1280, 720))
        refused_before = self.refusals_at_c()
        status, answer = post("/discover/probe", address=C, user=USER, password="wrong", timeout=30)
        self.assertEqual((status, answer), (200, {"error": "login-refused"}))
        # A wrong password is tried on one path, not on the whole table: cameras lock accounts after
        # a few refusals. (Each try is two refusals: the challenge, then the wrong answer.)
        self.assertLessEqual(self.refusals_at_c() - refused_before, 2)

    def refusals_at_c(self):
        try:
            with open(self.cam_c_refusals) as f:
                return len(f.readlines())
        except FileNotFoundError:
            return 0

    def test_probe_of_an_onvif_camera_asks_onvif(self):
        status, answer = post("/discover/probe", address=A1, user=USER, password=PASSWORD, timeout=30)
        self.assertEqual(status, 200, answer)
        self.assertEqual({s["codec"] for s in answer["streams"]}, {"h264", "h265"})

    def test_requests_it_refuses(self):
        cases = [  # path, form, status, error
            ("/discover/probe", {"address": "rtsp://192.0.2.30/stream1"}, 400, "address"),
            ("/discover/probe", {"address": "admin@192.0.2.30"}, 400, "address"),
            ("/discover/streams", {"id": "urn:uuid:nobody"}, 404, "unknown-device"),
            ("/discover/streams", {"xaddr": "file:///etc/passwd"}, 400, "unknown-device"),
            ("/discover/streams", {"xaddr": f"http://u:p@{A1}/onvif/device_service"}, 400, "unknown-device"),
            ("/discover/streams", {"xaddr": f"http://127.0.0.1:{PORT}/discover"}, 200, "no-answer"),
        ]
        for path, form, status, error in cases:
            with self.subTest(path=path, form=form):
                self.assertEqual(post(path, **form), (status, {"error": error}))
        request = urllib.request.Request(f"http://127.0.0.1:{PORT}/discover")
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=5)
        self.assertEqual(refused.exception.code, 405)
        # Only the service's own page starts a search: another site's page cannot make it probe.
        for origin in ["https://evil.example", "http://127.0.0.1:8123"]:
            with self.subTest(origin=origin):
                request = urllib.request.Request(f"http://127.0.0.1:{PORT}/discover", data=b"",
                                                 headers={"Origin": origin, "Sec-Fetch-Site": "cross-site"})
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    urllib.request.urlopen(request, timeout=5)
                self.assertEqual(refused.exception.code, 403)

    def test_log_names_refusals_without_the_password(self):
        post("/discover/streams", xaddr=f"http://{A1}:80/onvif/device_service", user=USER, password=PASSWORD + "x")
        post("/discover/probe", address=C, user=USER, password=PASSWORD + "x", timeout=30)
        log = wait_for("the refusals in the log", lambda: open(self.service_log).read().count("login-refused") >= 2
                       and open(self.service_log).read())
        for secret in (PASSWORD, urllib.parse.quote(PASSWORD, safe=""), urllib.parse.quote_plus(PASSWORD)):
            self.assertNotIn(secret, log)

if __name__ == "__main__":
    unittest.main()
