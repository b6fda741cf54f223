/*
 * Keeps the packets since the latest key frame, within a byte and a time bound.
 */
#include "camera/kept_group.hpp"

void KeptGroup::add(const VideoPacket& packet, Clock::time_point now) {
  size_t size = packet.data ? packet.data->size() : 0;
  if (packet.key) {
    clear();
    groupStart_ = now;
  } else if (packets_.empty()) {
    return;
  } else if (bytes_ + size > maxBytes_ || now - groupStart_ > maxSpan_) {
    clear();
    return;
  }
  // Only an oversized key frame gets here; no group opens then.
  if (size > maxBytes_) return;
  packets_.push_back(packet);
  bytes_ += size;
}

void KeptGroup::clear() {
  packets_.clear();
  bytes_ = 0;
}
