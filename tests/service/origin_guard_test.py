"""The service's door, as browsers and other machines meet it: which Host names it answers, which
askers may reach a camera, the confirmation page that allows a site, the grants and their file, and
--listen-all clients in a network namespace of their own that must be paired."""
import base64
import ctypes
import http.server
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
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from scripted_camera import grey_jpeg  # noqa: E402
from service import PORT, Service, wait_for, wait_until  # noqa: E402

SERVICE_HOST = f"127.0.0.1:{PORT}"
FOREIGN = "https://cams.example"
OWN = f"http://localhost:{PORT}"
WS_KEY = base64.b64encode(b"origin-guard-key").decode()
CLONE_NEWNET = 0x40000000

# The veth pair between this namespace (the desktop) and the other machine's.
DESK_LINK, CLIENT_LINK = "og-desk", "og-client"
DESK_ADDRESS, CLIENT_ADDRESS = "198.51.100.1", "198.51.100.2"


def links():
    with open("/proc/net/dev") as f:
        return {line.split(":")[0].strip() for line in f.read().splitlines()[2:] if line.strip()}


# Interfaces are added only in a namespace that holds nothing but loopback and what this file adds
# (tests/support/in_netns.sh gives each suite one).
PRIVATE_NETNS = links() <= {"lo", DESK_LINK}


class Answer:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1]) if lines[0] else None
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.setdefault(name.strip().lower(), value.strip())

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Answer({self.raw[:300]!r})"


def read_answer(sock, linger=0.5):
    """The head and what followed it: a whole body with a length, else what came within `linger`."""
    raw = b""
    sock.settimeout(10)
    while b"\r\n\r\n" not in raw:
        chunk = sock.recv(65536)
        if not chunk:
            return Answer(raw)
        raw += chunk
    answer = Answer(raw)
    length = answer.headers.get("content-length")
    if answer.status == 101:
        return answer
    deadline = time.monotonic() + (10 if length is not None else linger)
    while (length is None or len(answer.body) < int(length)) and time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        raw += chunk
        answer = Answer(raw)
    return answer


