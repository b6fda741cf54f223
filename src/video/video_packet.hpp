// A camera's own video as the service passes it on: its description and its packets.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

using SharedBytes = std::shared_ptr<const std::string>;

// The largest camera picture taken: an 8K key frame of the finest quality stays below it. A camera
// that sends a larger one fails with that reason, rather than the service holding whatever comes.
constexpr std::uint64_t maxVideoPacketBytes = 16 * 1024 * 1024;

// What a decoder needs to know of a camera's video before its first packet.
struct VideoDescription {
  std::string fourcc;        // "H264", "HEVC", "MJPG", ...
  std::string codecPrivate;  // the decoder configuration (avcC, hvcC), as ffmpeg names it
  int width = 0;
  int height = 0;
  std::int64_t timeBaseNum = 1;  // packet timestamps count in timeBaseNum / timeBaseDen seconds
  std::int64_t timeBaseDen = 1000;
  int decodeDelay = 0;
};

// One packet of the camera's video: for H.264 and H.265 one access unit, for MJPEG one picture.
struct VideoPacket {
  SharedBytes data;      // one copy, however many users the packet has
  std::int64_t pts = 0;  // in the description's time base
  bool key = false;
};
