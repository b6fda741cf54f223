#include "discovery/sdp_info.hpp"

#include "discovery/discovery_text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace discovery {
namespace {

// Reads the bits of a NAL unit's payload, emulation prevention bytes removed.
class BitReader {
 public:
  explicit BitReader(std::string_view nal, std::size_t headerBytes) {
    int zeros = 0;
    for (std::size_t i = headerBytes; i < nal.size(); ++i) {
      auto byte = static_cast<std::uint8_t>(nal[i]);
      if (zeros >= 2 && byte == 3) {
        zeros = 0;
        continue;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      bytes_.push_back(byte);
    }
  }

  bool failed() const { return failed_; }

  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }

  void skip(int count) {
    for (int i = 0; i < count; ++i) bit();
  }

  // Exp-Golomb, as H.264 and H.265 code their numbers.
  std::uint32_t ue() {
    int leadingZeros = 0;
    while (!failed_ && bit() == 0) {
      if (++leadingZeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    return (1u << leadingZeros) - 1 + bits(leadingZeros);
  }

  std::int32_t se() {
    std::uint32_t code = ue();
    return (code & 1) ? static_cast<std::int32_t>((code + 1) / 2) : -static_cast<std::int32_t>(code / 2);
  }

 private:
  std::uint32_t bit() {
    if (position_ >= bytes_.size() * 8) {
      failed_ = true;
      return 0;
    }
    std::uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
    ++position_;
    return value;
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

void skipScalingList(BitReader& reader, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !reader.failed(); ++j) {
    // The delta is read as the bits say, whatever its size: kept in 64 bits, a hostile one cannot
    // overflow the sum.
    if (next != 0) next = static_cast<int>(((static_cast<std::int64_t>(last) + reader.se()) % 256 + 256) % 256);
    last = next == 0 ? last : next;
  }
}

bool plausible(const PictureSize& size) {
  return size.width > 0 && size.height > 0 && size.width <= 16384 && size.height <= 16384;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The value of `key=` in an fmtp parameter list ("a; b=c; key=value"), or "".
std::string fmtpValue(std::string_view parameters, std::string_view key) {
  std::size_t at = 0;
  while (at < parameters.size()) {
    auto end = parameters.find(';', at);
    std::string_view pair = parameters.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    auto equals = pair.find('=');
    if (equals != std::string_view::npos && lowercase(pair.substr(0, equals)) == key)
      return std::string(pair.substr(equals + 1));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

}  // namespace

std::optional<PictureSize> h264PictureSize(std::string_view spsNal) {
  if (spsNal.empty() || (static_cast<std::uint8_t>(spsNal[0]) & 0x1F) != 7) return std::nullopt;
  BitReader r(spsNal, 1);
  std::uint32_t profile = r.bits(8);
  r.skip(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  std::uint32_t chromaFormat = 1;
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
      profile == 135) {
    chromaFormat = r.ue();
    if (chromaFormat == 3) r.skip(1);
    r.ue();  // bit depth luma
    r.ue();  // bit depth chroma
    r.skip(1);
    if (r.bits(1)) {
      for (int i = 0; i < (chromaFormat == 3 ? 12 : 8) && !r.failed(); ++i)
        if (r.bits(1)) skipScalingList(r, i < 6 ? 16 : 64);
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  std::uint32_t pocType = r.ue();
  if (pocType == 0) {
    r.ue();
  } else if (pocType == 1) {
    r.skip(1);
    r.se();
    r.se();
    std::uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
  }
  r.ue();     // max_num_ref_frames
  r.skip(1);  // gaps_in_frame_num_value_allowed_flag
  std::uint32_t widthInMbs = r.ue() + 1;
  std::uint32_t heightInMapUnits = r.ue() + 1;
  std::uint32_t frameMbsOnly = r.bits(1);
  if (!frameMbsOnly) r.skip(1);
  r.skip(1);  // direct_8x8_inference_flag
  std::uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (r.bits(1)) {
    cropLeft = r.ue();
    cropRight = r.ue();
    cropTop = r.ue();
    cropBottom = r.ue();
  }
  if (r.failed() || widthInMbs > 1024 || heightInMapUnits > 1024) return std::nullopt;
  std::uint32_t cropUnitX = chromaFormat == 0 || chromaFormat == 3 ? 1 : 2;
  std::uint32_t cropUnitY = (chromaFormat == 1 ? 2 : 1) * (2 - frameMbsOnly);
  if (chromaFormat == 0) cropUnitY = 2 - frameMbsOnly;
  PictureSize size;
  size.width = static_cast<int>(widthInMbs * 16) - static_cast<int>(cropUnitX * (cropLeft + cropRight));
  size.height = static_cast<int>((2 - frameMbsOnly) * heightInMapUnits * 16) -
                static_cast<int>(cropUnitY * (cropTop + cropBottom));
  if (!plausible(size)) return std::nullopt;
  return size;
}

std::optional<PictureSize> h265PictureSize(std::string_view spsNal) {
  if (spsNal.size() < 2 || ((static_cast<std::uint8_t>(spsNal[0]) >> 1) & 0x3F) != 33) return std::nullopt;
  BitReader r(spsNal, 2);
  r.skip(4);  // sps_video_parameter_set_id
  std::uint32_t maxSubLayersMinus1 = r.bits(3);
  r.skip(1);
  // profile_tier_level: the general part, then what each sub-layer says it carries.
  r.skip(88);
  r.skip(8);  // general_level_idc
  std::vector<std::pair<bool, bool>> subLayers;
  for (std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    bool profilePresent = r.bits(1);
    bool levelPresent = r.bits(1);
    subLayers.emplace_back(profilePresent, levelPresent);
  }
  if (maxSubLayersMinus1 > 0)
    for (std::uint32_t i = maxSubLayersMinus1; i < 8; ++i) r.skip(2);
  for (auto [profilePresent, levelPresent] : subLayers) {
    if (profilePresent) r.skip(88);
    if (levelPresent) r.skip(8);
  }
  r.ue();  // sps_seq_parameter_set_id
  std::uint32_t chromaFormat = r.ue();
  if (chromaFormat == 3) r.skip(1);
  std::uint32_t width = r.ue();
  std::uint32_t height = r.ue();
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
  if (r.bits(1)) {
    left = r.ue();
    right = r.ue();
    top = r.ue();
    bottom = r.ue();
  }
  if (r.failed() || width > 16384 || height > 16384 || chromaFormat > 3) return std::nullopt;
  std::uint32_t unitX = chromaFormat == 1 || chromaFormat == 2 ? 2 : 1;
  std::uint32_t unitY = chromaFormat == 1 ? 2 : 1;
  PictureSize size{static_cast<int>(width) - static_cast<int>(unitX * (left + right)),
                   static_cast<int>(height) - static_cast<int>(unitY * (top + bottom))};
  if (!plausible(size)) return std::nullopt;
  return size;
}

std::optional<VideoInfo> videoInfoFromSdp(std::string_view sdp) {
  VideoInfo info;
  bool inVideo = false, sawVideo = false;
  std::string payloadType;
  std::string fmtp;
  int dimensionsWidth = 0, dimensionsHeight = 0;
  std::size_t at = 0;
  while (at < sdp.size()) {
    auto end = sdp.find('\n', at);
    std::string_view line = sdp.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? sdp.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("m=")) {
      if (sawVideo) break;  // the first video section is the one played
      inVideo = line.starts_with("m=video ");
      if (inVideo) {
        sawVideo = true;
        // m=video <port> <proto> <first payload type> ...
        std::string_view rest = line.substr(8);
        for (int field = 0; field < 2; ++field) {
          auto blank = rest.find(' ');
          rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        }
        payloadType = std::string(rest.substr(0, rest.find(' ')));
        if (payloadType == "26") info.codec = "jpeg";
      }
      continue;
    }
    if (!inVideo) continue;
    auto attributeFor = [&](std::string_view prefix) -> std::optional<std::string_view> {
      std::string full = std::string(prefix) + payloadType + " ";
      if (!line.starts_with(full)) return std::nullopt;
      return line.substr(full.size());
    };
    if (auto rtpmap = attributeFor("a=rtpmap:")) {
      std::string encoding = lowercase(rtpmap->substr(0, rtpmap->find('/')));
      info.codec = encoding == "hevc" ? "h265" : encoding;
    } else if (auto parameters = attributeFor("a=fmtp:")) {
      fmtp = std::string(*parameters);
    } else if (line.starts_with("a=framerate:")) {
      info.fps = std::strtod(std::string(line.substr(12)).c_str(), nullptr);
      if (!(info.fps > 0 && info.fps <= 1000)) info.fps = 0;
    } else if (line.starts_with("a=x-dimensions:")) {
      std::string value(line.substr(15));
      dimensionsWidth = std::atoi(value.c_str());
      auto comma = value.find(',');
      if (comma != std::string::npos) dimensionsHeight = std::atoi(value.c_str() + comma + 1);
    }
  }
  if (!sawVideo) return std::nullopt;
  std::optional<PictureSize> size;
  if (info.codec == "h264") {
    info.parameterSets = fmtpValue(fmtp, "sprop-parameter-sets");
    std::string firstSet = info.parameterSets.substr(0, info.parameterSets.find(','));
    if (auto nal = base64Decode(firstSet)) size = h264PictureSize(*nal);
  } else if (info.codec == "h265") {
    info.parameterSets = fmtpValue(fmtp, "sprop-sps");
    if (auto nal = base64Decode(info.parameterSets)) size = h265PictureSize(*nal);
    info.parameterSets += "," + fmtpValue(fmtp, "sprop-pps");
  }
  if (size) {
    info.width = size->width;
    info.height = size->height;
  } else if (dimensionsWidth > 0 && dimensionsHeight > 0 && dimensionsWidth <= 16384 && dimensionsHeight <= 16384) {
    info.width = dimensionsWidth;
    info.height = dimensionsHeight;
  }
  return info;
}

}  // namespace discovery
