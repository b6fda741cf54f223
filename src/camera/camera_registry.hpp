// Which camera sources and outputs run: one source per camera URL (matched by its exact text), one
// output per source and width step. The limits, the credential hold and who gives way at a limit
// are decided here. The sources and outputs come from factories the owner gives, so the rules
// can be run with stand-ins; a service runs CameraRegistry, of CameraSource and MJPEGOutput.
#pragma once
#include "camera/camera_history.hpp"
#include "camera/camera_reach.hpp"
#include "camera/camera_url.hpp"
#include "camera/credential_hold.hpp"
#include "camera/join_refusal.hpp"
#include "camera/start_budget.hpp"
#include "common/log.hpp"
#include "common/use_tuple.hpp"
#include "mjpeg/mjpeg_output.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

// A new camera connection or transcoder is a start, and starts come out of the start budget
// (start_budget.hpp): over it, a request is refused at once.
// At most `cameras` cameras are connected at once, and at most `transcoders` transcoders run; they
// keep a web page from starting ffmpeg after ffmpeg. A camera or transcoder that is ending counts
// until its process or thread is gone. At most `viewersPerTranscoder` viewers share one transcoder.
constexpr int maxCameras = 64;
constexpr int maxRunningTranscoders = 64;
constexpr int maxViewersPerTranscoder = 64;

struct CameraLimits {
  int cameras = maxCameras;
  int transcoders = maxRunningTranscoders;
  int viewersPerTranscoder = maxViewersPerTranscoder;
  double startsPerSecond = ::startsPerSecond;
  double startBurst = ::startBurst;
};

template <class Source, class Output>
class BasicCameraRegistry {
 public:
  using Executor = boost::asio::any_io_executor;
  struct Factories {
    std::function<std::shared_ptr<Source>(Executor, const CameraURL& camera, CameraReach reach)> source;
    std::function<std::shared_ptr<Output>(Executor, std::shared_ptr<Source> source, int width)> output;
    // Told when the first RTSP camera connects and when the last one has ended.
    std::function<void(Executor, bool connected)> rtspCameras;
  };

  // `hold` is shared with what logs in to cameras, and outlives the registry.
  BasicCameraRegistry(Factories factories, CredentialHold& hold, CameraLimits limits = {})
      : factories_(std::move(factories)),
        hold_(hold),
        limits_(limits),
        budget_(limits.startsPerSecond, limits.startBurst) {}
  BasicCameraRegistry(const BasicCameraRegistry&) = delete;
  BasicCameraRegistry& operator=(const BasicCameraRegistry&) = delete;

  // The running output for this camera URL and width, or a newly started one (and its camera
  // source, when the camera has none). Runs on the service's io thread, as does everything here.
  // `reach` says whom it is for: a viewer on another machine gets cameras of its own (camera_reach.hpp).
  boost::asio::awaitable<Joined<Output>> joinCamera(CameraURL camera, int width,
                                                    CameraReach reach = CameraReach::anywhere) {
    auto joined = co_await joinOutput(camera, width, reach);
    if (!joined) noteRefusal(camera, joined.error());
    co_return joined;
  }

  // The running source for this camera URL, or a newly started one, for a user of its own packets.
  boost::asio::awaitable<Joined<Source>> joinSource(CameraURL camera, CameraReach reach = CameraReach::anywhere) {
    auto acquired = co_await joinSourceOnly(camera, reach);
    if (!acquired) noteRefusal(camera, acquired.error());
    co_return acquired;
  }

  // The service ends: every source's stop signal is raised, which ends its thread or process
  // wherever the loop has got to. Nothing is reported as failed.
  void retireAll() {
    for (auto& [key, source] : sources_) source->retire(std::nullopt);
  }

  // For the owner's end, once its loop has stopped: lets go of every source and output while their
  // io_context still exists (their ends post to it). What else still holds one, a connection's
  // coroutine, lets go when the context goes.
  void forgetAll() {
    outputs_.clear();
    sources_.clear();
  }

  int camerasRunning() const { return sourcesRunning_; }
  int transcodersRunning() const { return outputsRunning_; }

 private:
  using Clock = std::chrono::steady_clock;
  using OutputKey = std::pair<std::string, int>;
  // How long a request at a limit waits for what it made give way to end.
  static constexpr auto evictionWait = std::chrono::seconds(5);

  template <class Map, class Key>
  static typename Map::mapped_type findRunning(Map& map, const Key& key) {
    auto found = map.find(key);
    if (found == map.end() || found->second->retired()) return nullptr;
    return found->second;
  }

  template <class Map, class Key, class Value>
  static void forget(Map& map, const Key& key, const Value& value) {
    if (auto found = map.find(key); found != map.end() && found->second == value) map.erase(found);
  }

