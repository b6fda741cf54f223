#include "snapshot/snapshot_fetch.hpp"

#include <optional>

FetchResult fetchSnapshot(HttpSession& session, const std::string& url, CameraAuth* auth, std::string imageStorage) {
  std::optional<CameraAuth> oneFetch;
  CameraAuth& state = auth ? *auth : oneFetch.emplace(url);
  const bool hasCredentials = splitUserInfo(url).value_or(URLUserInfo{}).hasUserInfo;
  // At most two requests: the one the state calls for, and one answer to a new challenge.
  for (bool answeredNewChallenge = false;; answeredNewChallenge = true) {
    const bool sentDigest = state.hasChallenge();
    const bool freshNonce = state.nonceUses() == 0;
    const bool sentBasic = !sentDigest && state.offersBasic() && hasCredentials;
    auto authorization = state.nextAuthorization();
    auto result = session.get(url, authorization, std::move(imageStorage), state.offersBasic());
    if (result.failure != FetchFailure::none || result.image) return result;
    auto failed = [&](FetchFailure kind) {
      FetchResult answer;
      answer.status = result.status;
      answer.error = "status " + std::to_string(result.status);
      answer.failure = kind;
      return answer;
    };
    const bool stale = isStaleNonce(result.challenge);
    const bool challenged = result.status == 401 && !result.challenge.empty();
    // A fresh nonce's answer refused (not as stale) means the credentials are wrong; anything else
    // that brings a challenge gets one answer to it.
    if (challenged && !answeredNewChallenge && !(sentDigest && freshNonce && !stale)) {
      if (!state.takeChallenge(result.challenge)) return failed(FetchFailure::status);  // nothing to answer with
      continue;
    }
    bool refusal = result.status == 401 || result.status == 403;
    if (refusal && sentDigest) {
      state.forgetChallenge();
      // A stale nonce says the nonce aged, not that the password is wrong; the next poll asks afresh.
      return failed(stale && result.status == 401 ? FetchFailure::status : FetchFailure::refused);
    }
    // Basic credentials refused with no Digest challenge to answer: asking again only adds a failed
    // login to the camera's count.
    return failed(refusal && sentBasic ? FetchFailure::refused : FetchFailure::status);
  }
}
