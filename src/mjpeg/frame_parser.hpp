// Splits a transcoder's multipart JPEG output ("--frame", a part head, a JPEG, again and again)
// into whole JPEG frames, so that the relay can frame them itself and drop stale ones whole.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A frame larger than this is no camera picture; it is skipped, never buffered further.
constexpr size_t maxFrameBytes = 16 * 1024 * 1024;

class FrameParser {
 public:
  // Takes the next bytes of the transcoder's output.
  void append(std::string_view bytes);

  // The next whole frame found so far, or nothing until more bytes arrive. A part that is not a
  // whole JPEG (no FF D8 at its start, no FF D9 at its end), a head that never ends, and bytes
  // outside any part are skipped.
  std::optional<std::string> next();

  // Parts skipped because they held no whole JPEG.
  size_t skippedParts() const { return skippedParts_; }

 private:
  enum class State { boundary, head, body };

  bool findBoundary();
  bool readHead();
  std::optional<std::string> readBody(bool& progressed);
  void consume(size_t count);
  std::string_view unread() const { return std::string_view(buffer_).substr(offset_); }

  std::string buffer_;
  size_t offset_ = 0;  // bytes of buffer_ already parsed
  State state_ = State::boundary;
  std::optional<size_t> contentLength_;
  size_t skippedParts_ = 0;
};

// True for bytes that start like a JPEG (FF D8) and end like one (FF D9).
bool isWholeJPEG(std::string_view bytes);
