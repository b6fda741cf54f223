"""Reading the service's multipart JPEG streams in tests."""
import struct
import time


def jpeg_size(jpeg):
    """(width, height) from a JPEG's start-of-frame segment, or None."""
    i = 2
    while i + 9 < len(jpeg):
        if jpeg[i] != 0xFF:
            return None
        marker = jpeg[i + 1]
        length = struct.unpack(">H", jpeg[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", jpeg[i + 5:i + 9])
            return width, height
        i += 2 + length
    return None


def read_first_part(response, timeout):
    """The first JPEG part of a multipart/x-mixed-replace response and the seconds it took."""
    started = time.monotonic()
    data = b""
    while time.monotonic() - started < timeout:
        chunk = response.read1(65536)
        if not chunk:
            break
        data += chunk
        start = data.find(b"\xff\xd8")
        if start < 0:
            continue
        end = data.find(b"\xff\xd9", start)
        if end >= 0:
            return data[start:end + 2], time.monotonic() - started
    return None, time.monotonic() - started
