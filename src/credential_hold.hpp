// Camera accounts that refused our logins are not asked again for a while: cameras lock the
// account, or the address, after a few failed logins, a viewer page asks again after every failed
// stream, and any web page could otherwise try one password after another through the service.
//
// Two rules, both per camera account (scheme, host, port, user name; see camera_account.hpp),
// whatever URL names it:
// - a refused password is not tried again on that account for credentialHoldTime;
// - after accountRefusalLimit refusals within accountRefusalWindow the account is not tried again
//   for accountHoldTime, whatever the password, and one log line says so.
// So a user who corrects a typo plays at once, and a guesser gets a few tries every few minutes.
//
// Hosts are compared as written where that needs no name resolution (isHeld runs on the io thread),
// and by the address a connection went to where the fetch knows it (isHeldAt, and hold with an
// address): a name that resolves to a held account's address is held once a connection shows it.
#pragma once
#include "camera_account.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

inline constexpr auto credentialHoldTime = std::chrono::seconds(30);
inline constexpr int accountRefusalLimit = 3;
inline constexpr auto accountRefusalWindow = std::chrono::minutes(5);
inline constexpr auto accountHoldTime = std::chrono::minutes(5);

struct HeldRefusal {
  int status = 0;                             // the camera's answer: 401 or 403
  std::chrono::steady_clock::duration left;  // until the camera may be asked again
};

// The table of refused logins, at most `capacity` accounts, dropping those whose holds end first.
// Safe for concurrent use.
class CredentialHold {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CredentialHold(std::size_t capacity = 1024) : capacity_(capacity) {}

  // Whether the login of camera URL `url` is held, by its account as written.
  std::optional<HeldRefusal> isHeld(const std::string& url, Clock::time_point now = Clock::now()) const;
  // The same, also by the account at the address (and port) a connection has just been made to.
  std::optional<HeldRefusal> isHeldAt(const std::string& url, std::string_view address, int port,
                                      Clock::time_point now = Clock::now()) const;

  // Records a refused login of `url` (401 or 403), under its account as written and, when given,
  // at the address the refusing connection went to.
  void hold(const std::string& url, int status, Clock::time_point now = Clock::now());
  void hold(const std::string& url, int status, std::string_view address, int port,
            Clock::time_point now = Clock::now());

  std::size_t size() const;

 private:
  struct Account {
    std::deque<Clock::time_point> refusals;  // within the window, oldest first
    std::map<std::string, Clock::time_point> refusedPasswords;  // digest -> held until
    Clock::time_point lockedUntil{};
    int status = 0;
    Clock::time_point heldUntil(const std::string& passwordDigest) const;
  };
  // True when this refusal locks the account.
  bool record(const CameraAccount& account, int status, Clock::time_point now);
  static void logLocked(const CameraAccount& account);
  std::optional<HeldRefusal> lookUp(const CameraAccount& account, Clock::time_point now) const;
  void makeRoom(Clock::time_point now);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Account, std::less<>> accounts_;
};

// The process's table, shared by snapshot feeders and RTSP streams.
CredentialHold& credentialHold();

// The status of a refused login in one line of ffmpeg's diagnostics ("Server returned 401
// Unauthorized", "method DESCRIBE failed: 401 Unauthorized", the same with 403 Forbidden).
std::optional<int> refusedLoginStatus(std::string_view ffmpegLine);

// "camera refused the credentials (401)", the log's words for a refusal.
std::string describeRefusal(int status);
