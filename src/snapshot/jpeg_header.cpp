/*
 * Judges from a body's marker bytes alone, without decoding, whether it is one complete JPEG of
 * acceptable size. checkPicture tests the start marker, walks the segments to the frame header for
 * the pixel count, then looks for the end marker at the tail; the first test that fails decides
 * the verdict. describe words that verdict for the log. No state is kept between calls.
 */
#include "snapshot/jpeg_header.hpp"

namespace {

// The cast matters where char is signed: 0xFF would otherwise widen to a huge value and match no
// marker. Callers check the index.
unsigned byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

unsigned bigEndian16(std::string_view s, std::size_t i) { return byteAt(s, i) << 8 | byteAt(s, i + 1); }

// Every JPEG starts with its SOI marker.
bool startsWithImageStart(std::string_view s) { return s.size() >= 2 && byteAt(s, 0) == 0xFF && byteAt(s, 1) == 0xD8; }

// Markers that carry no length: TEM, RST0-7, SOI, EOI.
bool standsAlone(unsigned marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9); }

// SOF0-SOF15 without DHT (C4), JPG (C8) and DAC (CC), which share the range.
bool isFrameHeader(unsigned marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

std::optional<JpegSize> jpegFrameSize(std::string_view jpeg) {
  if (!startsWithImageStart(jpeg)) return std::nullopt;
  std::size_t at = 2;
  for (;;) {
    if (at >= jpeg.size() || byteAt(jpeg, at) != 0xFF) return std::nullopt;
    // Any number of FF fill bytes may come before a marker.
    while (at < jpeg.size() && byteAt(jpeg, at) == 0xFF) ++at;
    if (at >= jpeg.size()) return std::nullopt;
    unsigned marker = byteAt(jpeg, at++);
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image data before any frame header
    if (standsAlone(marker)) continue;
    if (at + 2 > jpeg.size()) return std::nullopt;
    unsigned length = bigEndian16(jpeg, at);
    // The length counts its own two bytes, so a smaller one is malformed.
    if (length < 2) return std::nullopt;
    if (isFrameHeader(marker)) {
      // Length, precision, height, width.
      if (length < 7 || at + 7 > jpeg.size()) return std::nullopt;
      // From `at`: length at 0-1, precision at 2, height at 3-4, width at 5-6. Bytes 07 80 give
      // 1920.
      JpegSize size{bigEndian16(jpeg, at + 5), bigEndian16(jpeg, at + 3)};
      if (size.width == 0 || size.height == 0) return std::nullopt;
      return size;
    }
    // Lands just past the segment: with `at` 4 and length 16, the next marker is expected at 20.
    at += length;
  }
}

std::size_t jpegLengthWithEnd(std::string_view body) {
  std::size_t end = body.size();
  while (end > 0 && (body[end - 1] == '\r' || body[end - 1] == '\n' || body[end - 1] == '\0')) --end;
  // Four bytes are the least that hold both a start and an end marker.
  if (end < 4 || byteAt(body, end - 2) != 0xFF || byteAt(body, end - 1) != 0xD9) return 0;
  return end;
}

PictureCheck checkPicture(std::string_view body) {
  PictureCheck check;
  if (!startsWithImageStart(body)) return check;
  auto size = jpegFrameSize(body);
  if (!size) {
    check.verdict = PictureVerdict::noFrameHeader;
    return check;
  }
  check.size = *size;
  // Tested before the end marker, so an oversized picture that is also cut short counts as
  // tooLarge. Exactly 8000x5000 still passes.
  if (size->pixels() > maxPicturePixels) {
    check.verdict = PictureVerdict::tooLarge;
    return check;
  }
  check.length = jpegLengthWithEnd(body);
  check.verdict = check.length ? PictureVerdict::whole : PictureVerdict::noEndMarker;
  return check;
}

std::string describe(const PictureCheck& check) {
  switch (check.verdict) {
    case PictureVerdict::whole:
      return "";
    case PictureVerdict::notJpeg:
      return "answer is no JPEG picture";
    case PictureVerdict::noFrameHeader:
      return "picture without a frame header";
    case PictureVerdict::noEndMarker:
      return "picture without its end marker";
    case PictureVerdict::tooLarge:
      return "picture of " + std::to_string(check.size.width) + "x" + std::to_string(check.size.height) + " is over " +
             std::to_string(maxPicturePixels / 1'000'000) + " megapixels";
  }
  return "";
}
