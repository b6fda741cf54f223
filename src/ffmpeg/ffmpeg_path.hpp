// Which ffmpeg the program starts.
#pragma once
#include <optional>
#include <string>

// The ffmpeg to start: "bin/ffmpeg" beside our executable, else "bin/ffmpeg" under the current
// directory, else the bare name "ffmpeg" for a search along PATH. Decided afresh on every call.
std::string getFfmpegPath();

// The same choice for a given executable directory; getFfmpegPath passes the one fixed at start.
std::string findFfmpeg(const std::string& executableDir);

// Directory part of the executable path, made absolute against the start-up directory and cleaned;
// "." when the path is unknown.
std::string executableDirectory(const std::optional<std::string>& executablePath, const std::string& startDir);
