"""Snapshot cameras that no packaged server plays: answers cut short, an RFC 2069 Digest login,
pictures of a chosen size. One threaded HTTP/1.1 server on a free loopback port.

  /picture/WxH.jpg      a grey JPEG of that size (made once with ffmpeg)
  /cutting/WxH.jpg      a noisy grey picture; of every eight answers five are whole, one is short
                        of its Content-Length and closed, one is reset half-way, one has no
                        Content-Length and ends before its end marker; the 30th answer stalls
                        past the client's 2 s time-out
  /rfc2069/WxH.jpg      Digest without qop (RFC 2069): 200 only to MD5(HA1:nonce:HA2) with no
                        qop, nc or cnonce in the answer
  /redirect?to=URL      302 to URL (percent-encoded in the query)
"""
import hashlib
import os
import re
import socket
import struct
import subprocess
import threading
import time
import urllib.parse

from loopback_server import LoopbackServer, request_heads

RFC2069_USER = "admin"
RFC2069_PASSWORD = "old:pass"
RFC2069_REALM = "Old camera"
RFC2069_NONCE = "5a1e7c0ffee"
CUT_STALL_SECONDS = 2.6


def grey_jpeg(width, height, noisy=False):
    """Grey; with noise, a picture that is large enough to cut in its image data and whose every
    region still averages to grey."""
    source = f"color=gray:size={width}x{height}" + (",noise=alls=40:allf=u" if noisy else "")
    out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                          source, "-frames:v", "1", "-q:v", "2", "-f", "image2pipe",
                          "-c:v", "mjpeg", "-"], check=True, capture_output=True, timeout=60).stdout
    return out


class ScriptedCamera(LoopbackServer):
    def __init__(self):
        self.pictures = {}
        self.lock = threading.Lock()
        self.turn = 0
        self.requests = []  # (path, status or "cut mode")
        self.rfc2069_answers = []  # Authorization headers received on /rfc2069
        super().__init__()

    def url(self, path, userinfo=""):
        return f"http://{userinfo + '@' if userinfo else ''}127.0.0.1:{self.port}{path}"

    def picture(self, size, noisy=False):
        with self.lock:
            if (size, noisy) not in self.pictures:
                w, h = (int(v) for v in size.split("x"))
                self.pictures[size, noisy] = grey_jpeg(w, h, noisy)
            return self.pictures[size, noisy]

    def _serve(self, peer):
        peer.settimeout(10)
        try:
            for (_, path, *_), headers in request_heads(peer):
                if not self._answer(peer, path, headers):
                    return
        except OSError:
            pass
        finally:
            peer.close()

    def _send(self, peer, status, body=b"", extra=""):
        reason = {200: "OK", 302: "Found", 401: "Unauthorized", 404: "Not Found"}[status]
        peer.sendall(f"HTTP/1.1 {status} {reason}\r\nContent-Type: image/jpeg\r\n"
                     f"Content-Length: {len(body)}\r\n{extra}\r\n".encode() + body)

    def _answer(self, peer, path, headers):
        """False when the connection is to be closed."""
        if path.startswith("/redirect?to="):
            self.requests.append((path, 302))
            target = urllib.parse.unquote(path[len("/redirect?to="):])
            self._send(peer, 302, extra=f"Location: {target}\r\n")
            return True
        match = re.fullmatch(r"/(picture|cutting|rfc2069)/(\d+x\d+)\.jpg", path)
        if not match:
            self._send(peer, 404)
            return True
        kind, size = match.groups()
        body = self.picture(size, noisy=kind == "cutting")
        if kind == "picture":
            self.requests.append((path, 200))
            self._send(peer, 200, body)
            return True
        if kind == "rfc2069":
            return self._answer_rfc2069(peer, path, headers, body)
        with self.lock:
            mode = "stall" if self.turn == 30 else ["short", "reset", "no end marker"][self.turn % 8] \
                if self.turn % 8 < 3 else "whole"
            self.turn += 1
        self.requests.append((path, mode))
        if mode == "whole":
            self._send(peer, 200, body)
            return True
        if mode == "short":
            peer.sendall(f"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: {len(body)}\r\n\r\n"
                         .encode() + body[:len(body) * 2 // 3])
            return False
        if mode == "reset":
            peer.sendall(f"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: {len(body)}\r\n\r\n"
                         .encode() + body[:len(body) // 2])
            time.sleep(0.05)
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        if mode == "stall":
            peer.sendall(f"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: {len(body)}\r\n\r\n"
                         .encode() + body[:len(body) // 2])
            time.sleep(CUT_STALL_SECONDS)
            return False
        peer.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\n\r\n" +
                     body[:len(body) * 3 // 4])
        return False

    def _answer_rfc2069(self, peer, path, headers, body):
        challenge = f'WWW-Authenticate: Digest realm="{RFC2069_REALM}", nonce="{RFC2069_NONCE}"\r\n'
        auth = headers.get("authorization", "")
        if not auth.startswith("Digest "):
            self.requests.append((path, 401))
            self._send(peer, 401, extra=challenge)
            return True
        self.rfc2069_answers.append(auth)
        params = {k: a or b for k, a, b in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', auth)}
        md5 = lambda s: hashlib.md5(s.encode()).hexdigest()  # noqa: E731
        ha1 = md5(f"{RFC2069_USER}:{RFC2069_REALM}:{RFC2069_PASSWORD}")
        ha2 = md5(f"GET:{params.get('uri', '')}")
        good = (params.get("username") == RFC2069_USER and params.get("uri") == path and
                not {"qop", "nc", "cnonce"} & params.keys() and
                params.get("response") == md5(f"{ha1}:{RFC2069_NONCE}:{ha2}"))
        self.requests.append((path, 200 if good else 401))
        if good:
            self._send(peer, 200, body)
        else:
            self._send(peer, 401, extra=challenge)
        return True
