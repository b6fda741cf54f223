"""An RTSP/TCP camera whose pictures have a chosen size: one H.264 key frame of noise, encoded
losslessly by ffmpeg at `size` (about 1.6 bytes a pixel), sent `rate` times a second to each
client, one thread per client, in the test's own process. Sizes real cameras seldom reach (8 MB
pictures, 600 kB key frames) show what the service holds for its viewers."""
import socket
import struct
import subprocess
import threading
import time
import base64

RTP_PAYLOAD = 1400


def noise_key_frame(size):
    """The NAL units of one key frame of noise at `size` ("WxH"), without start codes."""
    stream = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                             f"nullsrc=s={size},geq=random(1)*255:128:128", "-frames:v", "1", "-c:v", "libx264",
                             "-qp", "0", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "h264", "-"],
                            check=True, capture_output=True, timeout=60).stdout
    nals = [nal.lstrip(b"\0") for nal in stream.split(b"\x00\x00\x01")]
    return [nal.rstrip(b"\0") for nal in nals if nal and nal.rstrip(b"\0")]


def rtp_payloads(nal):
    """One NAL unit as RTP payloads: whole, or FU-A fragments."""
    if len(nal) <= RTP_PAYLOAD:
        return [nal]
    header, body = nal[0], nal[1:]
    chunks = [body[i:i + RTP_PAYLOAD] for i in range(0, len(body), RTP_PAYLOAD)]
    return [bytes([(header & 0xE0) | 28, (0x80 if i == 0 else 0) | (0x40 if i == len(chunks) - 1 else 0)
                   | (header & 0x1F)]) + chunk for i, chunk in enumerate(chunks)]


class PictureRTSPCamera:
    def __init__(self, size, rate):
        self.rate = rate
        self.nals = noise_key_frame(size)
        # SEI and the rest go too: what a camera's key frame holds is no matter here.
        self.payloads = [payload for nal in self.nals for payload in rtp_payloads(nal)]
        self.picture_bytes = sum(len(nal) + 4 for nal in self.nals)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.url = f"rtsp://127.0.0.1:{self.port}/cam"
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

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
        return (f"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=pictures\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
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
                head, buffered = buffered.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, uri = lines[0].split(" ")[:2]
                cseq = next((line.split(":", 1)[1].strip() for line in lines[1:]
                             if line.lower().startswith("cseq:")), "0")
                if method == "DESCRIBE":
                    sdp = self._sdp(uri)
                    self._reply(peer, cseq, f"Content-Base: {uri}/\r\nContent-Type: application/sdp\r\n"
                                f"Content-Length: {len(sdp)}\r\n", sdp)
                elif method == "SETUP":
                    self._reply(peer, cseq, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 5150\r\n")
                elif method == "PLAY":
                    self._reply(peer, cseq, "Session: 5150\r\nRange: npt=0.000-\r\n")
                    self._send_pictures(peer)
                    return
                else:
                    self._reply(peer, cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\nSession: 5150\r\n")
        except OSError:
            pass
        finally:
            peer.close()

    @staticmethod
    def _reply(peer, cseq, extra, body=b""):
        peer.sendall(f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n{extra}\r\n".encode() + body)

    def _send_pictures(self, peer):
        # RTCP and the client's keep-alives are never read: a small backlog of them does no harm.
        sequence, frame, started = 0, 0, time.monotonic()
        while not self.stopping:
            timestamp = int(frame * 90000 / self.rate) & 0xFFFFFFFF
            packets = []
            for index, payload in enumerate(self.payloads):
                marker = 0x80 if index == len(self.payloads) - 1 else 0
                rtp = struct.pack(">BBHII", 0x80, marker | 96, sequence & 0xFFFF, timestamp, 0x5150) + payload
                sequence += 1
                packets.append(b"$\x00" + struct.pack(">H", len(rtp)) + rtp)
            peer.sendall(b"".join(packets))
            frame += 1
            delay = started + frame / self.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
