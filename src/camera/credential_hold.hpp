// Camera accounts that refused our logins are not asked again for a while: cameras lock the
// account, or the address, after a few failed logins, a viewer page asks again after every failed
// stream, and any web page could otherwise try one password after another through the service.
//
// The hold guards against guessing, never against the user. Per camera account (scheme, host,
// port, user name; see camera_account.hpp), whatever URL names it:
// - a refused password is not tried again on that account for credentialHoldTime; tried again
//   later and refused again, it is still the one password, not another guess;
// - once accountRefusalLimit different passwords have been refused within accountRefusalWindow,
//   the account is not tried again for accountHoldTime, and one log line says so;
// - a password the camera has accepted during this run is tried whatever the lock, so a page
//   that guesses beside a tile that plays cannot take the camera from that tile.
// So a tile left on screen with a typo never locks the camera, a user who corrects it plays at
// once, and a guesser gets a few tries every few minutes.
//
// Hosts are compared as written where that needs no name resolution (isHeld runs on the io thread),
// and by the address a connection went to where the fetch knows it (isHeldAt, and hold and
// accepted with an address): a name that resolves to a held account's address is held once a
// connection shows it.
#pragma once
#include "camera/camera_account.hpp"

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
  int status = 0;                            // the camera's answer: 401 or 403
  std::chrono::steady_clock::duration left;  // until the camera may be asked again
  bool passwordRefused = false;              // this very password, not only others of its account
};

// The table of refused and accepted logins, at most `capacity` accounts, dropping first those with
// nothing left to hold, then those used longest ago. Safe for concurrent use.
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

  // Records that the camera accepted the login of `url`: a picture came. Its password is tried
  // from now on whatever the lock of its account, until the camera refuses it.
  void accepted(const std::string& url, Clock::time_point now = Clock::now());
  void accepted(const std::string& url, std::string_view address, int port, Clock::time_point now = Clock::now());

  std::size_t size() const;

 private:
  struct RefusedPassword {
    Clock::time_point heldUntil;
    Clock::time_point counted;  // when it counted towards the lock, the window's start
  };
  struct Account {
    std::map<std::string, RefusedPassword> refusedPasswords;  // by digest
    std::deque<std::string> acceptedPasswords;                // digests, newest last
    Clock::time_point lockedUntil{};
    Clock::time_point lastUsed{};
    int status = 0;
  };
  Account& entryFor(const CameraAccount& account, Clock::time_point now);
  // True when this refusal locks the account.
  bool record(const CameraAccount& account, int status, Clock::time_point now);
  void recordAccepted(const CameraAccount& account, Clock::time_point now);
  static void logLocked(const CameraAccount& account);
  std::optional<HeldRefusal> lookUp(const CameraAccount& account, Clock::time_point now) const;
  void makeRoom(Clock::time_point now);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Account, std::less<>> accounts_;
};

// The process's table: the program's service gives it to its cameras' logins, snapshot and RTSP.
CredentialHold& credentialHold();

// "camera refused the credentials (401)", the log's words for a refusal.
std::string describeRefusal(int status);

// The log's words for a held login, which never blame a password the camera has not refused:
// "camera refused the credentials (401); not asked again for 30 s", or "camera account held after
// 3 refused passwords (401); not asked again for 290 s".
std::string describeHold(const HeldRefusal& held);
