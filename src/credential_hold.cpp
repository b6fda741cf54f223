#include "credential_hold.hpp"

#include <algorithm>
#include <array>

void CredentialHold::dropExpired(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.until <= now; });
}

void CredentialHold::hold(const std::string& url, int status, Clock::time_point now) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  auto until = now + credentialHoldTime;
  if (auto found = entries_.find(url); found != entries_.end()) {
    found->second = Entry{status, until};
    return;
  }
  if (entries_.size() >= capacity_) dropExpired(now);
  if (entries_.size() >= capacity_) {
    // A page that invents passwords must not grow the table; the oldest refusal goes first.
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    entries_.erase(oldest);
  }
  entries_.emplace(url, Entry{status, until});
}

std::optional<HeldRefusal> CredentialHold::isHeld(const std::string& url, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(url);
  if (found == entries_.end() || found->second.until <= now) return std::nullopt;
  return HeldRefusal{found->second.status, found->second.until - now};
}

std::size_t CredentialHold::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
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
  for (const auto& refusal : refusals)
    if (line.find(refusal.text) != std::string_view::npos) return refusal.status;
  return std::nullopt;
}

std::string describeRefusal(int status) {
  return "camera refused the credentials (" + std::to_string(status) + ")";
}