  // A camera nobody watches: no video socket, and no output or only outputs that linger without
  // viewers.
  bool unwatched(const Source& source) const {
    if (source.watchedDirectly()) return false;
    for (auto& [key, output] : outputs_)
      if (output->source().get() == &source && !output->retired() && !output->lingering()) return false;
    return true;
  }

  // When a camera nobody watches became unwatched: its own idle time, or its last viewer's leaving.
  Clock::time_point unwatchedSince(const Source& source) const {
    Clock::time_point since = source.idleSince();
    if (!source.attached()) return since;
    for (auto& [key, output] : outputs_)
      if (output->source().get() == &source && !output->retired()) since = std::max(since, output->idleSince());
    return since;
  }

  // The camera nobody has watched for longest gives way first; one without outputs before one whose
  // outputs still linger.
  std::shared_ptr<Source> idlestSource() const {
    std::shared_ptr<Source> idlest;
    auto rank = [this](const Source& source) { return std::pair(source.attached(), unwatchedSince(source)); };
    for (auto& [url, source] : sources_)
      if (!source->retired() && unwatched(*source) && (!idlest || rank(*source) < rank(*idlest))) idlest = source;
    return idlest;
  }

  std::shared_ptr<Output> idlestOutput() const {
    std::shared_ptr<Output> idlest;
    for (auto& [key, output] : outputs_)
      if (!output->retired() && output->lingering() && (!idlest || output->idleSince() < idlest->idleSince()))
        idlest = output;
    return idlest;
  }

  // Ends `victim` and waits, a bounded time, until its process or thread is gone. A camera's
  // lingering outputs go with it.
  template <class Victim>
  boost::asio::awaitable<void> makeWay(const std::shared_ptr<Victim>& victim) {
    using namespace boost::asio::experimental::awaitable_operators;
    if constexpr (std::is_same_v<Victim, Source>) {
      for (auto& [key, output] : outputs_)
        if (output->source() == victim) output->retire(std::nullopt);
      victim->evict();
    } else {
      victim->retire(std::nullopt);
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, evictionWait);
    co_await (victim->ended().wait() || timer.async_wait(useTuple));
  }

  // Room for one more camera (or transcoder): what is idle longest gives way.
  template <class Idlest>
  boost::asio::awaitable<bool> roomAtLimit(const int& running, int limit, Idlest idlest) {
    for (int tries = 0; running >= limit && tries < limit; ++tries) {
      auto victim = idlest();
      if (!victim) break;
      co_await makeWay(victim);
    }
    co_return running < limit;
  }

  bool anyRTSPSource() const {
    return std::ranges::any_of(sources_, [](const auto& entry) { return entry.second->isRTSP(); });
  }

  void tellRTSPCameras(const Executor& executor, bool connected) {
    if (factories_.rtspCameras) factories_.rtspCameras(executor, connected);
  }

  std::shared_ptr<Source> startSource(Executor executor, const CameraURL& camera, CameraReach reach) {
    auto source = factories_.source(executor, camera, reach);
    std::string key = source->registryKey();
    sources_[key] = source;
    ++sourcesRunning_;
    if (source->isRTSP()) tellRTSPCameras(executor, true);
    // The completion handler holds the source until run() has finished.
    boost::asio::co_spawn(executor, source->run(), [this, executor, source, key](std::exception_ptr error) {
      if (error) {
        logLine("Camera " + source->camera().masked() +
                ": its connection ended on an error: " + describeException(error));
        source->abandon();
      }
      --sourcesRunning_;
      forget(sources_, key, source);
      if (!anyRTSPSource()) tellRTSPCameras(executor, false);
    });
    return source;
  }

  std::shared_ptr<Output> startOutput(Executor executor, std::shared_ptr<Source> source, int width) {
    OutputKey key{source->registryKey(), width};
    auto output = factories_.output(executor, std::move(source), width);
    outputs_[key] = output;
    ++outputsRunning_;
    output->start();
    boost::asio::co_spawn(executor, output->run(), [this, output, key](std::exception_ptr error) {
      // ffmpeg goes with the output, whose destructor kills and reaps it; the viewers, told the
      // camera is gone, end their streams and let go of the output.
      if (error) {
        logLine("Camera " + output->source()->camera().masked() +
                ": its transcoder ended on an error: " + describeException(error));
        output->abandon();
      }
      --outputsRunning_;
      forget(outputs_, key, output);
    });
    return output;
  }

  // Takes a start from the budget; over it, the refusal. Refusals and starts alternate at the
  // budget's rate: one line per 10 s of them, not per request.
  std::optional<JoinRefusal> takeStart() {
    if (budget_.tryTake()) return std::nullopt;
    if (auto now = Clock::now(); now - overBudgetLogged_ >= std::chrono::seconds(10)) {
      logLine("Refusing streams: more than " + std::to_string(int(limits_.startsPerSecond)) + " new cameras a second");
      overBudgetLogged_ = now;
    }
    return JoinRefusal::tooManyStarts;
  }

