#include "snapshot/snapshot_poller.hpp"

#include "app/shutdown.hpp"
#include "camera/credential_hold.hpp"
#include "snapshot/jpeg_header.hpp"
#include "snapshot/snapshot_fetch.hpp"

#include <algorithm>

namespace {

constexpr auto tickPeriod = std::chrono::milliseconds(33);
// A feeder keeps its image buffer between ticks up to this size (a 4K camera's JPEG is 1-2 MB).
constexpr size_t keptImageCapacity = 4 * 1024 * 1024;

}  // namespace

void Ticker::take(Clock::time_point now) {
  auto elapsed = (now - start_) / period_;
  taken_ = std::max<std::int64_t>(taken_ + 1, elapsed);
}

std::string describe(const FeedEnd& end) {
  switch (end.kind) {
    case FeedEnd::Kind::stopped:
      return "";
    case FeedEnd::Kind::refused:
      return describeRefusal(end.status);
    case FeedEnd::Kind::selfRequest:
      return selfRequestReason();
    case FeedEnd::Kind::thisMachine:
      return thisMachineReason();
  }
  return "";
}

void FeedReport::finish(FeedEnd end) {
  std::lock_guard lock(mutex_);
  end_ = end;
}

std::optional<FeedEnd> FeedReport::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

void FeedReport::noteMiss(std::string_view why) {
  std::lock_guard lock(mutex_);
  // Assigned only when it changes: a camera that keeps failing the same way costs no allocation.
  if (lastMiss_ != why) lastMiss_.assign(why);
}

std::string FeedReport::lastMiss() const {
  std::lock_guard lock(mutex_);
  return lastMiss_;
}

namespace {

FeedEnd pollCamera(const PictureSink& deliver, StopSignal& stop, const std::string& streamURL, CredentialHold& hold,
                   OneShotEvent* firstImage, FeedReport& report, CameraReach reach) {
  Ticker ticker(Ticker::Clock::now(), tickPeriod);
  // The feeder's own handle for its whole life: its connection to the camera stays open between
  // ticks, and no other thread ever touches it.
  HttpSession session(httpClient());
  if (reach == CameraReach::notThisMachine) session.keepOffThisMachine();
  // The name in the URL is resolved by the fetch alone: an account held by its address is known
  // there, before any credentials go out.
  std::optional<HeldRefusal> heldAtAddress;
  session.checkConnections([&](std::string_view address, int port) {
    heldAtAddress = hold.isHeldAt(streamURL, address, port);
    return !heldAtAddress;
  });
  // The camera's login between polls: Digest once challenged, with its nonce reused.
  CameraAuth auth(streamURL);
  // One image's storage serves every tick: a fresh buffer per image made the allocator hand its
  // pages back and fault them in again, 30 times a second.
  std::string imageStorage;
  bool loginAccepted = false;
  // The stop signal is looked at only between fetches: a fetch under way is completed and written.
  while (!stop.waitUntil(ticker.next()) && !serviceStopping()) {
    ticker.take(Ticker::Clock::now());
    // Another viewer of this URL may have had it refused meanwhile.
    if (auto held = hold.isHeld(streamURL)) return {FeedEnd::Kind::refused, held->status};
    try {
      auto snapshot = fetchSnapshot(session, streamURL, &auth, std::move(imageStorage));
      if (!snapshot.image) {
        if (snapshot.failure == FetchFailure::refused) {
          auto peer = session.lastPeer();
          hold.hold(streamURL, static_cast<int>(snapshot.status), peer.address, peer.port);
          return {FeedEnd::Kind::refused, static_cast<int>(snapshot.status)};
        }
        if (snapshot.failure == FetchFailure::held && heldAtAddress)
          return {FeedEnd::Kind::refused, heldAtAddress->status};
        if (snapshot.failure == FetchFailure::selfRequest) return {FeedEnd::Kind::selfRequest};
        if (snapshot.failure == FetchFailure::thisMachine) return {FeedEnd::Kind::thisMachine};
        report.noteMiss(snapshot.error);
        continue;
      }
      auto check = checkPicture(*snapshot.image);
      if (check.verdict == PictureVerdict::whole) {
        deliver(std::string_view(*snapshot.image).substr(0, check.length));
        if (!loginAccepted) {
          // A picture came: the camera accepted the login, which the hold lets through any lock.
          auto peer = session.lastPeer();
          if (peer.address.empty())
            hold.accepted(streamURL);
          else
            hold.accepted(streamURL, peer.address, peer.port);
          loginAccepted = true;
        }
        if (firstImage) firstImage->raise();
        report.noteMiss({});
      } else {
        // An error page, a cut picture or one too large to decode never reaches the transcoder.
        report.noteMiss(describe(check));
      }
      imageStorage = std::move(*snapshot.image);
      // One outsized picture must not pin its memory for the rest of the stream.
      if (imageStorage.capacity() > keptImageCapacity) std::string().swap(imageStorage);
    } catch (...) {
      // Out of memory in this tick: it counts as a failed fetch; the next tick tries again.
      std::string().swap(imageStorage);
    }
  }
  return {};
}

}  // namespace

void feedSnapshots(PictureSink deliver, StopSignal& stop, std::string streamURL, CredentialHold& hold,
                   OneShotEvent* firstImage, std::shared_ptr<FeedReport> report, CameraReach reach) noexcept {
  FeedEnd end;
  try {
    if (!report) report = std::make_shared<FeedReport>();
    end = pollCamera(deliver, stop, streamURL, hold, firstImage, *report, reach);
  } catch (...) {
    // No session could be set up: the camera gives no picture and its stream ends.
  }
  if (report) report->finish(end);
}
