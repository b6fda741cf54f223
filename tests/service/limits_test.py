"""Peers that would make the service wait or grow without bound: a standard error nobody reads, a
snapshot camera whose answer never ends."""
import glob
import os
import select
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from service import LINGER, LOG_PREFIX, PORT, Service, health_answers, program_path, wait_until  # noqa: E402


def sanitized_build():
    """AddressSanitizer keeps freed memory in quarantine: the process's size then says little."""
    with open(program_path(), "rb") as f:
        return b"__asan_init" in f.read()


def open_stream(camera_url):
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    target = "/stream?url=" + urllib.parse.quote(camera_url, safe="")
    sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:7788\r\n\r\n".encode())
    return sock


def drain_in_background(sock, stop):
    def run():
        sock.settimeout(0.2)
        while not stop.is_set():
            try:
                if not sock.recv(65536):
                    return
            except socket.timeout:
                continue
            except OSError:
                return
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def memory_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


class EndlessCamera:
    """Answers every request with status 200 and a body that never ends (each for at most 5 s)."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                peer, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._answer, args=(peer,), daemon=True).start()

    def _answer(self, peer):
        chunk = b"\xff\xd8" + b"\x00" * (256 * 1024 - 2)
        with peer:
            peer.settimeout(5)
            try:
                peer.recv(4096)
                peer.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\n\r\n")
                until = time.monotonic() + 5
                while time.monotonic() < until and not self.stopping.is_set():
                    peer.sendall(chunk)
            except OSError:
                pass

    def url(self):
        return f"http://127.0.0.1:{self.port}/snapshot.jpg"

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.listener.close()


class Limits(unittest.TestCase):
    def test_unread_standard_error_never_stalls_the_service(self):
        folder = tempfile.mkdtemp(prefix="pellucam-fifo-")
        fifo = os.path.join(folder, "stderr")
        os.mkfifo(fifo)
        # Holding both ends keeps the FIFO open without reading it, like a terminal nobody looks at.
        sink = os.open(fifo, os.O_RDWR)
        stop = threading.Event()
        # Far more than the pipe and the logger's backlog hold together, were ffmpeg's lines not
        # held to the first few of a burst.
        service = Service(stderr=sink, env={"STANDIN_LOG_BYTES": "1000000"})
        try:
            viewer = open_stream("rtsp://cam/chatty")
            drain_in_background(viewer, stop)
            # The transcoder gets its diagnostics out although nobody reads what they become.
            done = lambda: glob.glob(os.path.join(service.records, "*.chatty-done"))  # noqa: E731
            self.assertTrue(wait_until(done, 20), "the transcoder is stuck writing its diagnostics")
            for _ in range(5):
                self.assertTrue(health_answers(), "/health stopped answering")
                time.sleep(0.2)

            # Once standard error is read again, what was kept comes out, a line of the log each, and
            # a line says what was not, if anything was dropped.
            text = b""
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if select.select([sink], [], [], 1)[0]:
                    text += os.read(sink, 1 << 20)
                elif b"Streaming started" in text:
                    break
            lines = text.decode("utf-8", "replace").splitlines()
            self.assertLess(len(lines), 20, lines[:30])
            self.assertRegex(lines[0], LOG_PREFIX.pattern + r"Pellucam listening on 127\.0\.0\.1:7788 and \[::1\]:7788$")
            self.assertTrue(any(LOG_PREFIX.match(line) and line.endswith("Streaming started: rtsp://cam/chatty")
                                for line in lines), lines[:3])
            dropped = [line for line in lines if "lines dropped" in line]
            self.assertLessEqual(len(dropped), 1, dropped[:3])
            for line in dropped:
                self.assertRegex(line, LOG_PREFIX.pattern +
                                 r"log: [1-9]\d* lines dropped while standard error was not being read$")
            viewer.close()
        finally:
            stop.set()
            service.stop()
            os.close(sink)
            os.unlink(fifo)
            os.rmdir(folder)

    def test_a_burst_of_new_cameras_stays_within_the_start_budget_and_leaves_nothing_behind(self):
        # The service's budget: 64 starts at once, then 4 a second.
        burst, rate = 64, 4
        # A transcoder that costs next to nothing to start, so that how fast this machine starts
        # processes does not decide whether the budget is reached.
        folder = tempfile.mkdtemp(prefix="pellucam-silent-")
        transcoder = os.path.join(folder, "ffmpeg")
        with open(transcoder, "w") as f:
            f.write("#!/bin/sh\nexec sleep 60\n")
        os.chmod(transcoder, 0o755)
        self.addCleanup(shutil.rmtree, folder, True)
        with Service(transcoder=transcoder) as service:
            pid = service.process.pid
            baseline = len(os.listdir(f"/proc/{pid}/fd"))
            mark = len(service.stderr())
            requests = refused = 0
            started = time.monotonic()
            # A page that asks for ever new cameras, 40 at a time, and drops each wave once every
            # request has been answered: a refusal comes at once, a started camera (silent) only
            # shows in the log.
            for wave in range(3):
                urls = [f"rtsp://cam/{wave}-{i}" for i in range(40)]
                waiting = {open_stream(url): url for url in urls}
                socks = list(waiting)
                requests += len(socks)
                deadline = time.monotonic() + 15
                while waiting and time.monotonic() < deadline:
                    for sock in select.select(list(waiting), [], [], 0.1)[0]:
                        answer = sock.recv(4096)
                        self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer)
                        self.assertIn(b"too many streams starting", answer)
                        refused += 1
                        del waiting[sock]
                    log = service.stderr()[mark:]
                    for sock, url in list(waiting.items()):
                        if f"Streaming started: {url}\n" in log:
                            del waiting[sock]
                for sock in socks:
                    sock.close()
            elapsed = time.monotonic() - started
            log = service.stderr()[mark:]
            starts = log.count("Streaming started")
            print(f"\n{requests} new cameras in {elapsed:.1f} s: {starts} started, {refused} answered 503 "
                  f"(budget {burst} + {rate}/s: {burst + rate * elapsed:.0f})", file=sys.stderr)
            # Every request was either started within the budget or refused at once.
            self.assertLessEqual(starts, burst + rate * elapsed + 1)
            self.assertEqual(starts + refused, requests)
            self.assertGreater(refused, 0)
            # One line per 10 s of refusals.
            said = log.count("Refusing streams: more than 4 new cameras a second")
            self.assertTrue(1 <= said <= elapsed / 10 + 1, log[-2000:])
            self.assertTrue(wait_until(service.no_children, LINGER + 15), "transcoders left behind")
            self.assertTrue(wait_until(lambda: len(os.listdir(f"/proc/{pid}/fd")) <= baseline, 10),
                            "descriptors left behind")
            self.assertTrue(health_answers())

    def test_endless_snapshot_answer_keeps_memory_bounded(self):
        camera = EndlessCamera()
        stop = threading.Event()
        service = Service()
        try:
            pid = service.process.pid
            baseline = memory_kb(pid, "VmRSS")
            viewer = open_stream(camera.url())
            drain_in_background(viewer, stop)
            # Long enough for several fetches to hit the limit one after the other.
            time.sleep(4)
            self.assertTrue(health_answers(), "/health stopped answering")
            peak = memory_kb(pid, "VmHWM")
            viewer.close()
            self.assertTrue(wait_until(service.no_children, LINGER + 10), "the stream did not end")
            time.sleep(0.5)
            after = memory_kb(pid, "VmRSS")
            print(f"\nendless answer: {baseline // 1024} MB at rest, peak {peak // 1024} MB, "
                  f"{after // 1024} MB after the viewer left", file=sys.stderr)
            if not sanitized_build():
                # One image of at most 16 MB, and its buffer while it grows: never hundreds of MB;
                # and the memory goes back once the outsized answers stop.
                self.assertLess(peak - baseline, 64 * 1024)
                self.assertLess(after - baseline, 16 * 1024)
            self.assertIsNone(service.process.poll(), "the program ended")
        finally:
            stop.set()
            service.stop()
            camera.stop()


if __name__ == "__main__":
    unittest.main()
