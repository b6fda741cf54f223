#pragma once
#include <string_view>

// Writes one line to standard error behind a "YYYY/MM/DD HH:MM:SS " local-time prefix.
void logLine(std::string_view text);

// Writes text to standard error as it is, in one write, so lines of concurrent writers never interleave.
void writeStderr(std::string_view text);
