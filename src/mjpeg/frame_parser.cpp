#include "mjpeg/frame_parser.hpp"

#include <strings.h>

#include <charconv>

namespace {

constexpr std::string_view boundaryLine = "--frame";
// A part head is a few short lines; one that does not end within this is garbage.
constexpr size_t maxHeadBytes = 8 * 1024;

std::string_view trimmed(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

std::optional<size_t> contentLengthOf(std::string_view head) {
  constexpr std::string_view name = "content-length:";
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (line.size() < name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) continue;
    std::string_view value = trimmed(line.substr(name.size()));
    size_t length = 0;
    auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc() || rest != value.data() + value.size()) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

}  // namespace

bool isWholeJPEG(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.starts_with("\xFF\xD8") && bytes.ends_with("\xFF\xD9");
}

void FrameParser::append(std::string_view bytes) {
  // Parsed bytes are dropped here rather than on every step: one move per read at most.
  if (offset_ > 0) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

void FrameParser::consume(size_t count) { offset_ += count; }

// Finds the next boundary line and moves past it; false until one has arrived whole.
bool FrameParser::findBoundary() {
  for (;;) {
    std::string_view rest = unread();
    size_t at = rest.find(boundaryLine);
    if (at == std::string_view::npos) {
      // Keep what could be the start of a boundary that is still on its way.
      if (rest.size() > boundaryLine.size()) consume(rest.size() - boundaryLine.size());
      return false;
    }
    size_t lineEnd = rest.find('\n', at);
    if (lineEnd == std::string_view::npos) {
      consume(at);
      return false;
    }
    std::string_view tail = trimmed(rest.substr(at + boundaryLine.size(), lineEnd - at - boundaryLine.size()));
    consume(lineEnd + 1);
    // "--frame" alone opens a part; "--frame--" closes the stream; anything else is not ours.
    if (tail.empty()) return true;
  }
}

// Reads a part head up to its blank line; false until it has arrived whole.
bool FrameParser::readHead() {
  std::string_view rest = unread();
  // A part may have no header lines at all: its blank line comes first.
  for (std::string_view blank : {"\r\n", "\n"}) {
    if (rest.starts_with(blank)) {
      contentLength_.reset();
      consume(blank.size());
      return true;
    }
  }
  if (rest.size() < 2) return false;
  size_t end = rest.find("\n\r\n");
  size_t endLength = 3;
  size_t bare = rest.find("\n\n");
  if (bare != std::string_view::npos && (end == std::string_view::npos || bare < end)) {
    end = bare;
    endLength = 2;
  }
  if (end == std::string_view::npos) {
    if (rest.size() > maxHeadBytes) {
      consume(rest.size());
      ++skippedParts_;
      state_ = State::boundary;
    }
    return false;
  }
  contentLength_ = contentLengthOf(rest.substr(0, end + 1));
  consume(end + endLength);
  return true;
}

std::optional<std::string> FrameParser::readBody(bool& progressed) {
  std::string_view rest = unread();
  progressed = false;
  size_t bodyLength;
  size_t consumed;
  if (contentLength_ && *contentLength_ <= maxFrameBytes) {
    if (rest.size() < *contentLength_) return std::nullopt;
    bodyLength = consumed = *contentLength_;
  } else {
    // No usable length: the part runs up to the next boundary line.
    size_t next = rest.find("\n--frame");
    if (next == std::string_view::npos) {
      if (rest.size() > maxFrameBytes) {
        consume(rest.size());
        ++skippedParts_;
        state_ = State::boundary;
        progressed = true;
      }
      return std::nullopt;
    }
    consumed = next + 1;
    bodyLength = next > 0 && rest[next - 1] == '\r' ? next - 1 : next;
  }
  std::string_view body = rest.substr(0, bodyLength);
  progressed = true;
  state_ = State::boundary;
  std::optional<std::string> frame;
  if (isWholeJPEG(body))
    frame.emplace(body);
  else
    ++skippedParts_;
  consume(consumed);
  return frame;
}

std::optional<std::string> FrameParser::next() {
  for (;;) {
    switch (state_) {
      case State::boundary:
        if (!findBoundary()) return std::nullopt;
        state_ = State::head;
        break;
      case State::head:
        if (!readHead()) return std::nullopt;
        state_ = State::body;
        break;
      case State::body: {
        bool progressed = false;
        auto frame = readBody(progressed);
        if (frame) return frame;
        if (!progressed) return std::nullopt;
        break;
      }
    }
  }
}
