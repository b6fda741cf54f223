"""What a camera URL cannot make the program do, end to end with the real program and ffmpeg:
fetch the service itself, feed ffmpeg a picture too large or cut short, or try a refused password
again and again."""
import ctypes
import hashlib
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from apache_camera import DIGEST_PATH, PASSWORD, REALM, USER, ApacheCamera  # noqa: E402
from rtsp_camera import start_rtsp_camera, stop_rtsp_camera  # noqa: E402
from scripted_camera import RFC2069_PASSWORD, RFC2069_USER, ScriptedCamera  # noqa: E402
from service import LINGER, PORT, Service, wait_until  # noqa: E402
from snapshot_stream_test import Viewer, jpeg_size  # noqa: E402

REFUSED = "camera refused the credentials (401)"
# Refused passwords of one camera account before it is held whatever the password.
ACCOUNT_REFUSALS = 3
LOCKED = f"refused {ACCOUNT_REFUSALS} passwords"
# Names of one RTSP camera on this machine, known only to the service's name look-up.
CAMERA_NAMES = [f"cam{index}.hold.test" for index in range(12)]
CLONE_NEWNS = 0x00020000


def name_loopback(workdir, names):
    """Gives `names` the address 127.0.0.1 in /etc/hosts, in a mount namespace of this process's
    own, which the service started afterwards shares: the machine's own file stays as it is."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    hosts = os.path.join(workdir, "hosts")
    with open("/etc/hosts") as f:
        kept = f.read()
    with open(hosts, "w") as f:
        f.write(kept + "".join(f"127.0.0.1 {name}\n" for name in names))
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)


class PageTile:
    """A viewer page's tile, as the page drives it: asks for the stream, and once it fails or ends,
    asks again after `retry_s`. Records when each picture came and the status of each answer."""

    def __init__(self, url, retry_s):
        self.url = url
        self.retry_s = retry_s
        self.pictures = []
        self.statuses = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)

    def _watch_once(self):
        viewer = Viewer(self.url)
        try:
            while not self.stop.is_set():
                before, started = len(viewer.parts), time.monotonic()
                try:
                    viewer.read_for(0.5)
                except OSError:
                    break
                if len(viewer.parts) > before:
                    self.pictures.append(time.monotonic())
                if status_of(viewer) not in (None, 200):
                    break
                # read_for returns early only when the service closed the stream.
                if len(viewer.parts) == before and time.monotonic() - started < 0.4:
                    break
        finally:
            self.statuses.append(status_of(viewer))
            viewer.close()

    def _run(self):
        while not self.stop.is_set():
            try:
                self._watch_once()
            except OSError:
                pass
            self.stop.wait(self.retry_s)

    def longest_gap(self, start, end):
        times = [start] + [t for t in self.pictures if start <= t <= end] + [end]
        return max(b - a for a, b in zip(times, times[1:]))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(15)


def status_of(viewer):
    return int(viewer.headers.split(b" ", 2)[1]) if viewer.headers else None


def view(url, seconds, until_parts=None, more_query=""):
    """One viewer until its answer ends, `seconds` pass or `until_parts` arrived: (viewer, elapsed)."""
    viewer = Viewer(url, more_query)
    started = time.monotonic()
    deadline = started + seconds
    try:
        # An error answer leaves the connection open for the next request: it ends at its head.
        while time.monotonic() < deadline and status_of(viewer) in (None, 200):
            viewer.read_for(min(0.1, deadline - time.monotonic()), until_parts)
            if until_parts is not None and len(viewer.parts) >= until_parts:
                break
    finally:
        viewer.close()
    return viewer, time.monotonic() - started


class Sampler:
    """Samples the program's ffmpeg children every 20 ms: most running at once, highest peak memory."""

    def __init__(self, service):
        self.service = service
        self.most = 0
        self.peak_kb = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run)

    def _run(self):
        while not self.done.wait(0.02):
            live, _ = self.service.children()
            self.most = max(self.most, len(live))
            for pid in live:
                try:
                    with open(f"/proc/{pid}/status") as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                self.peak_kb = max(self.peak_kb, int(line.split()[1]))
                except OSError:
                    pass

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


