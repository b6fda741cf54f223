"""RTSP cameras that misbehave in ways a packaged server cannot be made to: one threaded RTSP/TCP
server on a free loopback port (or a given one), in the test's own process. Paths:

  /flood      a valid H.264 key frame, then tiny broken P-frames, FLOOD_RATE a second, for as long
              as the client reads: every one of them is a decoding error for whoever decodes it
  /refuse     DESCRIBE answered with `refusal` (status and reason phrase, as raw bytes)
  /silent     the request is read and never answered
"""
import base64
import socket
import struct
import subprocess
import threading
import time

FLOOD_RATE = 1000


def key_frame_nals():
    """The NAL units (SPS, PPS, IDR and the rest) of one small baseline H.264 key frame."""
    stream = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                             "testsrc=size=64x48:rate=25", "-frames:v", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v",
                             "baseline", "-tune", "zerolatency", "-bsf:v", "h264_mp4toannexb", "-f", "h264", "-"],
                            check=True, capture_output=True, timeout=60).stdout
    nals = [nal.lstrip(b"\0") for nal in stream.split(b"\x00\x00\x01")]
    return [nal.rstrip(b"\0") for nal in nals if nal]


class ScriptedRTSPCamera:
    def __init__(self, port=0, refusal=b"404 Not Found"):
        self.refusal = refusal
        self.nals = key_frame_nals()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.requests = []  # (method, path) of every request, in order
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def url(self, path, userinfo=""):
        return f"rtsp://{userinfo + '@' if userinfo else ''}127.0.0.1:{self.port}{path}"

    def connections(self, path):
        """How many requests named `path` (SETUP's included)."""
        return sum(1 for _, p in self.requests if p == path or p.startswith(path + "/"))

    def stop(self):
        self.stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join(5)

    def _accept(self):
        while not self.stopping:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(peer,), daemon=True).start()

    def _sdp(self, base):
        sps = next(n for n in self.nals if n[0] & 0x1F == 7)
        pps = next(n for n in self.nals if n[0] & 0x1F == 8)
        sets = ",".join(base64.b64encode(n).decode() for n in (sps, pps))
        return (f"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=scripted\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                f"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                f"a=fmtp:96 packetization-mode=1;profile-level-id={sps[1:4].hex()};sprop-parameter-sets={sets}\r\n"
                f"a=control:{base}/trackID=0\r\n").encode()

    def _serve(self, peer):
        peer.settimeout(30)
        buffered = b""
        try:
            while not self.stopping:
                while b"\r\n\r\n" not in buffered:
                    data = peer.recv(65536)
                    if not data:
                        return
                    buffered += data
                    # Interleaved RTCP from the client comes between requests: skip it.
                    while buffered.startswith(b"$") and len(buffered) >= 4:
                        length = struct.unpack(">H", buffered[2:4])[0]
                        if len(buffered) < 4 + length:
                            break
                        buffered = buffered[4 + length:]
                head, buffered = buffered.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, uri = lines[0].split(" ")[:2]
                headers = {k.strip().lower(): v.strip() for k, v in
                           (line.split(":", 1) for line in lines[1:] if ":" in line)}
                cseq = headers.get("cseq", "0")
                path = "/" + uri.split("/", 3)[3] if uri.count("/") >= 3 else "/"
                self.requests.append((method, path))
                if path.startswith("/silent"):
                    time.sleep(30)
                    return
                if method == "DESCRIBE" and path.startswith("/refuse"):
                    peer.sendall(b"RTSP/1.0 " + self.refusal + f"\r\nCSeq: {cseq}\r\n\r\n".encode())
                    continue
                if method == "OPTIONS":
                    self._reply(peer, cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n")
                elif method == "DESCRIBE":
                    sdp = self._sdp(uri)
                    self._reply(peer, cseq, f"Content-Base: {uri}/\r\nContent-Type: application/sdp\r\n"
                                f"Content-Length: {len(sdp)}\r\n", sdp)
                elif method == "SETUP":
                    self._reply(peer, cseq, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 5150\r\n")
                elif method == "PLAY":
                    self._reply(peer, cseq, "Session: 5150\r\nRange: npt=0.000-\r\n")
                    self._flood(peer)
                    return
                else:
                    self._reply(peer, cseq, "Session: 5150\r\n")
        except OSError:
            pass
        finally:
            peer.close()

    @staticmethod
    def _reply(peer, cseq, extra, body=b""):
        peer.sendall(f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n{extra}\r\n".encode() + body)

    def _flood(self, peer):
        sequence = 0

        def send(nal, timestamp, last):
            nonlocal sequence
            # One NAL unit per RTP packet, or FU-A fragments of a large one.
            pieces = [nal] if len(nal) <= 1200 else None
            if pieces is None:
                header, body = nal[0], nal[1:]
                chunks = [body[i:i + 1200] for i in range(0, len(body), 1200)]
                pieces = []
                for index, chunk in enumerate(chunks):
                    flags = (0x80 if index == 0 else 0) | (0x40 if index == len(chunks) - 1 else 0)
                    pieces.append(bytes([(header & 0xE0) | 28, flags | (header & 0x1F)]) + chunk)
            for index, piece in enumerate(pieces):
                marker = 0x80 if last and index == len(pieces) - 1 else 0
                rtp = struct.pack(">BBHII", 0x80, marker | 96, sequence & 0xFFFF, timestamp & 0xFFFFFFFF, 0x5150)
                sequence += 1
                packet = rtp + piece
                peer.sendall(b"$\x00" + struct.pack(">H", len(packet)) + packet)

        started = time.monotonic()
        key = [n for n in self.nals if n[0] & 0x1F in (7, 8, 5)]
        for index, nal in enumerate(key):
            send(nal, 0, index == len(key) - 1)
        frame = 1
        while not self.stopping:
            # A P slice header that points nowhere, then noise: undecodable, a few bytes each.
            send(bytes([0x41, 0x9A, 0x02, 0x0F, 0xFF, 0x13, 0x37, 0x00, 0x01]), frame * 90, True)
            frame += 1
            delay = started + frame / FLOOD_RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)
