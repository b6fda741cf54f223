// A camera known only by its address: ONVIF on the usual ports, else a table of the RTSP paths
// camera makers use, each asked with DESCRIBE.
#pragma once
#include "discovery/onvif_client.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace discovery {

struct RtspPathCandidate {
  std::string_view path;
  std::string_view kind;  // "main" or "sub"
};

// The table, in the order tried and offered.
extern const std::vector<RtspPathCandidate> rtspPathTable;

// Bounds: ONVIF is asked on its five ports at once, each for at most 1.5 s; RTSP's two usual
// ports (or the one given) get an OPTIONS of at most 1.5 s each, at once; then each port's first
// path alone (a refused login ends that port there), then at most rtspProbeConcurrency DESCRIBEs at
// a time, each for at most 2 s, none started after probeLimit from the start: a probe takes at most
// about probeLimit + 2 s, and makes at most 2 x 16 DESCRIBEs.
inline constexpr std::size_t rtspProbeConcurrency = 4;
inline constexpr auto probeLimit = std::chrono::milliseconds(6000);

// `address` is a host or host:port without scheme ("192.168.1.64", "cam.local:8554"); nothing is
// asked when it is not one. Blocking: call it off the io thread.
StreamsResult probeAddress(std::string_view address, std::string_view user, std::string_view password);

// The host and optional port of a bare address; false when it holds anything else (a scheme,
// a path, user information, blanks).
bool splitBareAddress(std::string_view address, std::string& host, unsigned short& port);

}  // namespace discovery
