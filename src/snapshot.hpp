#pragma once
#include "one_shot_event.hpp"
#include "unique_fd.hpp"

#include <string>

// Feeds a snapshot camera into the transcoder: polls `streamURL` every 33 ms and writes each JPEG
// whole into `stdinWriter`, until `stop` is raised. Runs on a thread of its own; closes the writer
// on its way out.
void feedSnapshots(UniqueFd stdinWriter, StopSignal& stop, std::string streamURL);
