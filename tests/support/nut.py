"""The NUT framing between the program and its ffmpeg children, as the stand-in transcoder speaks
it: a file head with one video stream, then a syncpoint and a frame per packet (every field coded
in full, as the program itself writes them)."""
import struct

FILE_ID = b"nut/multimedia container\0"
MAIN = 0x4E4D7A561F5F04AD
STREAM = 0x4E5311405BF2F9DB
SYNCPOINT = 0x4E4BE4ADEECA4569
KEY, CODED_PTS, STREAM_ID, SIZE_MSB, CHECKSUM, INVALID = 1, 8, 16, 32, 64, 8192
FULL = STREAM_ID | CODED_PTS | SIZE_MSB | CHECKSUM
MSB_PTS_SHIFT = 7


def _crc_table():
    table = []
    for byte in range(256):
        crc = byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
        table.append(crc & 0xFFFFFFFF)
    return table


_TABLE = _crc_table()


def crc(data):
    value = 0
    for byte in data:
        value = ((value << 8) & 0xFFFFFFFF) ^ _TABLE[(value >> 24) ^ byte]
    return value


def v(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def s(value):
    return v(-2 * value if value <= 0 else 2 * value - 1)


def packet(startcode, body):
    head = struct.pack(">Q", startcode)
    forward = len(body) + 4
    head += v(forward)
    if forward > 4096:
        head += struct.pack(">I", crc(head))
    return head + body + struct.pack(">I", crc(body))


def file_head(fourcc=b"MJPG", width=64, height=48, time_base=(1, 1000)):
    main = v(3) + v(1) + v(65536) + v(1) + v(time_base[0]) + v(time_base[1])
    for flags, count in ((FULL | KEY, 1), (FULL, 1), (INVALID, 253)):
        main += v(flags) + v(6) + s(0) + v(1) + v(0) + v(0) + v(0) + v(count)
    main += v(0)
    stream = (v(0) + v(0) + v(len(fourcc)) + fourcc + v(0) + v(MSB_PTS_SHIFT) + v(1 << 40) + v(0) + v(0) + v(0)
              + v(width) + v(height) + v(0) + v(0) + v(0))
    return FILE_ID + packet(MAIN, main) + packet(STREAM, stream)


def frame(pts, data, key=True):
    out = packet(SYNCPOINT, v(pts) + v(0))
    header = bytes([0 if key else 1]) + v(0) + v(pts + (1 << MSB_PTS_SHIFT)) + v(len(data))
    return out + header + struct.pack(">I", crc(header)) + data


class Reader:
    """Reads what the program writes, packet by packet, from a binary file object."""

    def __init__(self, stream):
        self.stream = stream

    def _exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.stream.read(count - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _v(self):
        value = 0
        while True:
            byte = self._exact(1)[0]
            value = (value << 7) | (byte & 0x7F)
            if not byte & 0x80:
                return value

    def packets(self):
        """Yields (pts, key, data) until the input ends."""
        try:
            if self._exact(len(FILE_ID)) != FILE_ID:
                raise ValueError("not NUT")
            while True:
                first = self._exact(1)
                if first == b"N":
                    self._exact(7)
                    forward = self._v()
                    if forward > 4096:
                        self._exact(4)
                    self._exact(forward)
                    continue
                self._v()  # stream
                pts = self._v() - (1 << MSB_PTS_SHIFT)
                size = self._v()
                self._exact(4)
                yield pts, first[0] == 0, self._exact(size)
        except EOFError:
            return
