"""An RTSP/TCP camera whose pictures have a chosen size: one H.264 key frame of noise, encoded
losslessly by ffmpeg at `size` (about 1.6 bytes a pixel), sent `rate` times a second to each
client, one thread per client, in the test's own process. Sizes real cameras seldom reach (8 MB
pictures, 600 kB key frames) show what the service holds for its viewers."""
import subprocess
import time

from loopback_server import LoopbackServer, interleaved_rtp, rtp_payloads, serve_rtsp

RTP_PAYLOAD = 1400


def noise_key_frame(size):
    """The NAL units of one key frame of noise at `size` ("WxH"), without start codes."""
    stream = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                             f"nullsrc=s={size},geq=random(1)*255:128:128", "-frames:v", "1", "-c:v", "libx264",
                             "-qp", "0", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "h264", "-"],
                            check=True, capture_output=True, timeout=60).stdout
    nals = [nal.lstrip(b"\0") for nal in stream.split(b"\x00\x00\x01")]
    return [nal.rstrip(b"\0") for nal in nals if nal and nal.rstrip(b"\0")]


class PictureRTSPCamera(LoopbackServer):
    def __init__(self, size, rate):
        self.rate = rate
        self.nals = noise_key_frame(size)
        # SEI and the rest go too: what a camera's key frame holds is no matter here.
        self.payloads = [payload for nal in self.nals for payload in rtp_payloads(nal, RTP_PAYLOAD)]
        self.picture_bytes = sum(len(nal) + 4 for nal in self.nals)
        super().__init__(backlog=16, reuse_address=True)
        self.url = f"rtsp://127.0.0.1:{self.port}/cam"

    def _serve(self, peer):
        serve_rtsp(self, peer, self.nals, "pictures", self._send_pictures)

    def _send_pictures(self, peer):
        # RTCP and the client's keep-alives are never read: a small backlog of them does no harm.
        sequence, frame, started = 0, 0, time.monotonic()
        while not self.stopping:
            timestamp = int(frame * 90000 / self.rate)
            packets = []
            for index, payload in enumerate(self.payloads):
                packets.append(interleaved_rtp(payload, sequence, timestamp, index == len(self.payloads) - 1))
                sequence += 1
            peer.sendall(b"".join(packets))
            frame += 1
            delay = started + frame / self.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
