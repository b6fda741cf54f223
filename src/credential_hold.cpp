/*
 * Keeps a table of camera accounts that refused a login and answers whether a new attempt must
 * wait. hold() feeds each refusal to record(), which updates the account's recent refusals, its
 * refused passwords and its lock; isHeld() and isHeldAt() read the same entries through lookUp().
 * lookUp(), record() and makeRoom() take no lock themselves, so their callers must hold mutex_.
 * Expired entries stay until a new account needs room.
 */
#include "credential_hold.hpp"

#include "log.hpp"

#include <algorithm>
#include <array>

namespace {

// A page that offers one password after another must not grow an account's entry either.
constexpr std::size_t maxRefusedPasswords = 8;

std::string minutesText(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(d).count()) + " min";
}

}  // namespace

// The later of the account's lock and this password's own hold; a time already past means not
// held.
CredentialHold::Clock::time_point CredentialHold::Account::heldUntil(const std::string& passwordDigest) const {
  auto until = lockedUntil;
  if (auto found = refusedPasswords.find(passwordDigest); found != refusedPasswords.end())
    until = std::max(until, found->second);
  return until;
}

std::optional<HeldRefusal> CredentialHold::lookUp(const CameraAccount& account, Clock::time_point now) const {
  auto found = accounts_.find(account.key());
  if (found == accounts_.end()) return std::nullopt;
  auto until = found->second.heldUntil(account.passwordDigest);
  // A hold ends exactly at its time, so the remaining time returned is always above zero.
  if (until <= now) return std::nullopt;
  return HeldRefusal{found->second.status, until - now};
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
  // The account as written is tried first; the address only matters when that one is free.
  if (auto held = lookUp(*account, now)) return held;
  return lookUp(atAddress(*account, address, port), now);
}

void CredentialHold::makeRoom(Clock::time_point now) {
  // An entry may go only when it can no longer influence a decision: no lock, no refusal inside
  // the window and no password hold.
  auto done = [now](const Account& a) {
    return a.lockedUntil <= now && (a.refusals.empty() || a.refusals.back() + accountRefusalWindow <= now) &&
           std::all_of(a.refusedPasswords.begin(), a.refusedPasswords.end(),
                       [now](const auto& p) { return p.second <= now; });
  };
  std::erase_if(accounts_, [&](const auto& entry) { return done(entry.second); });
  if (accounts_.size() < capacity_) return;
  // Still full: the account whose last refusal is oldest goes first.
  auto oldest = std::min_element(accounts_.begin(), accounts_.end(), [](const auto& a, const auto& b) {
    // back() is valid because record() leaves at least the newest refusal in every entry.
    return a.second.refusals.back() < b.second.refusals.back();
  });
  accounts_.erase(oldest);
}

bool CredentialHold::record(const CameraAccount& account, int status, Clock::time_point now) {
  auto key = account.key();
  auto found = accounts_.find(key);
  if (found == accounts_.end()) {
    if (accounts_.size() >= capacity_) makeRoom(now);
    found = accounts_.emplace(std::move(key), Account{}).first;
  }
  Account& entry = found->second;
  entry.status = status;
  // Pushed before the trimming below, which therefore stops at this entry at the latest and never
  // empties the deque.
  entry.refusals.push_back(now);
  while (entry.refusals.front() + accountRefusalWindow <= now) entry.refusals.pop_front();
  while (entry.refusals.size() > static_cast<std::size_t>(accountRefusalLimit)) entry.refusals.pop_front();

  std::erase_if(entry.refusedPasswords, [now](const auto& p) { return p.second <= now; });
  // A password already listed only has its time renewed and needs no room; otherwise the hold that
  // ends soonest is dropped.
  if (entry.refusedPasswords.size() >= maxRefusedPasswords && !entry.refusedPasswords.contains(account.passwordDigest)) {
    auto first = std::min_element(entry.refusedPasswords.begin(), entry.refusedPasswords.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
    entry.refusedPasswords.erase(first);
  }
  entry.refusedPasswords[account.passwordDigest] = now + credentialHoldTime;

  // A refusal during a running lock neither extends it nor reports it again. Refusals at 0, 100
  // and 200 s lock the account until 500 s; by then all three have left the 300 s window, so the
  // next refusal counts as the first.
  if (entry.refusals.size() < static_cast<std::size_t>(accountRefusalLimit) || entry.lockedUntil > now) return false;
  entry.lockedUntil = now + accountHoldTime;
  return true;
}

void CredentialHold::logLocked(const CameraAccount& account) {
  logLine("Camera account at " + account.origin() + " refused " + std::to_string(accountRefusalLimit) +
          " logins within " + minutesText(accountRefusalWindow) + ": not asked again for " +
          minutesText(accountHoldTime) + ", whatever the password");
}

void CredentialHold::hold(const std::string& url, int status, Clock::time_point now) {
  // With no capacity makeRoom() would reach its erase with an empty table, where there is no
  // oldest entry to remove.
  if (capacity_ == 0) return;
  auto account = cameraAccount(url);
  if (!account) return;
  std::unique_lock lock(mutex_);
  bool locked = record(*account, status, now);
  // Released before logging, so that lookups on other threads do not wait for the log.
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
  // Equal keys are recorded once, or one refusal would count twice towards the limit. record()
  // stands left of "||" so that it runs even when the first account has just been locked.
  if (resolved.key() != account->key()) locked = record(resolved, status, now) || locked;
  lock.unlock();
  if (locked) logLocked(*account);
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

std::optional<int> refusedLoginStatus(std::string_view line) {
  struct Refusal {
    std::string_view text;
    int status;
  };
  static constexpr std::array<Refusal, 4> refusals{{
      {"Server returned 401 Unauthorized", 401},
      {"Server returned 403 Forbidden", 403},
      {"failed: 401 Unauthorized", 401},
      {"failed: 403 Forbidden", 403},
  }};
  // The status must come with its surrounding words, so a bare 401 elsewhere in a line does not
  // count as a refusal.
  for (const auto& refusal : refusals)
    if (line.find(refusal.text) != std::string_view::npos) return refusal.status;
  return std::nullopt;
}

std::string describeRefusal(int status) {
  return "camera refused the credentials (" + std::to_string(status) + ")";
}
