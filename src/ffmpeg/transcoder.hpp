#pragma once
#include "camera/camera_url.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The width pictures are encoded at when the viewer names none.
constexpr int defaultPictureWidth = 1280;

// The encoded width for a viewer's `w` (device pixels it shows the picture at): the smallest of
// 320, 480, 640, 960 and 1280 that is at least `w`. Anything but a positive whole number in ASCII
// digits, or a number above 1280, gives the default width.
int pictureWidthFor(std::optional<std::string_view> requestedWidth);

// ffmpeg's arguments after the program path.
// The one connection to an RTSP camera (`inputURL` already prepared by encodeRTSPPassword): its
// video copied as it comes, undecoded, in NUT on standard output.
// `fillMissingTimestamps`: for a camera whose packets come without timestamps (see
// FfmpegReport::missingTimestamps).
std::vector<std::string> rtspCopyArgs(const std::string& inputURL, bool fillMissingTimestamps = false);
// The transcoder of one width step of an RTSP camera, reading that copy (NUT) on standard input and
// its filters (transcoderFilters) on descriptor 3. The same for every width, so that one can
// be started before anyone asks for it.
std::vector<std::string> packetTranscoderArgs();
// A transcoder's filters: pictures before `firstShownPts` (a timestamp of the stream it reads) are decoded,
// since the pictures after them need them, but not encoded: a transcoder started on the pictures
// the camera sent since its last key frame shows only the newest of them.
std::string transcoderFilters(int width = defaultPictureWidth,
                              std::optional<std::int64_t> firstShownPts = std::nullopt);
// The transcoder of one width step of a snapshot camera: JPEG pictures on standard input.
std::vector<std::string> snapshotTranscoderArgs(int width = defaultPictureWidth);

// What the snapshot feeder writes before each picture of `imageBytes` bytes on the transcoder's
// standard input: a multipart part head that names the picture's length.
std::string snapshotPartHead(size_t imageBytes);

// The ffmpeg to start: "bin/ffmpeg" beside our executable, else "bin/ffmpeg" under the current
// directory, else the bare name "ffmpeg" for a search along PATH. Decided afresh on every call.
std::string getFfmpegPath();

// The same choice for a given executable directory; getFfmpegPath passes the one fixed at start.
std::string findFfmpeg(const std::string& executableDir);

// Directory part of the executable path, made absolute against the start-up directory and cleaned;
// "." when the path is unknown.
std::string executableDirectory(const std::optional<std::string>& executablePath, const std::string& startDir);

// The camera URL with the password of its user part (see CameraURL) percent-encoded, so that
// ffmpeg's URL parser reads it back whole. Anything not shaped like user:password@ is unchanged.
std::string encodeRTSPPassword(const CameraURL& camera);
std::string encodeRTSPPassword(std::string_view rawURL);
