/*
 * Builds codec strings from H.264 bytes and detects sequence parameter sets, walking Annex B input
 * unit by unit until a visitor returns true and reading a configuration record directly.
 */
#include "video/h264.hpp"

#include <cstdio>

namespace {

// The NAL units of an Annex B byte stream, each without its start code.
template <class Visit>
void forEachNalUnit(std::string_view stream, Visit visit) {
  // The explicit length is needed: from the bare literal the view would end at the first zero and
  // be empty.
  static constexpr std::string_view startCode("\0\0\1", 3);
  size_t at = stream.find(startCode);
  while (at != std::string_view::npos) {
    size_t begin = at + startCode.size();
    size_t next = stream.find(startCode, begin);
    size_t end = next == std::string_view::npos ? stream.size() : next;
    // A four-byte start code leaves its leading zero at the end of the unit before.
    while (end > begin && next != std::string_view::npos && stream[end - 1] == '\0') --end;
    // Empty units are skipped, so a visitor may read unit[0] unchecked.
    if (end > begin && visit(stream.substr(begin, end - begin))) return;
    at = next;
  }
}

std::optional<std::string> codecFromSequenceParameterSet(std::string_view sps) {
  // The NAL header, then profile, constraint flags and level.
  if (sps.size() < 4) return std::nullopt;
  char text[16];
  // Without the casts, a byte of 0x80 or more could sign-extend and print as eight digits.
  std::snprintf(text, sizeof text, "avc1.%02X%02X%02X", static_cast<unsigned char>(sps[1]),
                static_cast<unsigned char>(sps[2]), static_cast<unsigned char>(sps[3]));
  return std::string(text);
}

}  // namespace

bool startsWithStartCode(std::string_view bytes) {
  return bytes.starts_with(std::string_view("\0\0\1", 3)) || bytes.starts_with(std::string_view("\0\0\0\1", 4));
}

std::optional<std::string> codecFromAnnexB(std::string_view stream) {
  std::optional<std::string> codec;
  forEachNalUnit(stream, [&](std::string_view unit) {
    // The low five bits are the unit type: 0x67 & 0x1F is 7, a sequence parameter set.
    if ((static_cast<unsigned char>(unit[0]) & 0x1F) != 7) return false;
    codec = codecFromSequenceParameterSet(unit);
    return true;
  });
  return codec;
}

bool holdsParameterSets(std::string_view accessUnit) {
  bool found = false;
  forEachNalUnit(accessUnit, [&](std::string_view unit) {
    found = (static_cast<unsigned char>(unit[0]) & 0x1F) == 7;
    return found;
  });
  return found;
}

std::optional<std::string> webCodecString(const VideoDescription& video) {
  if (video.fourcc != "H264") return std::nullopt;
  std::string_view config = video.codecPrivate;
  // A configuration record opens with version 1 and holds profile, constraints and level at the
  // same offsets as a parameter set: 01 64 00 1F gives avc1.64001F.
  if (!config.empty() && config[0] == 1) return codecFromSequenceParameterSet(config);
  return codecFromAnnexB(config);
}
