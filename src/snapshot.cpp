#include "snapshot.hpp"

void feedSnapshots(UniqueFd stdinWriter, StopSignal& stop, std::string /*streamURL*/) {
  // Polling arrives with the snapshot client; until then the transcoder's input stays silent.
  while (!stop.waitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1))) {
  }
  stdinWriter.reset();
}
