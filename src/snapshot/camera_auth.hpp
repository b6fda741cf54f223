// What a snapshot poller knows of its camera's login from one request to the next. A camera not yet
// known gets the URL's credentials as Basic on the first request; once it has answered with a Digest
// challenge, it never gets Basic again (from any poller: the password would cross the network in
// clear), and its nonce is reused with an increasing nonce count until the camera calls it stale or
// stops taking it, so a poll is one request.
#pragma once
#include "snapshot/digest.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CameraAuth {
 public:
  // `url`: the camera URL whose credentials this state answers with.
  explicit CameraAuth(std::string url);

  // False once the camera is known to speak Digest: no Basic credentials go out then.
  bool offersBasic() const { return !digestCamera_; }
  // Whether a Digest challenge is kept, so that the next request carries a Digest answer.
  bool hasChallenge() const { return static_cast<bool>(challenge_); }
  // How many answers the kept challenge's nonce has given so far.
  std::int64_t nonceUses() const { return nonceUses_; }

  // The Authorization value for the next request: the Digest answer to the kept challenge with the
  // next nonce count, or "" without a challenge.
  std::string nextAuthorization();
  // Keeps a camera's Digest challenge (a WWW-Authenticate value) for the following requests and
  // notes the camera as a Digest camera. False when the URL has no credentials to answer it with.
  bool takeChallenge(std::string_view challenge);
  // Drops the kept challenge: the next request asks for a fresh one.
  void forgetChallenge();

 private:
  std::string url_;
  bool digestCamera_ = false;
  std::unique_ptr<digestAuth> challenge_;
  std::int64_t nonceUses_ = 0;
};

// Whether a Digest challenge's "stale" parameter says the nonce merely aged (RFC 2617 3.2.1).
bool isStaleNonce(std::string_view challenge);
