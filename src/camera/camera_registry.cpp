#include "camera/camera_registry.hpp"

#include "camera/camera_history.hpp"
#include "camera/credential_hold.hpp"
#include "camera/start_budget.hpp"
#include "common/log.hpp"
#include "common/use_tuple.hpp"
#include "ffmpeg/ready_transcoder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <type_traits>
#include <utility>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// How long a request at a limit waits for what it made give way to end.
constexpr auto evictionWait = std::chrono::seconds(5);

using OutputKey = std::pair<std::string, int>;

struct Registry {
  std::map<std::string, std::shared_ptr<CameraSource>> sources;
  std::map<OutputKey, std::shared_ptr<MJPEGOutput>> outputs;
  int sourcesRunning = 0;  // until their run() has ended
  int outputsRunning = 0;
  bool refusalLogged = false;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

template <class Map, class Key>
typename Map::mapped_type findRunning(Map& map, const Key& key) {
  auto found = map.find(key);
  if (found == map.end() || found->second->retired()) return nullptr;
  return found->second;
}

template <class Map, class Key, class Value>
void forget(Map& map, const Key& key, const Value& value) {
  if (auto found = map.find(key); found != map.end() && found->second == value) map.erase(found);
}

// A camera nobody watches: no video socket, and no output or only outputs that linger without
// viewers.
bool unwatched(const CameraSource& source) {
  if (source.watchedDirectly()) return false;
  for (auto& [key, output] : registry().outputs)
    if (output->source().get() == &source && !output->retired() && !output->lingering()) return false;
  return true;
}

// When a camera nobody watches became unwatched: its own idle time, or its last viewer's leaving.
CameraSource::Clock::time_point unwatchedSince(const CameraSource& source) {
  auto since = source.idleSince();
  if (!source.attached()) return since;
  for (auto& [key, output] : registry().outputs)
    if (output->source().get() == &source && !output->retired()) since = std::max(since, output->idleSince());
  return since;
}

// The camera nobody has watched for longest gives way first; one without outputs before one whose
// outputs still linger.
std::shared_ptr<CameraSource> idlestSource() {
  std::shared_ptr<CameraSource> idlest;
  auto rank = [](const CameraSource& source) { return std::pair(source.attached(), unwatchedSince(source)); };
  for (auto& [url, source] : registry().sources)
    if (!source->retired() && unwatched(*source) && (!idlest || rank(*source) < rank(*idlest))) idlest = source;
  return idlest;
}

std::shared_ptr<MJPEGOutput> idlestOutput() {
  std::shared_ptr<MJPEGOutput> idlest;
  for (auto& [key, output] : registry().outputs)
    if (!output->retired() && output->lingering() && (!idlest || output->idleSince() < idlest->idleSince()))
      idlest = output;
  return idlest;
}

// Ends `victim` and waits, a bounded time, until its process or thread is gone. A camera's
// lingering outputs go with it.
template <class Victim>
asio::awaitable<void> makeWay(const std::shared_ptr<Victim>& victim) {
  if constexpr (std::is_same_v<Victim, CameraSource>) {
    for (auto& [key, output] : registry().outputs)
      if (output->source() == victim) output->retire(std::nullopt);
    victim->evict();
  } else {
    victim->retire(std::nullopt);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, evictionWait);
  co_await (victim->ended().wait() || timer.async_wait(useTuple));
}

// Room for one more camera (or transcoder): what is idle longest gives way.
template <class Idlest>
asio::awaitable<bool> roomAtLimit(int& running, int limit, Idlest idlest) {
  for (int tries = 0; running >= limit && tries < limit; ++tries) {
    auto victim = idlest();
    if (!victim) break;
    co_await makeWay(victim);
  }
  co_return running < limit;
}

bool anyRTSPSource() {
  return std::ranges::any_of(registry().sources, [](const auto& entry) { return entry.second->isRTSP(); });
}

std::shared_ptr<CameraSource> startSource(asio::any_io_executor executor, const std::string& streamURL,
                                          CameraReach reach) {
  auto& r = registry();
  auto source = std::make_shared<CameraSource>(executor, streamURL, reach);
  std::string key = source->registryKey();
  r.sources[key] = source;
  ++r.sourcesRunning;
  if (source->isRTSP()) keepRTSPTranscoderReady(executor, true);
  // The completion handler holds the source until run() has finished.
  asio::co_spawn(executor, source->run(), [executor, source, key](std::exception_ptr error) {
    if (error) source->abandon();
    auto& r = registry();
    --r.sourcesRunning;
    forget(r.sources, key, source);
    if (!anyRTSPSource()) keepRTSPTranscoderReady(executor, false);
  });
  return source;
}

std::shared_ptr<MJPEGOutput> startOutput(asio::any_io_executor executor, std::shared_ptr<CameraSource> source,
                                         int width) {
  auto& r = registry();
  OutputKey key{source->registryKey(), width};
  auto output = std::make_shared<MJPEGOutput>(executor, std::move(source), width);
  r.outputs[key] = output;
  ++r.outputsRunning;
  output->start();
  asio::co_spawn(executor, output->run(), [output, key](std::exception_ptr error) {
    // ffmpeg goes with the output, whose destructor kills and reaps it; the viewers, told the
    // camera is gone, end their streams and let go of the output.
    if (error) output->abandon();
    auto& r = registry();
    --r.outputsRunning;
    forget(r.outputs, key, output);
  });
  return output;
}

// Takes a start from the budget; over it, the refusal. Refusals and starts alternate at the
// budget's rate: one line per 10 s of them, not per request.
std::optional<JoinRefusal> takeStart() {
  static Clock::time_point overBudgetLogged{};
  if (startBudget().tryTake()) return std::nullopt;
  if (auto now = Clock::now(); now - overBudgetLogged >= std::chrono::seconds(10)) {
    logLine("Refusing streams: more than " + std::to_string(int(startsPerSecond)) + " new cameras a second");
    overBudgetLogged = now;
  }
  return JoinRefusal::tooManyStarts;
}

JoinRefusal refuseAtLimit(int limit) {
  auto& r = registry();
  // One line per burst of refusals, not one per request.
  if (!r.refusalLogged) logLine("Refusing streams: " + std::to_string(limit) + " already running");
  r.refusalLogged = true;
  return JoinRefusal::tooManyTranscoders;
}

}  // namespace

