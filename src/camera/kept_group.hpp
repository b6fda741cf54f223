// The pictures a camera sent since its last key frame: what a decoder that joins now needs to show
// the newest picture at once; and the skip up to the next key frame for a reader that fell behind.
#pragma once
#include "video/video_packet.hpp"

#include <chrono>
#include <span>
#include <vector>

// A group is kept up to these bounds; one that outgrows them (a camera whose key frames are
// further apart) is let go, and a decoder that joins then starts at the next key frame.
constexpr size_t keptGroupMaxBytes = 16 * 1024 * 1024;
constexpr auto keptGroupMaxSpan = std::chrono::seconds(10);

class KeptGroup {
 public:
  using Clock = std::chrono::steady_clock;
  explicit KeptGroup(size_t maxBytes = keptGroupMaxBytes, Clock::duration maxSpan = keptGroupMaxSpan)
      : maxBytes_(maxBytes), maxSpan_(maxSpan) {}

  // A key frame starts a new group; any other packet joins the open group, if there is one.
  void add(const VideoPacket& packet, Clock::time_point now = Clock::now());
  void clear();

  // Oldest first, starting at a key frame; empty while no group is open.
  std::span<const VideoPacket> packets() const { return packets_; }
  size_t bytes() const { return bytes_; }

 private:
  size_t maxBytes_;
  Clock::duration maxSpan_;
  std::vector<VideoPacket> packets_;
  size_t bytes_ = 0;
  Clock::time_point groupStart_;
};

// Where a reader of packets that build on each other (a transcoder's input, a page's player)
// starts, and picks up again after what waited for it was dropped: at a key frame.
class KeyFrameGate {
 public:
  // What waited was dropped: nothing passes before the next key frame.
  void skipAhead() { waiting_ = true; }
  // Whether a packet passes; a key frame opens the gate.
  bool admits(bool key) {
    if (waiting_ && !key) return false;
    waiting_ = false;
    return true;
  }
  bool waiting() const { return waiting_; }

 private:
  bool waiting_ = true;
};
