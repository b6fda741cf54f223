"""RTSP cameras that misbehave in ways a packaged server cannot be made to: one threaded RTSP/TCP
server on a free loopback port (or a given one), in the test's own process. Paths:

  /flood      a valid H.264 key frame, then tiny broken P-frames, FLOOD_RATE a second, for as long
              as the client reads: every one of them is a decoding error for whoever decodes it
  /refuse     DESCRIBE answered with `refusal` (status and reason phrase, as raw bytes)
  /silent     the request is read and never answered
"""
import subprocess
import time

from loopback_server import LoopbackServer, interleaved_rtp, rtp_payloads, serve_rtsp

FLOOD_RATE = 1000


def key_frame_nals():
    """The NAL units (SPS, PPS, IDR and the rest) of one small baseline H.264 key frame."""
    stream = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                             "testsrc=size=64x48:rate=25", "-frames:v", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v",
                             "baseline", "-tune", "zerolatency", "-bsf:v", "h264_mp4toannexb", "-f", "h264", "-"],
                            check=True, capture_output=True, timeout=60).stdout
    nals = [nal.lstrip(b"\0") for nal in stream.split(b"\x00\x00\x01")]
    return [nal.rstrip(b"\0") for nal in nals if nal]


class ScriptedRTSPCamera(LoopbackServer):
    def __init__(self, port=0, refusal=b"404 Not Found"):
        self.refusal = refusal
        self.nals = key_frame_nals()
        self.requests = []  # (method, path) of every request, in order
        super().__init__(port, reuse_address=True)

    def url(self, path, userinfo=""):
        return f"rtsp://{userinfo + '@' if userinfo else ''}127.0.0.1:{self.port}{path}"

    def connections(self, path):
        """How many requests named `path` (SETUP's included)."""
        return sum(1 for _, p in self.requests if p == path or p.startswith(path + "/"))

    def _serve(self, peer):
        serve_rtsp(self, peer, self.nals, "scripted", self._flood, self._misbehave)

    def _misbehave(self, peer, method, uri, cseq):
        path = "/" + uri.split("/", 3)[3] if uri.count("/") >= 3 else "/"
        self.requests.append((method, path))
        if path.startswith("/silent"):
            time.sleep(30)
            return "end"
        if method == "DESCRIBE" and path.startswith("/refuse"):
            peer.sendall(b"RTSP/1.0 " + self.refusal + f"\r\nCSeq: {cseq}\r\n\r\n".encode())
            return "next"
        return None

    def _flood(self, peer):
        sequence = 0

        def send(nal, timestamp, last):
            nonlocal sequence
            pieces = rtp_payloads(nal, 1200)
            for index, piece in enumerate(pieces):
                peer.sendall(interleaved_rtp(piece, sequence, timestamp, last and index == len(pieces) - 1))
                sequence += 1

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
