// The framing between the service and its ffmpeg children for a camera's own video: NUT. A
// copying ffmpeg writes each packet the moment it has it, with its size up front, so that we can
// hand it on at once; and a decoding ffmpeg reads each packet we write the moment its last byte is
// in. Matroska, fragmented MP4 and MPEG-TS each held packets back in one direction or the other
// (bench/framing.py measures them).
#pragma once
#include "video/video_packet.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Reads the NUT stream of a copying ffmpeg as it comes, a video stream's description first, then
// its packets. Other streams' packets, info packets, repeated headers and indexes are skipped.
class NutReader {
 public:
  using Item = std::variant<VideoDescription, VideoPacket>;

  void append(std::string_view bytes);
  // The next description or packet, or nothing until more bytes arrive.
  std::optional<Item> next();
  // Set once the stream made no sense; nothing more comes out then.
  const std::string& error() const { return error_; }

 private:
  struct FrameCode {
    std::uint64_t flags = 0;
    std::uint64_t streamId = 0;
    std::uint64_t sizeMul = 1;
    std::uint64_t sizeLsb = 0;
    std::int64_t ptsDelta = 0;
    std::uint64_t reservedCount = 0;
    std::uint64_t headerIndex = 0;
  };
  struct Stream {
    std::uint64_t timeBaseId = 0;
    int msbPtsShift = 0;
    std::int64_t lastPts = 0;
  };
  class Cursor;

  std::optional<Item> parseOne(bool& needMore);
  bool readMainHeader(Cursor& packet);
  std::optional<VideoDescription> readStreamHeader(Cursor& packet);
  void readSyncpoint(Cursor& packet);
  std::optional<Item> readFrame(Cursor& in, bool& needMore);
  void fail(std::string why);

  std::string buffer_;
  size_t offset_ = 0;
  bool sawFileId_ = false;
  bool sawMainHeader_ = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> timeBases_;
  FrameCode frameCodes_[256];
  std::vector<std::string> elisionHeaders_{std::string()};
  std::vector<std::optional<Stream>> streams_;
  std::optional<std::uint64_t> videoStream_;
  std::string error_;
};

// Writes what a decoding ffmpeg reads on its standard input: the file head with the description,
// then one packet after another. Timestamps count from the first packet written, so a stream may
// start anywhere in the camera's.
class NutWriter {
 public:
  std::string fileHead(const VideoDescription& video);
  std::string packet(const VideoPacket& packet);
  // Where `pts` of the camera's falls in the written stream.
  std::int64_t writtenPts(std::int64_t pts) const;

 private:
  std::optional<std::int64_t> firstPts_;
  size_t sinceSyncpoint_ = 0;
};
