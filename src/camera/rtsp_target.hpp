// Where an RTSP camera's connection goes: the camera's host resolved once, so that the credential
// hold counts the camera by its address (a dozen names of one camera are one account) and ffmpeg
// connects to that very address, not to whatever a second look-up of the name might give.
#pragma once
#include "camera/camera_url.hpp"
#include "camera/credential_hold.hpp"
#include "common/one_shot_event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>

class RTSPTarget {
 public:
  // The camera as written, for a host that did not resolve: ffmpeg then tries, and says why not.
  RTSPTarget(const CameraURL& camera, CredentialHold& hold);
  RTSPTarget(const CameraURL& camera, CredentialHold& hold, const boost::asio::ip::address& address, int port);

  // The URL ffmpeg gets: the resolved address in place of the host, the password percent-encoded.
  const std::string& inputURL() const { return inputURL_; }
  bool resolved() const { return address_.has_value(); }
  // Resolved, to an address that is not this machine's.
  bool isElsewhere() const;

  // The credential hold, by the account as written and at the address.
  std::optional<HeldRefusal> held() const;
  void refused(int status) const;
  void accepted() const;

 private:
  CredentialHold* hold_;
  std::string url_;
  std::string inputURL_;
  std::optional<std::string> address_;
  int port_ = 0;
};

// Resolves the camera's host off the io thread (asio's resolver runs the look-up on a thread of
// its own). Without a result, the camera as written; nothing once `stop` is raised. Its logins go
// by `hold`.
boost::asio::awaitable<std::optional<RTSPTarget>> resolveRTSPTarget(const CameraURL& camera, CredentialHold& hold,
                                                                    OneShotEvent& stop);

// The camera URL with its host replaced by `address` (IPv6 in brackets), port, user part, path and
// query as written, then its password percent-encoded as encodeRTSPPassword does.
std::string rtspURLAt(const CameraURL& camera, const boost::asio::ip::address& address);
