// Why a camera gives no picture, in words a person can act on, told apart from what the service
// already meets on its way: ffmpeg's diagnostics of an RTSP connection, the snapshot poller's
// fetches, the stall watchdog, the credential hold and the limits. Nothing here asks the camera.
#pragma once
#include "camera/credential_hold.hpp"

#include <optional>
#include <string_view>

// Each reason has a stable code for the viewer page (reasonCode): the page maps it to its own
// words, so a code once given never changes its meaning.
enum class FailureReason {
  loginRefused,  // "login-refused": the camera refused the login (401/403)
  unreachable,   // "unreachable": nothing answers at that address (refused, unreachable, time-out)
  notAStream,    // "not-a-stream": something answers, but no camera stream (404, no picture, no video)
  badAddress,    // "bad-address": the URL itself cannot be used (no or unknown scheme, malformed, this service)
  stopped,       // "stopped": the camera sent pictures, then stopped or ended its stream
  held,          // "held": the account is not asked for a while after refused logins
  busy,          // "busy": the service refused the stream (too many cameras, streams or viewers)
  internal,      // "internal": the service could not start what it needs (ffmpeg, a thread)
};

std::string_view reasonCode(FailureReason reason);

// The log's words: "the camera refused the login".
std::string_view reasonWords(FailureReason reason);

// Whether two failures are one streak for the log: a refused login and the hold it leads to are
// the same trouble, told once.
bool sameTrouble(FailureReason a, FailureReason b);

// A held login: the password itself was refused a moment ago, or its account is held whatever the
// password.
FailureReason reasonOfHold(const HeldRefusal& held);

// The status of a refused login in one line of ffmpeg's diagnostics ("Server returned 401
// Unauthorized", "method DESCRIBE failed: 401 Unauthorized", the same with 403 Forbidden).
std::optional<int> refusedLoginStatus(std::string_view ffmpegLine);

// What one line of an RTSP connection's ffmpeg says about the failure, if anything.
std::optional<FailureReason> reasonOfFfmpegLine(std::string_view line);

// What the snapshot poller's last miss says ("status 404", a libcurl error, a picture check).
FailureReason reasonOfFetchMiss(std::string_view miss);

// A URL without "scheme://" is no address the service can read, whatever a fetch makes of it.
bool lacksScheme(std::string_view url);