namespace {

// The running source for this camera, or a new one when the limits and the credential hold allow.
asio::awaitable<std::variant<std::shared_ptr<CameraSource>, JoinRefusal>> acquireSource(const std::string& streamURL,
                                                                                        CameraReach reach) {
  auto& r = registry();
  std::string key = cameraRegistryKey(streamURL, reach);
  if (auto source = findRunning(r.sources, key)) co_return source;
  if (auto held = credentialHold().isHeld(streamURL)) {
    // The camera refused these credentials a moment ago: asking again could lock the account.
    CameraHistory::Failure failure{reasonOfHold(*held), describeHold(*held), held->left};
    if (auto line = cameraHistory().failed(streamURL, CameraURL(streamURL).masked(), failure)) logLine(*line);
    co_return JoinRefusal::credentialsRefused;
  }
  // A full house with nobody to give way is refused without costing a start.
  if (r.sourcesRunning >= maxCameras && !idlestSource()) co_return refuseAtLimit(maxCameras);
  if (auto refusal = takeStart()) co_return *refusal;
  if (!co_await roomAtLimit(r.sourcesRunning, maxCameras, idlestSource)) co_return refuseAtLimit(maxCameras);
  // Waiting at the limit took time: another request may have started it meanwhile.
  if (auto source = findRunning(r.sources, key)) co_return source;
  co_return startSource(co_await asio::this_coro::executor, streamURL, reach);
}

// The limits' refusals show in the camera's status; the hold's is recorded where it is decided.
void noteRefusal(const std::string& streamURL, JoinRefusal refusal) {
  if (refusal != JoinRefusal::credentialsRefused) cameraHistory().refused(streamURL, FailureReason::busy);
}

asio::awaitable<std::variant<std::shared_ptr<MJPEGOutput>, JoinRefusal>> joinOutput(const std::string& streamURL,
                                                                                    int width, CameraReach reach) {
  auto& r = registry();
  std::string sourceKey = cameraRegistryKey(streamURL, reach);
  OutputKey key{sourceKey, width};
  // An output whose camera failed is ending: a new viewer starts afresh.
  auto runningOutput = [&]() -> std::shared_ptr<MJPEGOutput> {
    auto output = findRunning(r.outputs, key);
    return output && !output->source()->retired() ? output : nullptr;
  };
  if (auto output = runningOutput()) {
    if (output->viewerCount() >= static_cast<size_t>(maxViewersPerTranscoder)) co_return JoinRefusal::tooManyViewers;
    co_return output;
  }
  if (r.outputsRunning >= maxRunningTranscoders && !idlestOutput()) co_return refuseAtLimit(maxRunningTranscoders);
  // A running camera's new width is one start; a new camera's first width comes with its own.
  if (findRunning(r.sources, sourceKey)) {
    if (auto refusal = takeStart()) co_return *refusal;
  }
  auto acquired = co_await acquireSource(streamURL, reach);
  if (auto* refusal = std::get_if<JoinRefusal>(&acquired)) co_return *refusal;
  if (!co_await roomAtLimit(r.outputsRunning, maxRunningTranscoders, idlestOutput))
    co_return refuseAtLimit(maxRunningTranscoders);
  // Waiting at a limit took time: another request may have started what this one needs.
  if (auto output = runningOutput()) co_return output;
  r.refusalLogged = false;
  co_return startOutput(co_await asio::this_coro::executor, std::get<std::shared_ptr<CameraSource>>(acquired), width);
}

asio::awaitable<std::variant<std::shared_ptr<CameraSource>, JoinRefusal>> joinSourceOnly(const std::string& streamURL,
                                                                                         CameraReach reach) {
  auto acquired = co_await acquireSource(streamURL, reach);
  if (auto* source = std::get_if<std::shared_ptr<CameraSource>>(&acquired)) {
    if ((*source)->sinkCount() >= static_cast<size_t>(maxViewersPerTranscoder)) co_return JoinRefusal::tooManyViewers;
    registry().refusalLogged = false;
  }
  co_return acquired;
}

}  // namespace

asio::awaitable<std::variant<std::shared_ptr<MJPEGOutput>, JoinRefusal>> joinCamera(std::string streamURL, int width,
                                                                                    CameraReach reach) {
  auto joined = co_await joinOutput(streamURL, width, reach);
  if (auto* refusal = std::get_if<JoinRefusal>(&joined)) noteRefusal(streamURL, *refusal);
  co_return joined;
}

asio::awaitable<std::variant<std::shared_ptr<CameraSource>, JoinRefusal>> joinSource(std::string streamURL,
                                                                                     CameraReach reach) {
  auto acquired = co_await joinSourceOnly(streamURL, reach);
  if (auto* refusal = std::get_if<JoinRefusal>(&acquired)) noteRefusal(streamURL, *refusal);
  co_return acquired;
}
