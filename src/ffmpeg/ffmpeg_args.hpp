// ffmpeg's command lines: the copying connection to an RTSP camera and the transcoders.
#pragma once
#include "mjpeg/width_steps.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
