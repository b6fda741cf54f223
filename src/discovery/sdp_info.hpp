// What a camera's SDP tells of its video: the codec, and the picture size from the sequence
// parameter set it carries (H.264 sprop-parameter-sets, H.265 sprop-sps).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace discovery {

struct VideoInfo {
  std::string codec;  // "h264", "h265", "jpeg", ... lowercase; "" when the SDP has no video
  int width = 0;
  int height = 0;
  double fps = 0;             // from a=framerate; 0 when absent
  std::string parameterSets;  // as the SDP gives them, to tell one stream from another
};

// Nothing when the SDP describes no video.
std::optional<VideoInfo> videoInfoFromSdp(std::string_view sdp);

struct PictureSize {
  int width = 0;
  int height = 0;
};
// The displayed size a sequence parameter set (NAL unit with its header, emulation prevention
// bytes in place) gives; nothing when it does not read as one.
std::optional<PictureSize> h264PictureSize(std::string_view spsNal);
std::optional<PictureSize> h265PictureSize(std::string_view spsNal);

}  // namespace discovery
