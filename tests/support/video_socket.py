"""The page's video socket as a test reads it: a plain WebSocket client on a raw socket."""
import base64
import json
import os
import socket
import struct
import time
import urllib.parse

from service import PORT


class VideoSocket:
    """One /video socket: its answer to the upgrade, then message by message."""

    def __init__(self, camera_url, receive_buffer=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(30)
        self.sock.connect(("127.0.0.1", PORT))
        key = base64.b64encode(os.urandom(16)).decode()
        query = "url=" + urllib.parse.quote(camera_url, safe="")
        self.sock.sendall((f"GET /video?{query} HTTP/1.1\r\nHost: localhost:{PORT}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           "Origin: http://localhost:7788\r\n\r\n").encode())
        self.raw = b""
        while b"\r\n\r\n" not in self.raw:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.raw += chunk
        self.head, _, self.raw = self.raw.partition(b"\r\n\r\n")
        self.status = int(self.head.split()[1]) if self.head else None
        self.close_code = None
        self.close_reason = None
        self.pings = 0
        self.trickled = 0

    def _exact(self, count, deadline):
        while len(self.raw) < count:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.raw += chunk
        data, self.raw = self.raw[:count], self.raw[count:]
        return data

    def message(self, timeout=10):
        """The next message: a dict for the description, (key, microseconds, access unit) for a
        picture; None once the socket closed (close_code then says how) or nothing came in time."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                opcode, payload = self._whole_message(deadline)
                if opcode == 8:
                    self.close_code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
                    self.close_reason = payload[2:].decode(errors="replace")
                    return None
                if opcode == 1:
                    return json.loads(payload)
                if opcode == 2:
                    return bool(payload[0] & 1), struct.unpack(">Q", payload[1:9])[0], payload[9:]
        except (socket.timeout, EOFError, ConnectionError):
            return None

    def _frame(self, deadline):
        first, second = self._exact(2, deadline)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack(">H", self._exact(2, deadline))[0]
        elif size == 127:
            size = struct.unpack(">Q", self._exact(8, deadline))[0]
        return bool(first & 0x80), first & 0x0F, self._exact(size, deadline)

    def _whole_message(self, deadline):
        """A message's opcode and payload, its continuation frames joined; pings are not answered,
        as a client that only reads would not."""
        while True:
            fin, opcode, payload = self._frame(deadline)
            if opcode in (9, 10):
                self.pings += opcode == 9
                continue
            parts = [payload]
            while not fin:
                fin, continued, more = self._frame(deadline)
                if continued in (9, 10):
                    self.pings += continued == 9
                    continue
                parts.append(more)
            return opcode, b"".join(parts)

    def trickle(self, rate, seconds):
        """Reads at about `rate` bytes a second for `seconds`, counting pictures; False once the
        socket has ended."""
        self.sock.setblocking(True)
        started = time.monotonic()
        while time.monotonic() - started < seconds:
            self.sock.settimeout(5)
            try:
                chunk = self.sock.recv(max(1, rate // 10))
            except socket.timeout:
                continue
            except ConnectionError:
                return False
            if not chunk:
                return False
            self.trickled += len(chunk)
            self.raw += chunk
            time.sleep(0.1)
        return True

    def close(self):
        self.sock.close()
