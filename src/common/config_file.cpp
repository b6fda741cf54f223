/*
 * Finds the configuration directory from the environment, reads whole files and replaces them
 * through a temporary one. A write fills a hidden sibling of the target, syncs and closes it, and
 * only then renames it over the target; a step that fails before that removes the sibling.
 */
#include "common/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

std::optional<std::filesystem::path> configDirectory() {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules ignore a relative value.
  if (configHome && configHome[0] == '/') return std::filesystem::path(configHome) / "pellucam";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / "pellucam";
  return std::nullopt;
}

std::optional<std::string> readConfigFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool writeConfigFile(const std::filesystem::path& file, std::string_view content) {
  std::error_code ec;
  std::filesystem::path directory = file.parent_path();
  if (!std::filesystem::is_directory(directory, ec)) {
    std::filesystem::create_directories(directory, ec);
    if (ec) return false;
    ::chmod(directory.c_str(), 0700);
  }
  // Beside the target, because rename cannot cross file systems. mkostemp fills in the X's in
  // place, so this string then holds the real name.
  std::string temporary = (directory / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::fchmod(fd, 0600) == 0;
  for (size_t done = 0; written && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as failure too, or the loop could turn without progress.
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  // On disk before the rename, or a crash could leave the new name on an empty file.
  written = written && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write.
  written = ::close(fd) == 0 && written;
  if (written && ::rename(temporary.c_str(), file.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}
