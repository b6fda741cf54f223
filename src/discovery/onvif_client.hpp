// An ONVIF camera's streams, read from its device service: the clock first, then the media
// service (Media2 where the device has it, for its H.265 profiles), its profiles and their URIs.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace discovery {

struct StreamOffer {
  std::string url;    // rtsp://, with the user's credentials when the camera's URI had none
  std::string kind;   // "main" for the largest picture, "sub" for the others
  std::string codec;  // "h264", "h265", "jpeg", ...
  int width = 0;
  int height = 0;
  double fps = 0;
  std::string snapshotUrl;  // "" when the camera offers none
  std::string name;         // the profile's
};

enum class StreamsFailure {
  none,
  loginRefused,  // the camera refused the user name and password, in every form offered
  noAnswer,      // nothing answered at the address, or not within the time
  notOnvif,      // something answered, but no ONVIF device service
  noStreams,     // the camera answered but offers no video
};

struct StreamsResult {
  StreamsFailure failure = StreamsFailure::none;
  std::vector<StreamOffer> streams;
};

std::string_view failureName(StreamsFailure failure);

// Bounds of one device's exchange: each request, and the whole of it.
inline constexpr auto onvifRequestTimeout = std::chrono::milliseconds(2000);
inline constexpr auto onvifExchangeLimit = std::chrono::milliseconds(5000);

// Blocking, at most onvifExchangeLimit: call it off the io thread. `deviceXAddr` is the device
// service's URL (http or https).
StreamsResult readOnvifStreams(const std::string& deviceXAddr, std::string_view user, std::string_view password);

// Whether an ONVIF device service answers at `deviceXAddr` (its clock, asked without a login).
bool answersOnvif(const std::string& deviceXAddr, std::chrono::milliseconds timeout);

// The WS-Security UsernameToken password digest: Base64(SHA-1(nonce + created + password)).
std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password);

}  // namespace discovery
