"""What the tests' own cameras share: a listener on a loopback port, a thread per client, and for the
RTSP ones the request heads, the answers, the SDP of an H.264 stream and its RTP packets."""
import base64
import socket
import struct
import threading


class LoopbackServer:
    """Listens on 127.0.0.1 (a free port, or `port`) and serves every client by `self._serve(peer)`
    on a thread of its own; `stop()` ends the listening."""

    def __init__(self, port=0, backlog=64, reuse_address=False):
        self.listener = socket.socket()
        if reuse_address:
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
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
            self._accepted(peer)

    def _accepted(self, peer):
        threading.Thread(target=self._serve, args=(peer,), daemon=True).start()

    def _serve(self, peer):
        raise NotImplementedError


def request_heads(peer):
    """The heads of the requests a client sends, as (first line's words, headers keyed in lower
    case), until it closes. Interleaved RTP/RTCP between requests is skipped."""
    buffered = b""
    while True:
        while b"\r\n\r\n" not in buffered:
            data = peer.recv(65536)
            if not data:
                return
            buffered += data
            while buffered.startswith(b"$") and len(buffered) >= 4:
                length = struct.unpack(">H", buffered[2:4])[0]
                if len(buffered) < 4 + length:
                    break
                buffered = buffered[4 + length:]
        head, buffered = buffered.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:] if ":" in line)}
        yield lines[0].split(" "), headers


def rtsp_reply(peer, cseq, extra, body=b""):
    peer.sendall(f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n{extra}\r\n".encode() + body)


def h264_sdp(nals, base, name):
    """The SDP of one H.264 track whose parameter sets are those among `nals`."""
    sps = next(n for n in nals if n[0] & 0x1F == 7)
    pps = next(n for n in nals if n[0] & 0x1F == 8)
    sets = ",".join(base64.b64encode(n).decode() for n in (sps, pps))
    return (f"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns={name}\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
            f"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
            f"a=fmtp:96 packetization-mode=1;profile-level-id={sps[1:4].hex()};sprop-parameter-sets={sets}\r\n"
            f"a=control:{base}/trackID=0\r\n").encode()


def serve_rtsp(server, peer, nals, name, play, intercept=None):
    """Serves one RTSP/TCP client of `server` a single H.264 track whose parameter sets are among `nals`:
    OPTIONS, DESCRIBE, SETUP, then PLAY, after which `play(peer)` sends the pictures. `intercept(peer,
    method, uri, cseq)` sees each request first: it answers "next" when it has answered it itself, "end"
    to close the connection, and None to leave it to the usual answer."""
    peer.settimeout(30)
    try:
        for (method, uri, *_), headers in request_heads(peer):
            if server.stopping:
                return
            cseq = headers.get("cseq", "0")
            taken = intercept(peer, method, uri, cseq) if intercept else None
            if taken == "end":
                return
            if taken == "next":
                continue
            if method == "OPTIONS":
                rtsp_reply(peer, cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n")
            elif method == "DESCRIBE":
                sdp = h264_sdp(nals, uri, name)
                rtsp_reply(peer, cseq, f"Content-Base: {uri}/\r\nContent-Type: application/sdp\r\n"
                           f"Content-Length: {len(sdp)}\r\n", sdp)
            elif method == "SETUP":
                rtsp_reply(peer, cseq, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 5150\r\n")
            elif method == "PLAY":
                rtsp_reply(peer, cseq, "Session: 5150\r\nRange: npt=0.000-\r\n")
                play(peer)
                return
            else:
                rtsp_reply(peer, cseq, "Session: 5150\r\n")
    except OSError:
        pass
    finally:
        peer.close()


def rtp_payloads(nal, largest):
    """One NAL unit as RTP payloads of at most `largest` bytes: whole, or FU-A fragments."""
    if len(nal) <= largest:
        return [nal]
    header, body = nal[0], nal[1:]
    chunks = [body[i:i + largest] for i in range(0, len(body), largest)]
    return [bytes([(header & 0xE0) | 28, (0x80 if i == 0 else 0) | (0x40 if i == len(chunks) - 1 else 0)
                   | (header & 0x1F)]) + chunk for i, chunk in enumerate(chunks)]


def interleaved_rtp(payload, sequence, timestamp, marker):
    """One RTP packet on interleaved channel 0 of an RTSP/TCP connection."""
    rtp = struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | 96, sequence & 0xFFFF, timestamp & 0xFFFFFFFF,
                      0x5150) + payload
    return b"$\x00" + struct.pack(">H", len(rtp)) + rtp
