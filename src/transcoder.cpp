/*
 * Builds the argument lists that turn a camera into a multipart JPEG stream on ffmpeg's standard
 * output, and finds the ffmpeg to run. isRTSPURL decides between two input setups, and both end in
 * the same output options. RTSP addresses have their password percent-encoded before they become
 * an argument. The one piece of state, the executable's directory, is set during static
 * initialisation and only read afterwards.
 */
#include "transcoder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

// Must stay in ascending order: pictureWidthFor takes the first entry that is wide enough.
constexpr int pictureWidths[] = {320, 480, 640, 960, 1280};

// ffmpeg applies options to the file named after them, so the input options must come first. The
// boundary tag has to match the "boundary=frame" that handleMJPEG announces, and the -1 lets the
// height follow the aspect ratio.
std::vector<std::string> withOutputArgs(std::vector<std::string> inputArgs, int width) {
  std::vector<std::string> outputArgs = {
      "-vf", "fps=30,scale=" + std::to_string(width) + ":-1,format=yuv420p", "-vcodec", "mjpeg", "-q:v", "5",
      "-f", "mpjpeg", "-boundary_tag", "frame", "pipe:1",
  };
  inputArgs.insert(inputArgs.end(), outputArgs.begin(), outputArgs.end());
  return inputArgs;
}

// Any stat failure counts as absent, a directory that may not be searched included.
bool pathExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> currentExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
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

// '%' is not kept, so one inside the password becomes "%25".
bool keepsPasswordByte(unsigned char byte) {
  if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) return true;
  switch (byte) {
    case '-': case '.': case '_': case '~':
    case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Rounds up to a listed width: "500" gives 640. Missing, empty, non-numeric and zero requests get
// the default.
int pictureWidthFor(std::optional<std::string_view> requestedWidth) {
  if (!requestedWidth || requestedWidth->empty()) return defaultPictureWidth;
  int wanted = 0;
  for (char c : *requestedWidth) {
    if (c < '0' || c > '9') return defaultPictureWidth;
    wanted = wanted * 10 + (c - '0');
    // However many digits follow, it stays above the largest width.
    if (wanted > defaultPictureWidth) return defaultPictureWidth;
  }
  if (wanted == 0) return defaultPictureWidth;
  for (int width : pictureWidths)
    if (width >= wanted) return width;
  return defaultPictureWidth;
}

// The analysis limit is in microseconds, so 10M allows up to 10 s.
std::vector<std::string> rtspTranscoderArgs(const std::string& inputURL, int width) {
  return withOutputArgs({"-rtsp_transport", "tcp", "-probesize", "10M", "-analyzeduration", "10M",
                         "-fflags", "nobuffer+genpts+discardcorrupt", "-i", inputURL},
                        width);
}

std::vector<std::string> snapshotTranscoderArgs(int width) {
  // The input is known: JPEG images at the polling rate. Left to probe, image2pipe held the first
  // picture back for seconds (until about 5 MB or 5 s of its assumed 25 images a second had come)
  // and stretched 30 images a second into 36 parts; the smallest probe takes the first image as it
  // comes, and the declared rate gives one part per image.
  return withOutputArgs({"-f", "image2pipe", "-framerate", "30", "-probesize", "32", "-analyzeduration", "0",
                         "-fpsprobesize", "0", "-vcodec", "mjpeg", "-i", "pipe:0"},
                        width);
}

bool isRTSPURL(std::string_view streamURL) { return streamURL.starts_with("rtsp://"); }

// Works on the text alone, without touching the disk: "build/../server" started in "/srv" gives
// "/srv".
std::string executableDirectory(const std::optional<std::string>& executablePath, const std::string& startDir) {
  if (!executablePath || executablePath->empty()) return ".";
  std::filesystem::path path(*executablePath);
  if (path.is_relative()) path = std::filesystem::path(startDir) / path;
  std::string dir = path.lexically_normal().parent_path().lexically_normal().string();
  if (dir.empty()) return ".";
  // The size check keeps the root directory "/" intact.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The bare name is the unchecked last resort, leaving the lookup to whoever starts it.
std::string findFfmpeg(const std::string& executableDir) {
  std::string besideExecutable = (std::filesystem::path(executableDir) / "bin" / "ffmpeg").lexically_normal().string();
  if (pathExists(besideExecutable)) return besideExecutable;
  if (pathExists("bin/ffmpeg")) return "bin/ffmpeg";
  return "ffmpeg";
}

// Searches on every call, so an ffmpeg added while the program runs is found by the next stream.
std::string getFfmpegPath() { return findFfmpeg(startupExecutableDir); }

// Only the password is rewritten: "p#1" becomes "p%231", as '#' is 0x23.
std::string encodeRTSPPassword(const CameraURL& camera) {
  if (!camera.hasUserInfo() || !camera.hasPassword()) return camera.text();
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  std::string encoded(camera.schemePart());
  encoded.append(camera.user()).push_back(':');
  // Unsigned, because a negative char would index outside hexDigits.
  for (unsigned char byte : camera.password()) {
    if (keepsPasswordByte(byte)) {
      encoded.push_back(static_cast<char>(byte));
    } else {
      encoded.push_back('%');
      encoded.push_back(hexDigits[byte >> 4]);
      encoded.push_back(hexDigits[byte & 0x0F]);
    }
  }
  encoded.push_back('@');
  encoded.append(camera.hostAndRest());
  return encoded;
}

std::string encodeRTSPPassword(std::string_view rawURL) { return encodeRTSPPassword(CameraURL(std::string(rawURL))); }
