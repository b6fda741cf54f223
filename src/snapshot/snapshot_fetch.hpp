// One fetch of a snapshot camera's still image, with the Digest exchange it may take.
#pragma once
#include "snapshot/camera_auth.hpp"
#include "snapshot/http_client.hpp"

#include <string>

// One fetch of a still image. `auth` is what the caller keeps of the camera's login between
// fetches (see camera_auth.hpp); without one, the fetch starts as for a camera not yet known. A
// request that carried a reused nonce is one request; a 401 answer with a Digest challenge to a
// request without a Digest answer, to a stale nonce, or to a reused nonce the camera no longer
// takes, is met once with an answer to that challenge; a fresh nonce's answer refused is a refusal.
// `imageStorage` lends its capacity to the image, so a feeder can reuse one buffer for every tick.
FetchResult fetchSnapshot(HttpSession& session, const std::string& url, CameraAuth* auth = nullptr,
                          std::string imageStorage = {});
