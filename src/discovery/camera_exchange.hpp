// One request to a camera through libcurl, for discovery: a SOAP POST to an ONVIF service, or an
// RTSP OPTIONS or DESCRIBE. Blocking, bounded by its time-out: call it off the io thread.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace discovery {

struct CameraAnswer {
  bool answered = false;  // a status line came back
  long status = 0;
  std::string body;
  bool refusedSelf = false;  // the address was this service itself: not asked
};

// The largest answer read; a camera's SOAP answer or SDP is a few kilobytes.
inline constexpr std::size_t maxCameraAnswerBytes = 512 * 1024;

// POSTs `envelope` to `url` (http or https only, no redirects). With a user name, an HTTP Digest
// challenge is answered; nothing else of HTTP authentication is offered, Basic would put the
// password on the network as it is.
CameraAnswer soapPost(const std::string& url, std::string_view action, const std::string& envelope,
                      std::string_view user, std::string_view password, std::chrono::milliseconds timeout);

enum class RtspMethod { options, describe };
// One RTSP request to `url` (rtsp only); with a user name, the camera's Basic or Digest challenge is
// answered, whichever it asks for.
CameraAnswer rtspRequest(const std::string& url, RtspMethod method, std::string_view user, std::string_view password,
                         std::chrono::milliseconds timeout);

}  // namespace discovery