def request_bytes(method, target, headers, host, body=b"", upgrade=False):
    lines = [f"{method} {target} HTTP/1.1"]
    if host is not None:
        lines.append(f"Host: {host}")
    if upgrade:
        lines += ["Upgrade: websocket", "Connection: Upgrade", f"Sec-WebSocket-Key: {WS_KEY}",
                  "Sec-WebSocket-Version: 13"]
    else:
        lines.append("Connection: close")
    lines += [f"{k}: {v}" for k, v in headers.items()]
    if body:
        lines += ["Content-Type: application/x-www-form-urlencoded", f"Content-Length: {len(body)}"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def ask(target, headers=None, method="GET", host=SERVICE_HOST, body=b"", upgrade=False, connect=None, keep=False):
    """One request on a connection of its own; with `keep` the socket comes back too, open."""
    sock = connect() if connect else socket.create_connection(("127.0.0.1", PORT), timeout=10)
    sock.sendall(request_bytes(method, target, headers or {}, host, body, upgrade))
    answer = read_answer(sock)
    if keep:
        return answer, sock
    sock.close()
    return answer


def camera_target(path, url):
    return f"{path}?url={urllib.parse.quote(url, safe='')}"


def form(**fields):
    return urllib.parse.urlencode(fields).encode()


# The headers of the service's own page (fetch, same origin), which the settings need.
OWN_PAGE = {"Origin": OWN, "Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty",
            "Referer": OWN + "/"}


def foreign_image(origin=FOREIGN):
    """A plain <img> on a page of `origin`, as Chromium and Firefox send it to loopback."""
    return {"Referer": origin + "/viewer.html", "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors",
            "Sec-Fetch-Dest": "image"}


def foreign_fetch(origin=FOREIGN):
    return {"Origin": origin, "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty",
            "Referer": origin + "/viewer.html"}


# Who asks for a picture or a status, as the browsers send it (Chromium 156, Firefox ESR 153), and
# whether the service may answer with a camera.
HTTP_ASKERS = [
    ("a foreign page's fetch", foreign_fetch(), False),
    ("a foreign page's <img>", foreign_image(), False),
    ("a foreign page's <img crossorigin>", {"Origin": FOREIGN, "Sec-Fetch-Site": "cross-site",
                                            "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "image"}, False),
    ("a foreign <img> hiding its Referer", {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors",
                                            "Sec-Fetch-Dest": "image"}, False),
    ("another port of 127.0.0.1 (same-site)", {**foreign_image("http://127.0.0.1:8123"), "Sec-Fetch-Site": "same-site"},
     False),
    ("another port of localhost, fetch", {**foreign_fetch("http://localhost:8123"), "Sec-Fetch-Site": "same-site"},
     False),
    ("https on the service's port", foreign_fetch("https://localhost:7788"), False),
    ("a sandboxed frame (Origin null)", {**foreign_fetch(), "Origin": "null"}, False),
    ("a rebound name on the service's port", foreign_image("http://localhost.cams.example:7788"), False),
    ("a browser without Sec-Fetch, foreign Referer", {"Referer": FOREIGN + "/"}, False),
    ("the page's fetch", OWN_PAGE, True),
    ("the page at localhost, <img> at 127.0.0.1", foreign_image(OWN), True),
    ("the page at 127.0.0.1, <img> at [::1]", foreign_image("http://127.0.0.1:7788"), True),
    ("the page at [::1], <img> at localhost", foreign_image("http://[::1]:7788"), True),
    ("same-origin <img> without Referer", {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "no-cors",
                                           "Sec-Fetch-Dest": "image"}, True),
    ("an address typed", {"Sec-Fetch-Site": "none", "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document",
                          "Sec-Fetch-User": "?1"}, True),
    ("curl, ffprobe, a player", {}, True),
]

# Who opens the video socket: Chromium sends only Origin, Firefox its Sec-Fetch-* too.
SOCKET_ASKERS = [
    ("Chromium on a foreign page", {"Origin": FOREIGN}, False),
    ("Firefox on a foreign page", {"Origin": FOREIGN, "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "websocket",
                                   "Sec-Fetch-Dest": "empty"}, False),
    ("another port of 127.0.0.1", {"Origin": "http://127.0.0.1:8123"}, False),
    ("Origin null", {"Origin": "null"}, False),
    ("Chromium on the page", {"Origin": OWN}, True),
    ("Firefox on the page at [::1]", {"Origin": "http://[::1]:7788", "Sec-Fetch-Site": "cross-site",
                                      "Sec-Fetch-Mode": "websocket", "Sec-Fetch-Dest": "empty"}, True),
    ("a program", {}, True),
]


def setns_thread(namespace_fd, work):
    """Runs work() on a thread that has joined the network namespace; sockets it makes stay there."""
    result = {}

    def run():
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.setns(namespace_fd, CLONE_NEWNET) != 0:
            result["error"] = OSError(ctypes.get_errno(), "setns")
            return
        try:
            result["value"] = work()
        except Exception as error:  # handed to the caller's thread
            result["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


class CountingCamera:
    """A snapshot camera that counts the requests it gets; bound in the namespace of `namespace_fd`
    when given."""

    picture = None

    def __init__(self, address="127.0.0.1", namespace_fd=None):
        if CountingCamera.picture is None:
            CountingCamera.picture = grey_jpeg(64, 48)
        self.requests = 0
        camera = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                camera.requests += 1
                if self.path.startswith("/redirect?to="):
                    self.send_response(302)
                    self.send_header("Location", urllib.parse.unquote(self.path[len("/redirect?to="):]))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "image/jpeg")
                self.send_header("Content-Length", str(len(camera.picture)))
                self.end_headers()
                self.wfile.write(camera.picture)

            def log_message(self, *args):
                pass

        def make():
            return http.server.ThreadingHTTPServer((address, 0), Handler)

        self.server = setns_thread(namespace_fd, make) if namespace_fd is not None else make()
        self.server.daemon_threads = True
        host = f"[{address}]" if ":" in address else address
        self.url = f"http://{host}:{self.server.server_address[1]}/picture.jpg"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class DoorCase(unittest.TestCase):
    """A service with the stand-in transcoder and a configuration folder of its own."""

    args = ()

    def setUp(self):
        self.config_home = tempfile.mkdtemp(prefix="pellucam-config-")
        self.addCleanup(shutil.rmtree, self.config_home, True)
        self.service = self.start_service()
        self.camera = CountingCamera()
        self.addCleanup(self.camera.stop)

    def start_service(self):
        service = Service(env={"XDG_CONFIG_HOME": self.config_home}, args=self.args)
        self.addCleanup(self.stop_service, service)
        return service

    def stop_service(self, service):
        """Once per service, whichever comes first: a restart in the test or the cleanup."""
        if not getattr(service, "stopped", False):
            service.stopped = True
            service.stop()

    def token(self):
        answer = ask("/grants", OWN_PAGE)
        self.assertEqual(answer.status, 200, answer)
        return answer.json()["token"]

    def grant(self, origin, decision="allow"):
        answer = ask("/allow", OWN_PAGE, "POST", body=form(origin=origin, decision=decision, token=self.token()))
        self.assertEqual(answer.status, 200, answer)

    def assert_nothing_started(self):
        """No camera asked, no ffmpeg run, for whatever came before."""
        time.sleep(0.3)
        self.assertEqual(self.camera.requests, 0)
        self.assertEqual(self.service.started_transcoders(), [])
        self.assertEqual(self.service.children(), ([], []))


class HostNames(DoorCase):
    def test_only_the_services_names_are_answered_and_others_reach_nothing(self):
        refused = ["x", "cams.example", "cams.example:7788", "127.0.0.1:80", "localhost:7789", "[::1]:8080",
                   "127.0.0.1.nip.io:7788", "localhost.cams.example", "0.0.0.0:7788", "user@localhost:7788",
                   "192.0.2.1:7788", ""]
        targets = [("/stream", camera_target("/stream", self.camera.url), False),
                   ("/video", camera_target("/video", "rtsp://cam/parts"), True),
                   ("/health", "/health", False), ("/", "/", False), ("/access", "/access", False),
                   ("/allow", "/allow?origin=" + urllib.parse.quote(FOREIGN), False)]
        for host in refused + [None]:
            for name, target, upgrade in targets:
                with self.subTest(host=host, route=name):
                    answer = ask(target, OWN_PAGE, host=host, upgrade=upgrade)
                    self.assertEqual(answer.status, 421, answer)
                    self.assertTrue(answer.headers["content-type"].startswith("text/plain"), answer)
                    self.assertTrue(answer.body.strip())
        self.assert_nothing_started()

        for host in ["localhost", "localhost:7788", "LocalHost:7788", "127.0.0.1", "127.0.0.1:7788", "[::1]",
                     "[::1]:7788"]:
            with self.subTest(host=host):
                answer = ask("/health", host=host)
                self.assertEqual((answer.status, answer.body), (200, b"ok"), answer)
        # The same request under a name of the service does reach the camera: the checks above see.
        answer = ask(camera_target("/stream", self.camera.url), OWN_PAGE, host="[::1]:7788")
        self.assertEqual(answer.status, 200, answer)
        wait_for("the camera asked", lambda: self.camera.requests > 0)

    def test_a_request_of_http_1_0_without_host_is_answered(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
            sock.sendall(b"GET /health HTTP/1.0\r\n\r\n")
            answer = read_answer(sock)
        self.assertEqual((answer.status, answer.body), (200, b"ok"), answer)


class WhoAsks(DoorCase):
    def test_camera_routes_answer_only_the_page_programs_and_allowed_sites(self):
        stream = camera_target("/stream", self.camera.url)
        status = camera_target("/status", self.camera.url)
        refusals = set()
        # Every refusal first: nothing may have reached a camera or an ffmpeg by then.
        for name, headers, allowed in HTTP_ASKERS:
            if allowed:
                continue
            for target in (stream, status):
                with self.subTest(asker=name, target=target[:8]):
                    answer = ask(target, headers)
                    self.assertEqual(answer.status, 403, answer)
                    refusals.add(answer.raw)
        for name, headers, allowed in SOCKET_ASKERS:
            if not allowed:
                with self.subTest(asker=name, target="/video"):
                    answer = ask(camera_target("/video", "rtsp://cam/parts"), headers, upgrade=True)
                    self.assertEqual(answer.status, 403, answer)
                    self.assertNotIn("sec-websocket-accept", answer.headers)
                    refusals.add(answer.raw)
        self.assert_nothing_started()
        # One answer for every route and asker: none says more than another.
        self.assertEqual(len(refusals), 1, refusals)

        for name, headers, allowed in HTTP_ASKERS:
            if allowed:
                with self.subTest(asker=name):
                    answer = ask(stream, headers)
                    self.assertEqual(answer.status, 200, answer)
                    self.assertTrue(answer.headers["content-type"].startswith("multipart/x-mixed-replace"), answer)
        self.assertGreater(self.camera.requests, 0)
        for name, headers, allowed in SOCKET_ASKERS:
            if allowed:
                with self.subTest(asker=name, target="/video"):
                    answer = ask(camera_target("/video", "rtsp://cam/parts"), headers, upgrade=True)
                    self.assertEqual(answer.status, 101, answer)

    def test_page_health_and_access_answer_every_origin(self):
        for name, headers, allowed in HTTP_ASKERS:
            with self.subTest(asker=name):
                page = ask("/", headers)
                self.assertEqual(page.status, 200, page)
                self.assertIn(b"<html", page.body)
                health = ask("/health", headers)
                self.assertEqual((health.status, health.body), (200, b"ok"), health)
                self.assertEqual(health.headers.get("access-control-allow-origin"), "*")
                access = ask("/access", headers)
                self.assertEqual(access.status, 200, access)
                self.assertEqual(access.headers.get("access-control-allow-origin"), "*")
                self.assertEqual(access.json()["allowed"], allowed, access)
        # A foreign page learns where its user can allow it, under the service's own name.
        answer = ask("/access", foreign_fetch("https://Cams.Example:443")).json()
        self.assertEqual(answer, {"allowed": False,
                                  "allowURL": f"http://localhost:{PORT}/allow?origin=https%3A%2F%2Fcams.example"})
        self.assert_nothing_started()

    def test_a_refusal_is_the_same_for_a_camera_that_exists_and_one_that_does_not(self):
        cameras = [self.camera.url, "http://127.0.0.1:1/picture.jpg", "http://no-such-camera.invalid/a.jpg",
                   "rtsp://127.0.0.1:1/cam", "rtsp://admin:secret@192.0.2.7/Streaming/Channels/101", "", "not a url"]
        for headers in (foreign_image(), foreign_fetch()):
            answers = {ask(camera_target("/stream", url), headers).raw for url in cameras}
            answers |= {ask(camera_target("/video", url), {"Origin": FOREIGN}, upgrade=True).raw for url in cameras}
            self.assertEqual(len(answers), 1, answers)
            self.assertTrue(next(iter(answers)).startswith(b"HTTP/1.1 403"))
        self.assert_nothing_started()


class Grants(DoorCase):
    def test_the_confirmation_page_names_the_origin_grants_by_its_form_and_cannot_be_framed(self):
        answer = ask("/allow?origin=" + urllib.parse.quote(FOREIGN + "/some/page?x=1"),
                     {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document",
                      "Referer": FOREIGN + "/"})
        self.assertEqual(answer.status, 200, answer)
        self.assertTrue(answer.headers["content-type"].startswith("text/html"))
        self.assertIn("frame-ancestors 'none'", answer.headers["content-security-policy"])
        self.assertEqual(answer.headers["x-frame-options"], "DENY")
        self.assertNotIn("access-control-allow-origin", answer.headers)
        page = answer.body.decode()
        self.assertIn(FOREIGN, page)
        self.assertNotIn("/some/page", page)
        self.assertRegex(page, r'<form method="post" action="/allow">')
        self.assertIn(">허용</button>", page)
        self.assertIn(">거부</button>", page)
        token = re.search(r'name="token" value="([^"]+)"', page).group(1)
        self.assertEqual(token, self.token())
        # Its "허용" as the browsers submit the form: under a "no-referrer" policy the Origin of a
        # POST is serialized as "null" (Fetch), else it names the page.
        policy = answer.headers.get("referrer-policy", "strict-origin-when-cross-origin")
        submitted = {"Origin": "null" if policy == "no-referrer" else OWN, "Sec-Fetch-Site": "same-origin",
                     "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document", "Sec-Fetch-User": "?1"}
        if policy not in ("no-referrer", "origin", "strict-origin"):
            submitted["Referer"] = f"{OWN}/allow?origin={urllib.parse.quote(FOREIGN, safe='')}"
        decision = ask("/allow", submitted, "POST", host=f"localhost:{PORT}",
                       body=form(origin=FOREIGN, token=token, decision="allow"))
        self.assertEqual(decision.status, 200, decision)
        self.assertEqual(ask("/grants", OWN_PAGE).json()["origins"], [FOREIGN])

        # Nothing that is not a web origin is offered, nor can the name break out of the page.
        for asked in ['https://a.example"><script>alert(1)</script>', "javascript:alert(1)", "null", ""]:
            with self.subTest(origin=asked):
                answer = ask("/allow?origin=" + urllib.parse.quote(asked), {"Sec-Fetch-Site": "none",
                             "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"})
                self.assertEqual(answer.status, 400, answer)
                self.assertNotIn(b"<script>", answer.body)
        # Only as a page of its own: a foreign page may neither read it nor frame it.
        for name, headers in [("fetch", foreign_fetch()),
                              ("frame", {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate",
                                         "Sec-Fetch-Dest": "iframe", "Referer": FOREIGN + "/"})]:
            with self.subTest(asker=name):
                answer = ask("/allow?origin=" + urllib.parse.quote(FOREIGN), headers)
                self.assertEqual(answer.status, 403, answer)
                self.assertNotIn(self.token().encode(), answer.body)

    def test_only_the_confirmation_form_grants(self):
        token = self.token()
        good = dict(origin=FOREIGN, decision="allow", token=token)
        attempts = [
            ("no token", OWN_PAGE, "POST", form(origin=FOREIGN, decision="allow")),
            ("a wrong token", OWN_PAGE, "POST", form(**{**good, "token": "0" * len(token)})),
            ("a token one short", OWN_PAGE, "POST", form(**{**good, "token": token[:-1]})),
            ("the right token from the foreign page", foreign_fetch(), "POST", form(**good)),
            ("the right token from another port", {**foreign_fetch("http://127.0.0.1:8123"),
                                                    "Sec-Fetch-Site": "same-site"}, "POST", form(**good)),
        ]
        for name, headers, method, body in attempts:
            with self.subTest(attempt=name):
                answer = ask("/allow", headers, method, body=body)
                self.assertEqual(answer.status, 403, answer)
                self.assertEqual(ask("/access", foreign_fetch()).json()["allowed"], False)
        # The form's fields in a link are the page again, not a grant.
        ask("/allow?" + form(**good).decode(), {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate",
                                                "Sec-Fetch-Dest": "document"})
        self.assertEqual(ask("/access", foreign_fetch()).json()["allowed"], False)
        # The settings are the page's own: a foreign page reads neither the grants nor the token.
        for headers in (foreign_fetch(), foreign_image()):
            answer = ask("/grants", headers)
            self.assertEqual(answer.status, 403, answer)
            self.assertNotIn(token.encode(), answer.raw)
        self.assert_nothing_started()

    def test_a_grant_and_its_revocation_take_effect_at_once(self):
        stream = camera_target("/stream", self.camera.url)
        video = camera_target("/video", "rtsp://cam/parts")
        self.assertEqual(ask(stream, foreign_image()).status, 403)
        self.grant("https://CAMS.example:443")
        self.assertEqual(ask("/grants", OWN_PAGE).json()["origins"], [FOREIGN])
        self.assertEqual(ask("/access", foreign_fetch()).json(), {"allowed": True, "allowURL": None})
        # An allowed site may use the cameras, not the settings.
        self.assertEqual(ask("/grants", foreign_fetch()).status, 403)

        picture, picture_socket = ask(stream, foreign_image(), keep=True)
        self.addCleanup(picture_socket.close)
        self.assertEqual(picture.status, 200, picture)
        socket_answer, video_socket = ask(video, {"Origin": FOREIGN}, upgrade=True, keep=True)
        self.addCleanup(video_socket.close)
        self.assertEqual(socket_answer.status, 101, socket_answer)
        # Another site is no better off for it.
        self.assertEqual(ask(stream, foreign_image("https://other.example")).status, 403)

        answer = ask("/grants/revoke", OWN_PAGE, "POST", body=form(origin=FOREIGN, token=self.token()))
        self.assertEqual(answer.status, 204, answer)
        self.assertEqual(ask("/grants", OWN_PAGE).json()["origins"], [])
        self.assertEqual(ask(stream, foreign_image()).status, 403)
        self.assertEqual(ask(video, {"Origin": FOREIGN}, upgrade=True).status, 403)
        self.assertEqual(ask("/access", foreign_fetch()).json()["allowed"], False)
        # What the site had running ends too.
        for name, sock in (("stream", picture_socket), ("video socket", video_socket)):
            with self.subTest(running=name):
                self.assertTrue(wait_until(lambda: ended(sock), 5), f"the revoked site's {name} goes on")

        # The confirmation page's "거부" revokes as well, and revoking needs the token.
        self.grant(FOREIGN)
        self.assertEqual(ask("/grants/revoke", OWN_PAGE, "POST", body=form(origin=FOREIGN)).status, 403)
        self.assertEqual(ask("/grants/revoke", foreign_fetch(), "POST",
                             body=form(origin=FOREIGN, token=self.token())).status, 403)
        self.assertEqual(ask(stream, foreign_image()).status, 200)
        self.grant(FOREIGN, "deny")
        self.assertEqual(ask(stream, foreign_image()).status, 403)

    def test_grants_are_kept_in_the_configuration_folder_across_a_restart(self):
        self.grant(FOREIGN)
        self.grant("http://192.0.2.10:8080")
        file = os.path.join(self.config_home, "pellucam", "allowed-origins")
        first_inode = os.stat(file).st_ino
        self.grant("http://192.0.2.11")
        # Written whole under a new name and renamed over the old, readable by the user alone.
        self.assertNotEqual(os.stat(file).st_ino, first_inode)
        self.assertEqual(os.stat(file).st_mode & 0o777, 0o600)
        self.assertEqual(os.listdir(os.path.dirname(file)), ["allowed-origins"])
        with open(file) as f:
            kept = [line for line in f.read().splitlines() if line and not line.startswith("#")]
        self.assertEqual(sorted(kept), sorted([FOREIGN, "http://192.0.2.10:8080", "http://192.0.2.11"]))

        self.stop_service(self.service)
        self.service = self.start_service()
        self.assertEqual(ask(camera_target("/stream", self.camera.url), foreign_image()).status, 200)
        answer = ask("/grants/revoke", OWN_PAGE, "POST", body=form(origin=FOREIGN, token=self.token()))
        self.assertEqual(answer.status, 204, answer)
        self.stop_service(self.service)
        self.service = self.start_service()
        self.assertEqual(ask(camera_target("/stream", self.camera.url), foreign_image()).status, 403)
        self.assertEqual(sorted(ask("/grants", OWN_PAGE).json()["origins"]),
                         ["http://192.0.2.10:8080", "http://192.0.2.11"])


def ended(sock):
    """True once the service has closed the connection (what was sent before is read away)."""
    sock.setblocking(False)
    try:
        while True:
            if sock.recv(65536) == b"":
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


@unittest.skipUnless(PRIVATE_NETNS, "needs a network namespace of its own (tests/support/in_netns.sh)")
class OtherMachines(DoorCase):
    """--listen-all, with a second machine: a namespace of its own behind a veth pair."""

    args = ("--listen-all",)

    def setUp(self):
        holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "600"])
        self.addCleanup(lambda: (holder.kill(), holder.wait()))
        namespace = f"/proc/{holder.pid}/ns/net"
        wait_for("the other machine's namespace", lambda: os.readlink(namespace) != os.readlink("/proc/self/ns/net"))
        run = lambda *args: subprocess.run(args, check=True, capture_output=True, timeout=10)  # noqa: E731
        inside = ["nsenter", f"--net={namespace}"]
        run("ip", "link", "add", DESK_LINK, "type", "veth", "peer", "name", CLIENT_LINK, "netns", str(holder.pid))
        self.addCleanup(lambda: subprocess.run(["ip", "link", "del", DESK_LINK], capture_output=True))
        run("ip", "addr", "add", f"{DESK_ADDRESS}/24", "dev", DESK_LINK)
        run("ip", "link", "set", DESK_LINK, "up")
        run(*inside, "ip", "addr", "add", f"{CLIENT_ADDRESS}/24", "dev", CLIENT_LINK)
        run(*inside, "ip", "link", "set", CLIENT_LINK, "up")
        run(*inside, "ip", "link", "set", "lo", "up")
        self.namespace_fd = os.open(namespace, os.O_RDONLY)
        self.addCleanup(os.close, self.namespace_fd)
        super().setUp()
        # A camera on the network, beside the other machine.
        self.lan_camera = CountingCamera(CLIENT_ADDRESS, self.namespace_fd)
        self.addCleanup(self.lan_camera.stop)

    def from_other_machine(self, target, headers=None, cookie=None, upgrade=False, keep=False, method="GET",
                           body=b""):
        headers = dict(headers or {})
        if cookie:
            headers["Cookie"] = cookie
        connect = lambda: setns_thread(  # noqa: E731
            self.namespace_fd, lambda: socket.create_connection((DESK_ADDRESS, PORT), timeout=10))
        return ask(target, headers, method, host=f"{DESK_ADDRESS}:{PORT}", body=body, upgrade=upgrade,
                   connect=connect, keep=keep)

    def pair(self):
        answer = ask("/pairing/renew", OWN_PAGE, "POST", body=form(token=self.token()))
        self.assertEqual(answer.status, 200, answer)
        urls = answer.json()["urls"]
        mine = [url for url in urls if url.startswith(f"http://{DESK_ADDRESS}:{PORT}/pair?secret=")]
        self.assertEqual(len(mine), 1, urls)
        return mine[0]

    def open_pairing(self, url):
        parts = urllib.parse.urlsplit(url)
        answer = self.from_other_machine(f"{parts.path}?{parts.query}", {"Sec-Fetch-Site": "none",
                                         "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"})
        self.assertEqual(answer.status, 200, answer)
        cookie = answer.headers["set-cookie"]
        attributes = {a.strip().lower() for a in cookie.split(";")[1:]}
        self.assertLessEqual({"httponly", "samesite=strict"}, attributes, cookie)
        return cookie.split(";")[0]

    def other_machine_targets(self):
        """Everything another machine could ask for, each as (name, target, upgrade)."""
        return [("/", "/", False), ("/health", "/health", False),
                ("/stream", camera_target("/stream", self.lan_camera.url), False),
                ("/video", camera_target("/video", f"rtsp://{CLIENT_ADDRESS}:8554/cam"), True),
                ("/access", "/access", False), ("/grants", "/grants", False)]

    def test_names_of_this_machine_are_answered_under_listen_all(self):
        for host in [f"{DESK_ADDRESS}:{PORT}", DESK_ADDRESS, socket.gethostname(), f"{socket.gethostname()}:{PORT}",
                     "localhost:7788"]:
            with self.subTest(host=host):
                self.assertEqual(ask("/health", host=host).status, 200)
        for host in ["cams.example:7788", f"{CLIENT_ADDRESS}:{PORT}", f"{DESK_ADDRESS}:80"]:
            with self.subTest(host=host):
                self.assertEqual(ask("/health", host=host).status, 421)
        # The page opened at this machine's own address is the service's page too, on this machine.
        stream = camera_target("/stream", self.camera.url)
        desk_page = f"http://{DESK_ADDRESS}:{PORT}"
        self.assertEqual(ask(stream, foreign_image(desk_page), host=f"{DESK_ADDRESS}:{PORT}").status, 200)
        self.assertEqual(ask(camera_target("/video", "rtsp://cam/parts"), {"Origin": desk_page}, upgrade=True).status,
                         101)
        self.assertEqual(ask(stream, foreign_image(f"http://{CLIENT_ADDRESS}:{PORT}")).status, 403)

    def test_an_unpaired_machine_gets_nothing_and_a_paired_one_no_camera_of_this_machine(self):
        stale = "pellucam_pairing=" + "A" * 43
        for cookie in (None, stale):
            for name, target, upgrade in self.other_machine_targets():
                with self.subTest(cookie=cookie, route=name):
                    answer = self.from_other_machine(target, OWN_PAGE if name != "/" else {}, cookie, upgrade)
                    self.assertEqual(answer.status, 403, answer)
        self.assertEqual(self.lan_camera.requests, 0)
        self.assert_nothing_started()

        pairing = self.pair()
        # An address of a pairing that was not made, or a guessed secret.
        self.assertEqual(self.from_other_machine("/pair?secret=guess").status, 403)
        cookie = self.open_pairing(pairing)
        page = self.from_other_machine("/", {"Sec-Fetch-Site": "none"}, cookie)
        self.assertEqual(page.status, 200, page)
        stream = self.from_other_machine(camera_target("/stream", self.lan_camera.url), OWN_PAGE, cookie)
        self.assertEqual(stream.status, 200, stream)
        wait_for("the camera on the network asked", lambda: self.lan_camera.requests > 0)

        # This machine's own cameras (loopback-only servers, its own addresses) stay its own.
        desk_port = urllib.parse.urlsplit(self.camera.url).port
        own = [self.camera.url, f"http://localhost:{desk_port}/picture.jpg", f"http://[::1]:{desk_port}/a.jpg",
               f"http://{DESK_ADDRESS}:{desk_port}/picture.jpg", f"http://127.0.0.2:{desk_port}/a.jpg"]
        for url in own:
            with self.subTest(camera=url):
                answer = self.from_other_machine(camera_target("/stream", url), OWN_PAGE, cookie)
                self.assertEqual(answer.status, 403, answer)
        for url in ("rtsp://127.0.0.1:8554/cam", f"rtsp://{DESK_ADDRESS}/cam", "rtsp://localhost/cam"):
            with self.subTest(camera=url):
                answer = self.from_other_machine(camera_target("/video", url), OWN_PAGE, cookie, upgrade=True)
                self.assertEqual(answer.status, 403, answer)
        # Nor by way of a camera on the network that sends it on to them.
        sent_on = self.lan_camera.url.replace("/picture.jpg", "/redirect?to=" + urllib.parse.quote(self.camera.url))
        asked = self.lan_camera.requests
        answer = self.from_other_machine(camera_target("/stream", sent_on), OWN_PAGE, cookie)
        wait_for("the camera on the network asked", lambda: self.lan_camera.requests > asked)
        time.sleep(1)
        self.assertEqual(self.camera.requests, 0, f"a redirect led to this machine's loopback: {answer.raw[:120]!r}")
        # Nor are the settings: a paired phone cannot allow sites or pair others.
        self.assertEqual(self.from_other_machine("/grants", OWN_PAGE, cookie).status, 403)
        self.assertEqual(self.camera.requests, 0)

        # A new pairing address ends the old pairing, running streams included.
        running, sock = self.from_other_machine(camera_target("/stream", self.lan_camera.url), OWN_PAGE, cookie,
                                                keep=True)
        self.addCleanup(sock.close)
        self.assertEqual(running.status, 200, running)
        self.pair()
        self.assertTrue(wait_until(lambda: ended(sock), 5), "the old pairing's stream goes on")
        self.assertEqual(self.from_other_machine("/", {}, cookie).status, 403)
        with open(os.path.join(self.config_home, "pellucam", "pairing"), "rb") as f:
            kept = f.read()
        self.assertNotIn(urllib.parse.urlsplit(pairing).query.split("=", 1)[1].encode(), kept)


if __name__ == "__main__":
    unittest.main()