  JoinRefusal refuseAtLimit(int limit) {
    // One line per burst of refusals, not one per request.
    if (!refusalLogged_) logLine("Refusing streams: " + std::to_string(limit) + " already running");
    refusalLogged_ = true;
    return JoinRefusal::tooManyTranscoders;
  }

  // The running source for this camera, or a new one when the limits and the credential hold allow.
  boost::asio::awaitable<Joined<Source>> acquireSource(const CameraURL& camera, CameraReach reach) {
    std::string key = cameraRegistryKey(camera.text(), reach);
    if (auto source = findRunning(sources_, key)) co_return source;
    if (auto held = hold_.isHeld(camera.text())) {
      // The camera refused these credentials a moment ago: asking again could lock the account.
      CameraHistory::Failure failure{reasonOfHold(*held), describeHold(*held), held->left};
      if (auto line = cameraHistory().failed(camera.text(), camera.masked(), failure)) logLine(*line);
      co_return JoinRefusal::credentialsRefused;
    }
    auto idlest = [this] { return idlestSource(); };
    // A full house with nobody to give way is refused without costing a start.
    if (sourcesRunning_ >= limits_.cameras && !idlestSource()) co_return refuseAtLimit(limits_.cameras);
    if (auto refusal = takeStart()) co_return *refusal;
    if (!co_await roomAtLimit(sourcesRunning_, limits_.cameras, idlest)) co_return refuseAtLimit(limits_.cameras);
    // Waiting at the limit took time: another request may have started it meanwhile.
    if (auto source = findRunning(sources_, key)) co_return source;
    co_return startSource(co_await boost::asio::this_coro::executor, camera, reach);
  }

  // The limits' refusals show in the camera's status; the hold's is recorded where it is decided.
  static void noteRefusal(const CameraURL& camera, JoinRefusal refusal) {
    if (refusal != JoinRefusal::credentialsRefused) cameraHistory().refused(camera.text(), FailureReason::busy);
  }

  boost::asio::awaitable<Joined<Output>> joinOutput(const CameraURL& camera, int width, CameraReach reach) {
    std::string sourceKey = cameraRegistryKey(camera.text(), reach);
    OutputKey key{sourceKey, width};
    // An output whose camera failed is ending: a new viewer starts afresh.
    auto runningOutput = [&]() -> std::shared_ptr<Output> {
      auto output = findRunning(outputs_, key);
      return output && !output->source()->retired() ? output : nullptr;
    };
    if (auto output = runningOutput()) {
      if (output->viewerCount() >= static_cast<size_t>(limits_.viewersPerTranscoder))
        co_return JoinRefusal::tooManyViewers;
      co_return output;
    }
    if (outputsRunning_ >= limits_.transcoders && !idlestOutput()) co_return refuseAtLimit(limits_.transcoders);
    // A running camera's new width is one start; a new camera's first width comes with its own.
    if (findRunning(sources_, sourceKey)) {
      if (auto refusal = takeStart()) co_return *refusal;
    }
    auto acquired = co_await acquireSource(camera, reach);
    if (!acquired) co_return acquired.error();
    if (!co_await roomAtLimit(outputsRunning_, limits_.transcoders, [this] { return idlestOutput(); }))
      co_return refuseAtLimit(limits_.transcoders);
    // Waiting at a limit took time: another request may have started what this one needs.
    if (auto output = runningOutput()) co_return output;
    refusalLogged_ = false;
    co_return startOutput(co_await boost::asio::this_coro::executor, *acquired, width);
  }

  boost::asio::awaitable<Joined<Source>> joinSourceOnly(const CameraURL& camera, CameraReach reach) {
    auto acquired = co_await acquireSource(camera, reach);
    if (acquired) {
      if ((*acquired)->sinkCount() >= static_cast<size_t>(limits_.viewersPerTranscoder))
        co_return JoinRefusal::tooManyViewers;
      refusalLogged_ = false;
    }
    co_return acquired;
  }

  Factories factories_;
  CredentialHold& hold_;
  const CameraLimits limits_;
  StartBudget budget_;
  std::map<std::string, std::shared_ptr<Source>> sources_;
  std::map<OutputKey, std::shared_ptr<Output>> outputs_;
  int sourcesRunning_ = 0;  // until their run() has ended
  int outputsRunning_ = 0;
  bool refusalLogged_ = false;
  Clock::time_point overBudgetLogged_{};
};

extern template class BasicCameraRegistry<CameraSource, MJPEGOutput>;
using CameraRegistry = BasicCameraRegistry<CameraSource, MJPEGOutput>;

// The real sources and outputs: camera connections, whose logins go by `hold`, and ffmpeg
// transcoders, with one transcoder kept ready while RTSP cameras are connected.
CameraRegistry::Factories cameraFactories(CredentialHold& hold);
