"""A stream read on a raw socket, the way a test needs to see it: status, pictures, how it ended."""
import socket
import time
import urllib.parse

from mjpeg import NEXT_PART_HEAD, PART_HEAD
from service import PORT


def target(url, width=None):
    query = "url=" + urllib.parse.quote(url, safe="")
    if width is not None:
        query += "&w=" + urllib.parse.quote(width, safe="")
    return "/stream?" + query


class Viewer:
    """One stream on a raw socket: its status, and every picture as it arrives."""

    def __init__(self, path):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=60)
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:7788\r\n\r\n".encode())
        self.raw = b""
        self.head = None
        self.body = b""
        self.pictures = []
        self.ended = None  # "last chunk" or "closed" once the answer is over

    def _take(self, data):
        self.raw += data
        if self.head is None:
            if b"\r\n\r\n" not in self.raw:
                return
            self.head, self.raw = self.raw.split(b"\r\n\r\n", 1)
        if not self.head.startswith(b"HTTP/1.1 200 "):
            return
        while True:
            line_end = self.raw.find(b"\r\n")
            if line_end < 0:
                return
            size = int(self.raw[:line_end], 16)
            if len(self.raw) < line_end + 4 + size:
                return
            if size == 0:
                self.ended = "last chunk"
            self.body += self.raw[line_end + 2:line_end + 2 + size]
            self.raw = self.raw[line_end + 4 + size:]
            while self.body.startswith(PART_HEAD) and (end := self.body.find(NEXT_PART_HEAD, len(PART_HEAD))) > 0:
                self.pictures.append(self.body[len(PART_HEAD):end])
                self.body = self.body[end + 2:]

    def read_until(self, predicate, seconds):
        deadline = time.monotonic() + seconds
        while not predicate() and self.ended is None and time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                break
            if not data:
                self.ended = self.ended or "closed"
                break
            self._take(data)
        return predicate()

    def status(self):
        return int(self.head.split()[1]) if self.head else None

    def close(self):
        self.sock.close()
