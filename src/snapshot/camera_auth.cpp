#include "snapshot/camera_auth.hpp"

#include "camera/camera_account.hpp"
#include "camera/camera_url.hpp"

#include <strings.h>

#include <deque>
#include <mutex>
#include <set>

namespace {

// The cameras (scheme, host, port and path: one device may serve pictures that ask for different
// schemes) that answered with a Digest challenge, for every poller of the process: a new viewer, a
// new width or a page reload must not send the password in clear again.
// Bounded: a page that invents camera URLs makes the oldest ones be forgotten first.
class DigestCameras {
 public:
  static DigestCameras& instance() {
    // Never destroyed: poller threads may still use it while the process exits.
    static DigestCameras* cameras = new DigestCameras();
    return *cameras;
  }
  bool contains(const std::string& origin) {
    std::lock_guard lock(mutex_);
    return known_.contains(origin);
  }
  void add(const std::string& origin) {
    std::lock_guard lock(mutex_);
    if (!known_.insert(origin).second) return;
    order_.push_back(origin);
    if (order_.size() > capacity) {
      known_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  static constexpr size_t capacity = 1024;
  std::mutex mutex_;
  std::set<std::string> known_;
  std::deque<std::string> order_;
};

std::string originOf(const std::string& url) {
  auto account = cameraAccount(url);
  if (!account) return {};
  auto target = CameraURL(url).requestTarget();
  return account->origin() + target.substr(0, target.find('?'));
}

}  // namespace

bool isStaleNonce(std::string_view challenge) {
  return strcasecmp(extractParam(challenge, "stale").c_str(), "true") == 0;
}

CameraAuth::CameraAuth(std::string url) : url_(std::move(url)) {
  auto origin = originOf(url_);
  digestCamera_ = !origin.empty() && DigestCameras::instance().contains(origin);
}

std::string CameraAuth::nextAuthorization() {
  if (!challenge_) return {};
  ++nonceUses_;
  return challenge_->authHeader();
}

bool CameraAuth::takeChallenge(std::string_view challenge) {
  if (!digestCamera_) {
    digestCamera_ = true;
    if (auto origin = originOf(url_); !origin.empty()) DigestCameras::instance().add(origin);
  }
  challenge_.reset();
  nonceUses_ = 0;
  auto parsed = parseCredentials(url_);
  if (!parsed) return false;
  auto next = std::make_unique<digestAuth>();
  next->realm = extractParam(challenge, "realm");
  next->nonce = extractParam(challenge, "nonce");
  next->qop = extractParam(challenge, "qop");
  next->opaque = extractParam(challenge, "opaque");
  next->username = std::move(parsed->username);
  next->password = std::move(parsed->password);
  next->uri = std::move(parsed->uri);
  challenge_ = std::move(next);
  return true;
}

void CameraAuth::forgetChallenge() {
  challenge_.reset();
  nonceUses_ = 0;
}
