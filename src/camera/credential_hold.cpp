/*
 * Keeps, per camera account, which passwords were refused or accepted lately and until when the
 * account is locked, and answers from that whether a login may be tried now. The public methods
 * turn the URL into an account before taking mutex_; the private helpers that touch accounts_ rely
 * on the caller holding it. Refusals and acceptances go through entryFor, which creates entries
 * and makes room for them, while lookups change nothing. Times come in as `now`, so one call
 * judges all its deadlines against the same moment.
 */
#include "camera/credential_hold.hpp"

#include "common/log.hpp"

#include <algorithm>
#include <array>

namespace {

// A page that offers one password after another must not grow an account's entry either.
constexpr std::size_t maxRefusedPasswords = 8;
// A camera has one password per user; a few cover one changed while the program runs.
constexpr std::size_t maxAcceptedPasswords = 4;

std::string minutesText(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(d).count()) + " min";
}

}  // namespace

// The mutex must be held. A lookup leaves lastUsed alone, so asking about an account does not keep
// it in a full table.
std::optional<HeldRefusal> CredentialHold::lookUp(const CameraAccount& account, Clock::time_point now) const {
  auto found = accounts_.find(account.key());
  if (found == accounts_.end()) return std::nullopt;
  const Account& entry = found->second;
  // This comes before any deadline is read, which is what lets an accepted password through a
  // locked account.
  if (std::ranges::find(entry.acceptedPasswords, account.passwordDigest) != entry.acceptedPasswords.end())
    return std::nullopt;
  // The status is that of the account's latest refusal, which may have been for another password.
  HeldRefusal held{entry.status, {}, false};
  auto until = entry.lockedUntil;
  if (auto refused = entry.refusedPasswords.find(account.passwordDigest);
      refused != entry.refusedPasswords.end() && refused->second.heldUntil > now) {
    held.passwordRefused = true;
    // The later deadline wins: with 10 s left on the password and 4 min on the account, the caller
    // is told 4 min.
    until = std::max(until, refused->second.heldUntil);
  }
  if (until <= now) return std::nullopt;
  held.left = until - now;
  return held;
}

std::optional<HeldRefusal> CredentialHold::isHeld(const std::string& url, Clock::time_point now) const {
  auto account = cameraAccount(url);
  if (!account) return std::nullopt;
  std::lock_guard lock(mutex_);
  return lookUp(*account, now);
}

std::optional<HeldRefusal> CredentialHold::isHeldAt(const std::string& url, std::string_view address, int port,
                                                    Clock::time_point now) const {
  auto account = cameraAccount(url);
  if (!account) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Both entries are asked, because the address may be held through refusals recorded under
  // another host name.
  if (auto held = lookUp(*account, now)) return held;
  return lookUp(atAddress(*account, address, port), now);
}

// The first pass drops entries that no longer affect any answer or count. An accepted password
// keeps its entry through that pass, but not through the second, which goes by age alone.
void CredentialHold::makeRoom(Clock::time_point now) {
  auto done = [now](const Account& a) {
    return a.lockedUntil <= now && a.acceptedPasswords.empty() &&
           std::ranges::all_of(a.refusedPasswords, [now](const auto& p) {
             return p.second.heldUntil <= now && p.second.counted + accountRefusalWindow <= now;
           });
  };
  std::erase_if(accounts_, [&](const auto& entry) { return done(entry.second); });
  if (accounts_.size() < capacity_) return;
  // Still full: the account used longest ago goes first.
  auto oldest = std::ranges::min_element(accounts_, {}, [](const auto& entry) { return entry.second.lastUsed; });
  accounts_.erase(oldest);
}

// The returned reference lasts until the next call for a new account, which may erase this entry
// to make room. Room is made before the insertion, so the new entry cannot be the one dropped.
CredentialHold::Account& CredentialHold::entryFor(const CameraAccount& account, Clock::time_point now) {
  auto key = account.key();
  auto found = accounts_.find(key);
  if (found == accounts_.end()) {
    if (accounts_.size() >= capacity_) makeRoom(now);
    found = accounts_.emplace(std::move(key), Account{}).first;
  }
  found->second.lastUsed = now;
  return found->second;
}

