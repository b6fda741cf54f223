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


def fake_jpeg(number, size=0):
    """A picture the relay takes for a JPEG (FF D8 ... FF D9), told apart by its number. Some hold
    the boundary's bytes inside, as real JPEG data may."""
    body = b"picture %d;" % number
    if number % 3 == 1:
        body += b"\r\n--frame\r\nContent-type: image/jpeg\r\n\r\n"
    body += bytes(range(256)) * (number % 5) * 40
    if size > len(body) + 4:
        body += b"x" * (size - len(body) - 4)
    return b"\xff\xd8" + body + b"\xff\xd9"


def mpjpeg_part(jpeg):
    """A part as ffmpeg's mpjpeg muxer writes it: its head, the JPEG, then the next boundary line."""
    return b"Content-type: image/jpeg\r\nContent-length: %d\r\n\r\n" % len(jpeg) + jpeg + b"\r\n--frame\r\n"


PART_HEAD = b"--frame\r\nContent-Type: image/jpeg\r\n\r\n"
NEXT_PART_HEAD = b"\r\n" + PART_HEAD


def relayed(jpegs):
    """The body the service sends for these pictures, up to the head of the part still to come."""
    return PART_HEAD + b"".join(j + NEXT_PART_HEAD for j in jpegs)


def split_parts(body):
    """The JPEGs of a body in the service's framing, and whether it ends on a part head."""
    assert body.startswith(PART_HEAD), body[:60]
    pieces = body[len(PART_HEAD):].split(NEXT_PART_HEAD)
    return pieces[:-1], pieces[-1] == b""
