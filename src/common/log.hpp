#pragma once
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

// The process-wide logger. Nothing here waits on standard error: a writer thread of its own does
// the writing, and while standard error is not being read, lines beyond a bounded backlog are
// dropped and counted; one line says how many once writing flows again.

// Writes one line to standard error behind a "YYYY/MM/DD HH:MM:SS " local-time prefix. Control
// characters in `text` are written escaped (escapeControlCharacters), so that every line of the log
// starts where the program started it, whatever a camera URL holds.
void logLine(std::string_view text);

// What ended a coroutine or thread by an exception, for its log line.
std::string describeException(const std::exception_ptr& error);

// `text` with every control character (below 0x20, and 0x7f) written as an escape: "\n", "\r", "\t"
// or "\xHH"; a backslash becomes "\\" so that an escape in the log is never ambiguous.
std::string escapeControlCharacters(std::string_view text);

// Writes text to standard error as it is, in one piece, so lines of concurrent writers never
// interleave.
void writeStderr(std::string_view text);

// Waits until everything accepted so far has been written, or the time is up; true when written.
// For a process about to end without running destructors.
bool flushLog(std::chrono::milliseconds limit);
