/*
 * Picks the ffmpeg binary by probing the disk on each call, against an executable directory worked
 * out once during static initialisation, so a later change of working directory moves only the
 * second candidate.
 */
#include "ffmpeg/ffmpeg_path.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace {

bool pathExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> currentExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without a readable link, executableDirectory falls back to ".".
  if (error) return std::nullopt;
  return path.string();
}

std::string currentDirectory() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string(".") : path.string();
}

// Fixed once, at program start, like the executable's own location.
const std::string startupExecutableDir = executableDirectory(currentExecutablePath(), currentDirectory());

}  // namespace

std::string executableDirectory(const std::optional<std::string>& executablePath, const std::string& startDir) {
  if (!executablePath || executablePath->empty()) return ".";
  std::filesystem::path path(*executablePath);
  if (path.is_relative()) path = std::filesystem::path(startDir) / path;
  // Normalised before the last component is dropped, so "/srv/app/../tool/serve" gives
  // "/srv/tool"; purely textual, no symlink is followed.
  std::string dir = path.lexically_normal().parent_path().lexically_normal().string();
  if (dir.empty()) return ".";
  // The size check keeps the root: "/serve" gives "/", which must not become empty.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string findFfmpeg(const std::string& executableDir) {
  std::string besideExecutable = (std::filesystem::path(executableDir) / "bin" / "ffmpeg").lexically_normal().string();
  if (pathExists(besideExecutable)) return besideExecutable;
  if (pathExists("bin/ffmpeg")) return "bin/ffmpeg";
  // Having no slash, this name makes findProgram search PATH; the two above are tried as they
  // stand.
  return "ffmpeg";
}

std::string getFfmpegPath() { return findFfmpeg(startupExecutableDir); }
