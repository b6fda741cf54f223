// A camera URL as a viewer sent it, taken apart once: the display mask, the RTSP password
// encoding and the snapshot client's credentials all read its user part the same way.
#pragma once
#include <string>
#include <string_view>

// Where the user part ends: at the last "@" of the authority when a valid host (and port) follows
// it, so that an "@" in the path or query of a camera with credentials stays in its path. A user
// part whose password holds "/", "?" or "#" leaves no valid host in the authority; it then runs
// to the last "@" of the URL, as it always does for a URL whose "@"-free authority is no host.
class CameraURL {
 public:
  explicit CameraURL(std::string text);

  const std::string& text() const { return text_; }
  // The first seven bytes are exactly "rtsp://".
  bool isRTSP() const;

  bool hasUserInfo() const { return hasUserInfo_; }
  // As written, escapes and all; the password is what follows the first ":" of the user part.
  std::string_view user() const;
  bool hasPassword() const { return passwordBegin_ != std::string::npos; }
  std::string_view password() const;
  // "scheme://" (or all before the user part when the URL has no "://").
  std::string_view schemePart() const { return std::string_view(text_).substr(0, authorityBegin_); }
  // Host, port, path, query and fragment: everything after the user part.
  std::string_view hostAndRest() const { return std::string_view(text_).substr(hostBegin_); }
  // Path and query as a request carries them: no fragment, "/" when the URL has no path.
  std::string requestTarget() const;

  // A control character, raw or percent-escaped: no camera address has one, and ffmpeg, which
  // decodes escapes, would echo it into its diagnostics as a line of the requester's making.
  bool hasControlCharacters() const;

  // For logs and labels: from the first "//" up to and including the last "@" after it becomes
  // "//***@", which always covers the user part.
  std::string masked() const;

 private:
  std::string text_;
  size_t authorityBegin_ = 0;  // just after "://"
  size_t hostBegin_ = 0;       // just after the user part's "@"
  bool hasUserInfo_ = false;
  size_t passwordBegin_ = std::string::npos;
};

// The camera URL with the password of its user part (see CameraURL) percent-encoded, so that
// ffmpeg's URL parser reads it back whole. Anything not shaped like user:password@ is unchanged.
std::string encodeRTSPPassword(const CameraURL& camera);
std::string encodeRTSPPassword(std::string_view rawURL);
