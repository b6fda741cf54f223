// Cameras that refused our credentials are not asked again for a while: many cameras lock the
// account, or the address, after a few failed logins, and a viewer page asks again after every
// failed stream.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

inline constexpr auto credentialHoldTime = std::chrono::seconds(30);

struct HeldRefusal {
  int status = 0;                             // the camera's answer: 401 or 403
  std::chrono::steady_clock::duration left;  // until the camera may be asked again
};

// Camera URLs, keyed by their exact text (credentials included, so another password is tried at
// once), whose camera refused the login. Entries expire after credentialHoldTime; the table keeps
// at most `capacity` of them, dropping those that expire first. Safe for concurrent use.
class CredentialHold {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CredentialHold(std::size_t capacity = 1024) : capacity_(capacity) {}

  void hold(const std::string& url, int status, Clock::time_point now = Clock::now());
  std::optional<HeldRefusal> isHeld(const std::string& url, Clock::time_point now = Clock::now()) const;
  std::size_t size() const;

 private:
  struct Entry {
    int status;
    Clock::time_point until;
  };
  void dropExpired(Clock::time_point now);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process's table, shared by snapshot feeders and RTSP streams.
CredentialHold& credentialHold();

// The status of a refused login in one line of ffmpeg's diagnostics ("Server returned 401
// Unauthorized", "method DESCRIBE failed: 401 Unauthorized", the same with 403 Forbidden).
std::optional<int> refusedLoginStatus(std::string_view ffmpegLine);

// "camera refused the credentials (401)", the log's words for a refusal.
std::string describeRefusal(int status);
