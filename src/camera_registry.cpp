#include "camera_registry.hpp"

#include "credential_hold.hpp"
#include "log.hpp"
#include "use_tuple.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <utility>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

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

// The camera without any output that has been idle longest; it gives way first.
std::shared_ptr<CameraSource> idlestSource() {
  std::shared_ptr<CameraSource> idlest;
  for (auto& [url, source] : registry().sources)
    if (!source->retired() && !source->attached() && (!idlest || source->idleSince() < idlest->idleSince()))
      idlest = source;
  return idlest;
}

std::shared_ptr<MJPEGOutput> idlestOutput() {
  std::shared_ptr<MJPEGOutput> idlest;
  for (auto& [key, output] : registry().outputs)
    if (!output->retired() && output->lingering() && (!idlest || output->idleSince() < idlest->idleSince()))
      idlest = output;
  return idlest;
}

// Ends `victim` and waits, a bounded time, until its process or thread is gone.
template <class Victim>
asio::awaitable<void> makeWay(const std::shared_ptr<Victim>& victim) {
  victim->retire(std::nullopt);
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

std::shared_ptr<CameraSource> startSource(asio::any_io_executor executor, const std::string& streamURL) {
  auto& r = registry();
  auto source = std::make_shared<CameraSource>(executor, streamURL);
  r.sources[streamURL] = source;
  ++r.sourcesRunning;
  // The completion handler holds the source until run() has finished.
  asio::co_spawn(executor, source->run(), [source, streamURL](std::exception_ptr error) {
    if (error) source->abandon();
    auto& r = registry();
    --r.sourcesRunning;
    forget(r.sources, streamURL, source);
  });
  return source;
}

std::shared_ptr<MJPEGOutput> startOutput(asio::any_io_executor executor, std::shared_ptr<CameraSource> source,
                                         int width) {
  auto& r = registry();
  OutputKey key{source->camera().text(), width};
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

JoinRefusal refuseAtLimit(int limit, const char* what) {
  auto& r = registry();
  // One line per burst of refusals, not one per request.
  if (!r.refusalLogged) logLine("Refusing streams: " + std::to_string(limit) + " " + what + " already running");
  r.refusalLogged = true;
  return JoinRefusal::tooManyTranscoders;
}

}  // namespace

asio::awaitable<std::variant<std::shared_ptr<MJPEGOutput>, JoinRefusal>> joinCamera(std::string streamURL,
                                                                                     int width) {
  auto executor = co_await asio::this_coro::executor;
  auto& r = registry();
  if (auto output = findRunning(r.outputs, OutputKey{streamURL, width})) {
    if (output->viewerCount() >= static_cast<size_t>(maxViewersPerTranscoder)) co_return JoinRefusal::tooManyViewers;
    co_return output;
  }

  auto source = findRunning(r.sources, streamURL);
  if (!source) {
    if (auto held = credentialHold().isHeld(streamURL)) {
      // The camera refused these credentials a moment ago: asking again could lock the account.
      auto seconds = std::chrono::ceil<std::chrono::seconds>(held->left).count();
      logLine("Stream failed: " + CameraURL(streamURL).masked() + ": " + describeRefusal(held->status) +
              "; not asked again for " + std::to_string(seconds) + " s");
      co_return JoinRefusal::credentialsRefused;
    }
    if (!co_await roomAtLimit(r.sourcesRunning, maxCameras, idlestSource))
      co_return refuseAtLimit(maxCameras, "cameras");
  }
  if (!co_await roomAtLimit(r.outputsRunning, maxRunningTranscoders, idlestOutput))
    co_return refuseAtLimit(maxRunningTranscoders, "transcoders");

  // Waiting at a limit took time: another request may have started what this one needs.
  if (auto output = findRunning(r.outputs, OutputKey{streamURL, width})) co_return output;
  if (!source || source->retired()) source = findRunning(r.sources, streamURL);
  if (!source) {
    if (r.sourcesRunning >= maxCameras) co_return refuseAtLimit(maxCameras, "cameras");
    source = startSource(executor, streamURL);
  }
  r.refusalLogged = false;
  co_return startOutput(executor, std::move(source), width);
}
