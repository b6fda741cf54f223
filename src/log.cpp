/*
 * Builds each log line whole, time prefix first, and hands it to standard error in a single call.
 */
#include "log.hpp"

#include "unique_fd.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The prefix takes 20 characters, which leaves room for the terminating null.
  char prefix[32];
  size_t prefixLength = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(prefixLength + text.size() + 1);
  line.append(prefix, prefixLength).append(text).push_back('\n');
  writeStderr(line);
}
