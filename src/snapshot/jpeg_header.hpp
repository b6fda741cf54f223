// What the snapshot feeder needs to know about a camera's picture before ffmpeg decodes it: is it
// one whole JPEG, and how many pixels will decoding it cost.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Decoding a picture costs memory in proportion to its pixels: 8K (33 MP) is the largest a camera
// sends; a 16000x16000 picture would take about a gigabyte in one ffmpeg.
inline constexpr std::uint64_t maxPicturePixels = 40'000'000;

struct JpegSize {
  unsigned width = 0;
  unsigned height = 0;
  std::uint64_t pixels() const { return std::uint64_t{width} * height; }
  bool operator==(const JpegSize&) const = default;
};

// The width and height of the first frame header (SOF0 to SOF15) of `jpeg`, reading the markers
// from its start. Nothing when the bytes are no JPEG, end before a frame header, or the frame
// header leaves the height to a later marker (height 0), which no camera sends.
std::optional<JpegSize> jpegFrameSize(std::string_view jpeg);

// The length of `body` up to and including its end marker (FF D9), ignoring CR, LF and NUL bytes
// that some cameras append; 0 when the body does not end with one, as a picture cut short does not.
std::size_t jpegLengthWithEnd(std::string_view body);

enum class PictureVerdict { whole, notJpeg, noFrameHeader, noEndMarker, tooLarge };

struct PictureCheck {
  PictureVerdict verdict = PictureVerdict::notJpeg;
  JpegSize size;           // set from tooLarge on
  std::size_t length = 0;  // whole: the bytes to hand on, up to the end marker
};

// Whether `body` is one whole picture that ffmpeg may decode: a JPEG whose frame header asks for
// at most maxPicturePixels and which ends with its end marker.
PictureCheck checkPicture(std::string_view body);

// Why a fetched body is not handed to the transcoder, for the log; "" for a whole picture.
std::string describe(const PictureCheck& check);
