#pragma once

// Whom a camera connection is for. A viewer on another machine (--listen-all) may not make the
// service reach this machine's own addresses: its loopback-only servers are not the neighbours' to
// read. Its cameras run apart from this machine's own viewers' (one connection more when both watch
// one camera), and every connection they make, redirects included, keeps off this machine.
enum class CameraReach { anywhere, notThisMachine };

#include <string>

// The registry's key for a camera URL: the URL itself, or for viewers on other machines the URL
// behind a control character, which no camera URL the service takes can hold.
inline std::string cameraRegistryKey(const std::string& streamURL, CameraReach reach) {
  return reach == CameraReach::anywhere ? streamURL : "\x01" + streamURL;
}