// Returns true just when this refusal sets a new lock, so a lock is logged once. With passwords A,
// B and C refused at minutes 0, 1 and 2, the third locks the account until minute 7; a fourth at
// minute 3 returns false and does not extend it.
bool CredentialHold::record(const CameraAccount& account, int status, Clock::time_point now) {
  Account& entry = entryFor(account, now);
  entry.status = status;
  // Accepted once and refused now: the camera's password has changed.
  std::erase(entry.acceptedPasswords, account.passwordDigest);

  auto& refused = entry.refusedPasswords;
  auto counts = [now](const RefusedPassword& p) { return p.counted + accountRefusalWindow > now; };
  // An entry must be both released and outside the window to go. A password counted at 0:00 and
  // refused again at 4:50 is held until 5:20, so at 5:10 it stays although it no longer counts.
  std::erase_if(refused, [&](const auto& p) { return p.second.heldUntil <= now && !counts(p.second); });
  auto found = refused.find(account.passwordDigest);
  if (found == refused.end()) {
    if (refused.size() >= maxRefusedPasswords) {
      auto first = std::ranges::min_element(refused, {}, [](const auto& p) { return p.second.counted; });
      refused.erase(first);
    }
    found = refused.emplace(account.passwordDigest, RefusedPassword{{}, now}).first;
  } else if (!counts(found->second)) {
    found->second.counted = now;  // the window has moved on: one guess in the new one
  }
  // A repeated refusal renews the hold but leaves `counted` as it was within the window, so
  // retrying one password neither adds a guess nor stretches the window.
  found->second.heldUntil = now + credentialHoldTime;

  auto distinct = std::ranges::count_if(refused, [&](const auto& p) { return counts(p.second); });
  if (distinct < accountRefusalLimit || entry.lockedUntil > now) return false;
  entry.lockedUntil = now + accountHoldTime;
  return true;
}

void CredentialHold::recordAccepted(const CameraAccount& account, Clock::time_point now) {
  // lockedUntil is left as it is: the lock goes on for the account's other passwords, and this one
  // passes by being in acceptedPasswords.
  Account& entry = entryFor(account, now);
  // Refused a moment ago but playing now (a camera still starting, say): it was no guess.
  entry.refusedPasswords.erase(account.passwordDigest);
  auto& accepted = entry.acceptedPasswords;
  // Removing it first avoids duplicates and moves a password in use to the back, so the trimming
  // at the front takes the one accepted longest ago.
  std::erase(accepted, account.passwordDigest);
  accepted.push_back(account.passwordDigest);
  while (accepted.size() > maxAcceptedPasswords) accepted.pop_front();
}

void CredentialHold::logLocked(const CameraAccount& account) {
  logLine("Camera account at " + account.origin() + " refused " + std::to_string(accountRefusalLimit) +
          " passwords within " + minutesText(accountRefusalWindow) + ": not asked again for " +
          minutesText(accountHoldTime) + " but with a password it has accepted before");
}

void CredentialHold::hold(const std::string& url, int status, Clock::time_point now) {
  // Capacity zero turns recording off. Without this check makeRoom would try to erase the oldest
  // entry of an empty map.
  if (capacity_ == 0) return;
  auto account = cameraAccount(url);
  if (!account) return;
  std::unique_lock lock(mutex_);
  bool locked = record(*account, status, now);
  // Released before logging, so that lookups on other threads do not wait for the log line.
  lock.unlock();
  if (locked) logLocked(*account);
}

void CredentialHold::hold(const std::string& url, int status, std::string_view address, int port,
                          Clock::time_point now) {
  if (capacity_ == 0) return;
  auto account = cameraAccount(url);
  if (!account) return;
  auto resolved = atAddress(*account, address, port);
  std::unique_lock lock(mutex_);
  bool locked = record(*account, status, now);
  // A URL that already names the address has the same key and is recorded once. Otherwise the
  // address entry gathers refusals across host names: two passwords refused through one name and a
  // third through another, for the same user, lock it there while neither name's own entry reaches
  // the limit.
  bool lockedAtAddress = resolved.key() != account->key() && record(resolved, status, now);
  lock.unlock();
  if (locked) logLocked(*account);
  if (lockedAtAddress) logLocked(resolved);
}

void CredentialHold::accepted(const std::string& url, Clock::time_point now) {
  if (capacity_ == 0) return;
  auto account = cameraAccount(url);
  if (!account) return;
  std::lock_guard lock(mutex_);
  recordAccepted(*account, now);
}

void CredentialHold::accepted(const std::string& url, std::string_view address, int port, Clock::time_point now) {
  if (capacity_ == 0) return;
  auto account = cameraAccount(url);
  if (!account) return;
  auto resolved = atAddress(*account, address, port);
  std::lock_guard lock(mutex_);
  recordAccepted(*account, now);
  // The password is accepted under the address as well, or a lock there would still stop it in
  // isHeldAt.
  if (resolved.key() != account->key()) recordAccepted(resolved, now);
}

std::size_t CredentialHold::size() const {
  std::lock_guard lock(mutex_);
  return accounts_.size();
}

CredentialHold& credentialHold() {
  // Never destroyed: feeder threads may still look at it while the process exits.
  static CredentialHold* hold = new CredentialHold();
  return *hold;
}

std::string describeRefusal(int status) { return "camera refused the credentials (" + std::to_string(status) + ")"; }

std::string describeHold(const HeldRefusal& held) {
  // Rounded up, so a hold with 0.2 s left reads as 1 s and not as 0 s.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(held.left).count();
  std::string reason = held.passwordRefused ? describeRefusal(held.status)
                                            : "camera account held after " + std::to_string(accountRefusalLimit) +
                                                  " refused passwords (" + std::to_string(held.status) + ")";
  return reason + "; not asked again for " + std::to_string(seconds) + " s";
}