class CameraGuards(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="pellucam-guards-")
        # Before any thread starts: the namespace is the calling thread's.
        name_loopback(cls.workdir, CAMERA_NAMES)
        cls.apache = ApacheCamera(cls.workdir)
        cls.apache.start()
        cls.scripted = ScriptedCamera()
        try:
            cls.service = Service(transcoder=None)  # the real ffmpeg, from the search path
        except Exception:
            cls.scripted.stop()
            cls.apache.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.scripted.stop()
        cls.apache.stop()

    def tearDown(self):
        self.assertTrue(wait_until(self.service.no_children, LINGER + 5), "ffmpeg left behind")

    def log_since(self, mark):
        return self.service.stderr()[mark:]

    def test_a_camera_that_is_the_service_is_never_fetched(self):
        spellings = ["127.0.0.1", "127.0.0.2", "[::1]", "localhost", "2130706433", "0x7f.1", "0.0.0.0",
                     "[::ffff:127.0.0.1]", "%31%32%37.0.0.1"]
        open_camera = self.scripted.url("/picture/640x360.jpg")
        cases = {}
        for host in spellings:
            url = open_camera
            for _ in range(4):
                url = f"http://{host}:{PORT}/stream?url=" + urllib.parse.quote(url, safe="")
            cases[host] = url
        # A camera that sends the fetch on to the service.
        cases["302 from a camera"] = self.scripted.url("/redirect?to=" + urllib.parse.quote(cases["127.0.0.1"]))
        for name, url in cases.items():
            with self.subTest(camera=name):
                mark = len(self.service.stderr())
                with Sampler(self.service) as sampler:
                    viewer, elapsed = view(url, 8)
                log = self.log_since(mark)
                print(f"\n{name}: {status_of(viewer)} after {elapsed:.2f} s, "
                      f"at most {sampler.most} ffmpeg", file=sys.stderr)
                self.assertEqual(status_of(viewer), 502)
                self.assertEqual(viewer.parts, [])
                self.assertLessEqual(sampler.most, 1)
                self.assertEqual(log.count("Streaming started"), 1, log)
                self.assertIn("camera address is this service (port 7788)", log)
                self.assertTrue(wait_until(self.service.no_children, LINGER + 5), "ffmpeg left behind")

    def test_pictures_over_40_megapixels_never_reach_ffmpeg_while_8k_plays(self):
        # Made before the streams, so that making them does not count against the stream's limits.
        self.scripted.picture("8200x8200")
        self.scripted.picture("7680x4320")
        mark = len(self.service.stderr())
        with Sampler(self.service) as oversized:
            viewer, elapsed = view(self.scripted.url("/picture/8200x8200.jpg"), 15)
        print(f"\n8200x8200: {status_of(viewer)} after {elapsed:.1f} s, "
              f"ffmpeg peak {oversized.peak_kb // 1024} MB", file=sys.stderr)
        self.assertEqual(status_of(viewer), 502)
        self.assertIn("picture of 8200x8200 is over 40 megapixels", self.log_since(mark))
        # The picture is never decoded: ffmpeg stays at its idle size (it took 265 MB for 8000x8000).
        self.assertLess(oversized.peak_kb, 100 * 1024)

        with Sampler(self.service) as eight_k:
            viewer, elapsed = view(self.scripted.url("/picture/7680x4320.jpg"), 40, 1)
        print(f"7680x4320: {len(viewer.parts)} part(s) after {elapsed:.1f} s, "
              f"ffmpeg peak {eight_k.peak_kb // 1024} MB", file=sys.stderr)
        self.assertTrue(viewer.parts, "8K gave no picture")
        self.assertEqual(jpeg_size(viewer.parts[0]), (1280, 720))

    def test_answers_cut_short_never_reach_the_viewer(self):
        mark = len(self.service.stderr())
        viewer, _ = view(self.scripted.url("/cutting/640x360.jpg"), 30, 60)
        log = self.log_since(mark)
        modes = {mode for path, mode in self.scripted.requests if path.startswith("/cutting/")}
        self.assertEqual(modes, {"whole", "short", "reset", "no end marker", "stall"})
        self.assertGreaterEqual(len(viewer.parts), 10, log[-2000:])
        self.assertNotIn("EOI missing", log)
        # Every part decodes to the grey the camera sends, its bottom as well: a picture cut short
        # comes out with its missing rows green.
        frames = subprocess.run(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "image2pipe", "-c:v", "mjpeg", "-i", "-",
             "-vf", "scale=8:8:flags=area", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
            input=b"".join(viewer.parts), capture_output=True, check=True, timeout=60).stdout
        self.assertEqual(len(frames), len(viewer.parts) * 8 * 8 * 3)
        for i in range(0, len(frames), 3):
            r, g, b = frames[i:i + 3]
            self.assertLess(max(abs(r - g), abs(b - g)), 24, f"frame {i // 192}: colour {r, g, b}")

    def refused_logins_stay_bounded(self, url, camera_requests, retries=5):
        """Several viewers, one after the other and then side by side, of a camera that refuses."""
        mark = len(self.service.stderr())
        before = camera_requests()
        elapsed = []
        for _ in range(retries):
            viewer, took = view(url, 10)
            self.assertEqual(status_of(viewer), 502)
            elapsed.append(took)
        together = [threading.Thread(target=lambda: elapsed.append(view(url, 10)[1])) for _ in range(3)]
        for t in together:
            t.start()
        for t in together:
            t.join()
        asked = camera_requests() - before
        print(f"\n{retries + 3} viewers: the camera was asked {asked} time(s); 502 after {elapsed[0]:.2f} s "
              f"to the first, after {max(elapsed[1:]):.2f} s at most to the others", file=sys.stderr)
        log = self.log_since(mark)
        # Told at least once; a camera that keeps failing the same way need not be told each time.
        self.assertIn(REFUSED, log)
        self.assertLessEqual(log.count(REFUSED), retries + 3, log)
        self.assertNotIn("wrong", log, "the password is masked")
        # Held: answered without a camera or ffmpeg, long before the 5 s limit for a first snapshot.
        # (The first viewer's time depends on how fast ffmpeg starts and ends: printed only.)
        self.assertLess(max(elapsed[1:]), 4.5)
        return asked

    def apache_requests(self, path):
        return lambda: len([e for e in self.apache.access_log() if e[3] == path])

    def test_a_refused_password_is_tried_once_and_another_at_once(self):
        # An account of its own: refusals count per account, across every URL that names it.
        user = "typo"
        path = DIGEST_PATH + "?hold=digest"
        wrong = self.apache.url(path, user, "wrong")
        # Apache logs after answering; the last line of a refused pair may come a moment later.
        asked = self.refused_logins_stay_bounded(wrong, self.apache_requests(path))
        time.sleep(0.3)
        self.assertLessEqual(len([e for e in self.apache.access_log() if e[3] == path]), 2)
        self.assertGreaterEqual(asked, 1)
        viewer, elapsed = view(self.apache.url(path, user, PASSWORD), 25, 1)
        self.assertTrue(viewer.parts, "the right password was held back too")

        basic_path = "/basic/picture.jpg?hold=basic"
        self.refused_logins_stay_bounded(self.apache.url(basic_path, user, "wrong2"), self.apache_requests(basic_path))
        time.sleep(0.3)
        self.assertLessEqual(len([e for e in self.apache.access_log() if e[3] == basic_path]), 1)

    def test_guessing_one_account_under_many_urls_reaches_the_camera_a_few_times(self):
        port = self.apache.port

        def url(host, password, path=DIGEST_PATH):
            return f"http://guess:{password}@{host}:{port}{path}"
        # (camera URL, the rest of the stream query): other passwords, spellings of the host, paths,
        # queries and widths, all for the account "guess" on this camera, and at last the right one.
        guesses = [
            (url("127.0.0.1", "wrong1"), ""),
            (url("localhost", "wrong2"), "&w=640"),
            (url("127.0.0.1", "wrong3", DIGEST_PATH + "?channel=2"), ""),
            (url("2130706433", "wrong4"), "&w=320"),
            (url("127.1", "wrong5"), ""),
            (url("LOCALHOST", "wrong6", DIGEST_PATH + "?x=1"), "&w=1280"),
            (url("0x7f.1", "wrong1"), ""),
            (url("127.0.0.1", "wrong1", DIGEST_PATH + "?again"), "&w=480"),
            (url("localhost.", "wrong7"), ""),
            (url("127.0.0.1", "wrong8"), "&w=960"),
            (url("127.0.0.1", "%77rong9"), ""),
            (url("127.0.0.1", urllib.parse.quote(PASSWORD, safe="")), ""),
        ]
        mark = len(self.service.stderr())
        before = len(self.apache.access_log())
        results = [view(camera_url, 10, more_query=more) for camera_url, more in guesses]
        time.sleep(0.3)
        asked = [e for e in self.apache.access_log()[before:] if e[3].startswith("/ISAPI/")]
        answers = [e for e in asked if e[4].startswith("Digest ")]
        basic = [e for e in asked if e[4].startswith("Basic ")]
        log = self.log_since(mark)
        print(f"\n{len(guesses)} URLs for one account: {len(asked)} requests reached the camera, "
              f"{len(answers)} of them logins, {len(basic)} with Basic credentials; "
              f"502 after {max(took for _, took in results[ACCOUNT_REFUSALS:]):.2f} s at most once held",
              file=sys.stderr)
        self.assertEqual([status_of(viewer) for viewer, _ in results], [502] * len(guesses))
        self.assertEqual(len(answers), ACCOUNT_REFUSALS, asked)
        self.assertLessEqual(len(asked), 2 * ACCOUNT_REFUSALS, asked)
        # Basic at most once, to a camera not met before; never after its Digest challenge.
        self.assertLessEqual(len(basic), 1, basic)
        self.assertEqual(log.count(f"Camera account at http://loopback:{port} {LOCKED}"), 1, log)
        # The guesses held by the account's lock are not blamed on their own passwords.
        self.assertIn(REFUSED, log)
        self.assertIn(f"camera account held after {ACCOUNT_REFUSALS} refused passwords", log)
        self.assertNotIn("wrong", log, "passwords are masked")
        self.assertLess(max(took for _, took in results[ACCOUNT_REFUSALS:]), 4.5)

        # A user who mistypes once and corrects it plays at once.
        self.assertEqual(status_of(view(url("localhost", "typo").replace("guess", "corrected"), 10)[0]), 502)
        viewer, _ = view(url("127.0.0.1", urllib.parse.quote(PASSWORD, safe="")).replace("guess", "corrected"), 25, 1)
        self.assertTrue(viewer.parts, "the corrected password was held back")

    def test_a_password_refused_mid_stream_ends_the_stream(self):
        user = "midstream"
        path = DIGEST_PATH + "?hold=midstream"
        url = self.apache.url(path, user, PASSWORD)
        passwords = os.path.join(self.workdir, "digest.pw")
        with open(passwords) as f:
            kept = f.read()
        viewer = Viewer(url)
        try:
            self.assertTrue(viewer.read_for(25, 1), "no picture")
            mark = len(self.service.stderr())
            ha1 = hashlib.md5(f"{user}:{REALM}:changed".encode()).hexdigest()
            with open(passwords, "w") as f:
                f.write("".join(line for line in kept.splitlines(True) if not line.startswith(user + ":")))
                f.write(f"{user}:{REALM}:{ha1}\n")
            viewer.read_for(15)
        finally:
            viewer.close()
            with open(passwords, "w") as f:
                f.write(kept)
        self.assertFalse(viewer.raw.endswith(b"0\r\n\r\n"), "the stream ended as a success")
        self.assertIn(REFUSED, self.log_since(mark))
        # The password works again, but the URL stays held for its 30 s.
        again, elapsed = view(url, 10)
        self.assertEqual(status_of(again), 502)
        self.assertLess(elapsed, 4.5)

    def test_a_refused_rtsp_login_is_tried_once(self):
        refusals = os.path.join(self.workdir, "rtsp-refusals")
        open(refusals, "w").close()
        port = 18554
        camera = start_rtsp_camera(port, "--user", "admin", "--password", "right", "--refusals", refusals)
        try:
            def count():
                with open(refusals) as f:
                    return len(f.readlines())
            wrong = f"rtsp://admin:wrong@127.0.0.1:{port}/cam"
            self.refused_logins_stay_bounded(wrong, count)
            # One attempt is a challenge and one refused answer.
            self.assertLessEqual(count(), 2)
            viewer, _ = view(f"rtsp://admin:right@127.0.0.1:{port}/cam", 25, 1)
            self.assertTrue(viewer.parts, "the right password was held back too")
        finally:
            stop_rtsp_camera(camera)

    def test_a_typo_beside_the_right_password_never_takes_the_camera_from_it(self):
        # Left on screen, the tile with the typo asks every 3 s for 90 s; the right one plays beside
        # it, and through a restart of the camera long after three refusals of the typo.
        port = 18556
        options = ("--user", "admin", "--password", "right", "--size", "320x180", "--fps", "10", "--gop", "10")
        camera = start_rtsp_camera(port, *options)
        mark = len(self.service.stderr())
        try:
            right = PageTile(f"rtsp://admin:right@127.0.0.1:{port}/cam", 2)
            typo = PageTile(f"rtsp://admin:rihgt@127.0.0.1:{port}/cam", 3)
            with right, typo:
                started = time.monotonic()
                time.sleep(65)
                stop_rtsp_camera(camera)
                restarted = time.monotonic()
                camera = start_rtsp_camera(port, *options)
                back = time.monotonic()
                time.sleep(max(0, started + 90 - time.monotonic()))
                ended = time.monotonic()
        finally:
            stop_rtsp_camera(camera)
        log = self.log_since(mark)
        first = min(right.pictures, default=ended)
        after_restart = min((t for t in right.pictures if t > back), default=ended)
        print(f"\nright tile: first picture after {first - started:.1f} s, longest gap before the restart "
              f"{right.longest_gap(first, restarted):.1f} s, playing again {after_restart - back:.1f} s after "
              f"the camera was back; typo tile answered {len(typo.statuses)} times", file=sys.stderr)
        self.assertLess(first - started, 10, "the right password did not play")
        self.assertLess(right.longest_gap(first, restarted), 3)
        # Back within the recovery of any camera restart: its stall time, the page's retry, ffmpeg.
        self.assertLess(after_restart - back, 15, log)
        self.assertLess(right.longest_gap(after_restart, ended), 3)
        self.assertGreaterEqual(len(typo.statuses), 20)
        self.assertEqual(set(typo.statuses), {502})
        self.assertNotIn(LOCKED, log)
        self.assertNotIn("camera account held", log)
        self.assertNotIn("rihgt", log)

    def test_names_of_one_rtsp_camera_are_one_account(self):
        refusals = os.path.join(self.workdir, "rtsp-name-refusals")
        open(refusals, "w").close()
        port = 18557
        camera = start_rtsp_camera(port, "--user", "admin", "--password", "right", "--refusals", refusals,
                                   "--size", "320x180")
        mark = len(self.service.stderr())
        try:
            def url(name, password):
                return f"rtsp://admin:{password}@{name}:{port}/cam"
            # The right password plays under one name; a page then guesses under every other name.
            viewer, _ = view(url(CAMERA_NAMES[0], "right"), 25, 1)
            self.assertTrue(viewer.parts, "the right password did not play")
            open(refusals, "w").close()
            results = [view(url(name, f"guess{index}"), 25) for index, name in enumerate(CAMERA_NAMES[1:])]
            with open(refusals) as f:
                heard = len(f.readlines())
            # Held at the camera's address, the right password still plays under another name.
            again, _ = view(url(CAMERA_NAMES[-1], "right"), 25, 1)
        finally:
            stop_rtsp_camera(camera)
        log = self.log_since(mark)
        print(f"\n{len(CAMERA_NAMES) - 1} names guessed: the camera heard {heard} refused requests", file=sys.stderr)
        self.assertEqual([status_of(v) for v, _ in results], [502] * len(results))
        # Each refused login is a challenge and a refused answer.
        self.assertLessEqual(heard, 2 * ACCOUNT_REFUSALS)
        self.assertEqual(log.count(f"Camera account at rtsp://loopback:{port} {LOCKED}"), 1, log)
        self.assertLess(max(took for _, took in results[ACCOUNT_REFUSALS:]), 4.5)
        self.assertTrue(again.parts, "the right password was held back")
        self.assertNotIn("guess", log)

    def test_an_rfc2069_camera_plays(self):
        url = self.scripted.url("/rfc2069/640x360.jpg", f"{RFC2069_USER}:{urllib.parse.quote(RFC2069_PASSWORD)}")
        viewer, _ = view(url, 25, 1)
        self.assertTrue(viewer.parts, "no picture")
        self.assertTrue(self.scripted.rfc2069_answers)
        self.assertEqual({s for p, s in self.scripted.requests if p.startswith("/rfc2069/")}, {401, 200})


if __name__ == "__main__":
    unittest.main()
