// What the video socket reads of an H.264 stream: start codes, parameter sets, the codec string.
#pragma once
#include "video/video_packet.hpp"

#include <optional>
#include <string>
#include <string_view>

// Whether `bytes` begin with an Annex B start code (three or four bytes).
bool startsWithStartCode(std::string_view bytes);

// The codec string of the first sequence parameter set in an Annex B stream, if it holds one.
std::optional<std::string> codecFromAnnexB(std::string_view stream);

// Whether an Annex B access unit carries its own sequence parameter set.
bool holdsParameterSets(std::string_view accessUnit);

// The WebCodecs codec string for a camera's video ("avc1.64001F"), or nothing for a codec the page
// is not offered.
std::optional<std::string> webCodecString(const VideoDescription& video);
