#include "transcoder_hub.hpp"

#include "camera_url.hpp"
#include "child_process.hpp"
#include "credential_hold.hpp"
#include "frame_parser.hpp"
#include "log.hpp"
#include "mask.hpp"
#include "one_shot_event.hpp"
#include "snapshot.hpp"
#include "start_budget.hpp"
#include "transcoder.hpp"
#include "use_tuple.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// A diagnostics line longer than this is passed on in pieces.
constexpr size_t maxLogLineLength = 16 * 1024;
constexpr size_t readBufferSize = 64 * 1024;
// The watchdog looks again at least this often: deadlines move with every picture and viewer.
constexpr auto watchInterval = std::chrono::seconds(1);

// ffmpeg names the camera URL, password included, in its diagnostics; they reach our standard
// error line by line through the display mask. A refused RTSP login shows only there; its status
// goes to `refusedLogin`.
asio::awaitable<void> passOnTranscoderLog(asio::posix::stream_descriptor& diagnostics,
                                          std::optional<int>& refusedLogin) {
  std::string pending;
  std::array<char, 4096> buffer;
  auto passOn = [&](size_t length) {
    if (auto status = refusedLoginStatus(std::string_view(pending).substr(0, length))) refusedLogin = status;
    writeStderr(maskCredentials(std::string_view(pending).substr(0, length)));
    pending.erase(0, length);
  };
  for (;;) {
    auto [ec, received] = co_await diagnostics.async_read_some(asio::buffer(buffer), useTuple);
    if (ec) break;
    pending.append(buffer.data(), received);
    // Progress lines end in "\r", the others in "\n"; each keeps its own ending.
    for (size_t end; (end = pending.find_first_of("\r\n")) != std::string::npos;) passOn(end + 1);
    if (pending.size() > maxLogLineLength) passOn(pending.size());
  }
  if (!pending.empty()) passOn(pending.size());
}

asio::awaitable<void> killOnStop(StopSignal& stop, std::optional<ChildProcess>& cmd) {
  co_await stop.wait();
  if (cmd) cmd->kill();
}

// The snapshot feeder's thread. It holds its own references to the stop signal and the
// first-image event, so that a transcoder torn down by an exception can let it finish alone.
class FeederThread {
 public:
  explicit FeederThread(asio::any_io_executor executor) : finished_(std::move(executor)) {}
  FeederThread(const FeederThread&) = delete;
  FeederThread& operator=(const FeederThread&) = delete;

  ~FeederThread() {
    if (!thread_.joinable()) return;
    stop_->raise();
    thread_.detach();
  }

  // False when no thread could be had; the writer is closed then.
  bool start(UniqueFd writer, StopSignal stop, std::string streamURL, OneShotEvent firstImage,
             std::shared_ptr<FeedReport> report) {
    stop_.emplace(stop);
    try {
      thread_ = std::thread([writer = std::move(writer), stop, streamURL = std::move(streamURL), firstImage,
                             finished = finished_, report = std::move(report)]() mutable {
        // Nothing may leave a thread's function: it would end the program.
        try {
          feedSnapshots(std::move(writer), stop, std::move(streamURL), &firstImage, std::move(report));
        } catch (...) {
        }
        finished.raise();
      });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Waits, without blocking the io thread, for the feeder to end.
  asio::awaitable<void> join() {
    if (!thread_.joinable()) co_return;
    co_await finished_.wait();
    thread_.join();
  }

 private:
  std::thread thread_;
  std::optional<StopSignal> stop_;
  OneShotEvent finished_;
};

using HubKey = std::pair<std::string, int>;

}  // namespace

// One camera at one width: its transcoder, its snapshot feeder, its watchdog and its viewers.
// Every path out of run(), an exception included, leaves no process, thread or descriptor behind.
class TranscoderHub {
 public:
  TranscoderHub(asio::any_io_executor executor, std::string streamURL, int width)
      : executor_(executor), camera_(std::move(streamURL)), width_(width), stop_(executor), feeder_(executor),
        firstImage_(executor), idleSince_(Clock::now()) {}

  ~TranscoderHub() { stop_.raise(); }

  // The transcoders not yet retired, which are the ones that count against the limit.
  static std::map<HubKey, std::shared_ptr<TranscoderHub>>& registry() {
    static std::map<HubKey, std::shared_ptr<TranscoderHub>> hubs;
    return hubs;
  }

  HubKey key() const { return {camera_.text(), width_}; }
  size_t viewerCount() const { return viewers_.size(); }
  bool lingering() const { return viewers_.empty(); }
  Clock::time_point idleSince() const { return idleSince_; }

  void attach(ViewerRelay& relay) {
    viewers_.push_back(&relay);
    // A viewer joining a running camera gets its newest picture at once.
    if (latest_) relay.offer(latest_);
    // run() starts at once and may fail before its first viewer is attached (no ffmpeg, say).
    if (failureAnnounced_) relay.cameraFailed();
  }

  void detach(ViewerRelay& relay) {
    std::erase(viewers_, &relay);
    if (viewers_.empty()) idleSince_ = Clock::now();
  }

  // Ends this transcoder: no viewer joins it any more, and the stop signal kills ffmpeg. A
  // `failure` ends every viewer's stream as failed once ffmpeg has said all it has to say (it is
  // killed by then, so that takes no time): its diagnostics or the feeder may know better why the
  // camera gave out, and the log names that before any viewer sees the end.
  void retire(std::optional<std::string> failure) {
    if (retired_) return;
    retired_ = true;
    auto& hubs = registry();
    if (auto found = hubs.find(key()); found != hubs.end() && found->second.get() == this) hubs.erase(found);
    failure_ = std::move(failure);
    stop_.raise();
  }

  asio::awaitable<void> run() {
    std::optional<asio::posix::stream_descriptor> output, diagnostics;
    std::error_code spawnError = startStreamPipe(output, diagnostics);
    logLine("Ondrix Streaming started: " + camera_.masked());
    std::optional<int> refusedLogin;
    if (cmd_) {
      auto watchUntilDone = [&]() -> asio::awaitable<void> {
        co_await (readFrames(*output) || watchCamera() || stop_.wait());
        stop_.raise();
      };
      co_await (watchUntilDone() && killOnStop(stop_, cmd_) && passOnTranscoderLog(*diagnostics, refusedLogin));
      retire(std::nullopt);
    } else {
      retire("ffmpeg could not be started (" + spawnError.message() + ")");
    }
    if (refusedLogin) credentialHold().hold(camera_.text(), *refusedLogin);
    if (failure_) announceFailure(failureReason(refusedLogin));
    stop_.raise();
    if (cmd_) co_await cmd_->reap();
    co_await feeder_.join();
  }

  // run() ended by an exception, at whatever point: its viewers learn the camera is gone, once.
  void abandon() {
    retire("internal error");
    announceFailure("internal error");
  }

 private:
  void announceFailure(const std::string& reason) {
    if (failureAnnounced_) return;
    failureAnnounced_ = true;
    logLine("Stream failed: " + camera_.masked() + ": " + reason);
    for (ViewerRelay* viewer : viewers_) viewer->cameraFailed();
  }

  std::string failureReason(const std::optional<int>& refusedLogin) const {
    if (auto fed = feedReport_->end(); fed && fed->kind != FeedEnd::Kind::stopped) return describe(*fed);
    if (refusedLogin) return describeRefusal(*refusedLogin);
    if (auto miss = feedReport_->lastMiss(); !miss.empty()) return *failure_ + " (last fetch: " + miss + ")";
    return *failure_;
  }

  // Starts ffmpeg and, for a snapshot camera, the feeder that gives it pictures. Without a
  // transcoder, cmd_ stays empty and the error says why.
  std::error_code startStreamPipe(std::optional<asio::posix::stream_descriptor>& output,
                                  std::optional<asio::posix::stream_descriptor>& diagnostics) {
    std::string ffmpegPath = getFfmpegPath();
    bool rtsp = camera_.isRTSP();
    std::vector<std::string> args{ffmpegPath};
    auto modeArgs = rtsp ? rtspTranscoderArgs(encodeRTSPPassword(camera_), width_) : snapshotTranscoderArgs(width_);
    args.insert(args.end(), modeArgs.begin(), modeArgs.end());

    std::optional<Pipe> inputPipe;
    if (!rtsp) {
      snapshotCamera_ = true;
      // The feeder starts before the transcoder: images written meanwhile wait in the pipe.
      inputPipe = makePipe();
      if (inputPipe && !feeder_.start(std::move(inputPipe->writeEnd), stop_, camera_.text(), firstImage_, feedReport_)) {
        // No thread to spare: ffmpeg finds its input closed and the viewers get the 502.
        inputPipe->writeEnd.reset();
      }
    }

    std::optional<Pipe> outputPipe = makePipe();
    std::optional<Pipe> diagnosticsPipe = makePipe();
    std::error_code spawnError = std::make_error_code(std::errc::too_many_files_open);
    if (outputPipe && diagnosticsPipe && (rtsp || inputPipe)) {
      ChildStdio stdio{inputPipe ? inputPipe->readEnd.get() : -1, outputPipe->writeEnd.get(),
                       diagnosticsPipe->writeEnd.get()};
      if (auto child = spawnChild(executor_, ffmpegPath, args, stdio, spawnError)) cmd_.emplace(std::move(*child));
      // Only the child keeps these ends; our copies would hide its end of output.
      outputPipe->writeEnd.reset();
      diagnosticsPipe->writeEnd.reset();
      if (inputPipe) inputPipe->readEnd.reset();
    }
    if (cmd_) {
      output.emplace(executor_, outputPipe->readEnd.release());
      diagnostics.emplace(executor_, diagnosticsPipe->readEnd.release());
    }
    return spawnError;
  }

  asio::awaitable<void> readFrames(asio::posix::stream_descriptor& output) {
    FrameParser parser;
    std::vector<char> buffer(readBufferSize);
    for (;;) {
      auto [ec, received] = co_await output.async_read_some(asio::buffer(buffer), useTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) break;
      parser.append(std::string_view(buffer.data(), received));
      while (auto frame = parser.next()) {
        latest_ = std::make_shared<const std::string>(std::move(*frame));
        lastFrame_ = Clock::now();
        for (ViewerRelay* viewer : viewers_) viewer->offer(latest_);
      }
    }
    retire("camera ended the stream");
  }

  // Ends a camera that falls silent, and a transcoder that has had no viewer for the linger time.
  asio::awaitable<void> watchCamera() {
    const auto started = Clock::now();
    asio::steady_timer timer(executor_);
    for (;;) {
      Clock::time_point silenceDeadline;
      if (latest_) {
        silenceDeadline = lastFrame_ + stallTimeout;
      } else {
        silenceDeadline = started + firstPictureTimeout;
        if (snapshotCamera_ && !firstImage_.isRaised())
          silenceDeadline = std::min(silenceDeadline, started + firstSnapshotTimeout);
      }
      auto unusedDeadline = viewers_.empty() ? idleSince_ + transcoderLinger : Clock::time_point::max();
      auto now = Clock::now();
      if (now >= silenceDeadline) {
        retire(latest_ ? "no picture for 6 s" : "no first picture");
        co_return;
      }
      if (now >= unusedDeadline) {
        retire(std::nullopt);
        co_return;
      }
      timer.expires_at(std::min({silenceDeadline, unusedDeadline, now + watchInterval}));
      auto [ec] = co_await timer.async_wait(useTuple);
      if (ec == asio::error::operation_aborted) co_return;
    }
  }

  asio::any_io_executor executor_;
  const CameraURL camera_;
  const int width_;
  StopSignal stop_;
  std::optional<ChildProcess> cmd_;
  FeederThread feeder_;
  OneShotEvent firstImage_;
  bool snapshotCamera_ = false;
  std::vector<ViewerRelay*> viewers_;
  SharedFrame latest_;
  Clock::time_point lastFrame_;
  Clock::time_point idleSince_;
  std::shared_ptr<FeedReport> feedReport_ = std::make_shared<FeedReport>();
  bool retired_ = false;
  std::optional<std::string> failure_;
  bool failureAnnounced_ = false;
};

Viewing::Viewing(std::shared_ptr<TranscoderHub> hub, ViewerRelay& relay) : hub_(std::move(hub)), relay_(relay) {
  hub_->attach(relay_);
}

Viewing::~Viewing() { hub_->detach(relay_); }

namespace {

// Makes room at the limit by ending the transcoder that has been without viewers the longest.
bool endLongestLingering() {
  std::shared_ptr<TranscoderHub> oldest;
  for (auto& [key, hub] : TranscoderHub::registry())
    if (hub->lingering() && (!oldest || hub->idleSince() < oldest->idleSince())) oldest = hub;
  if (!oldest) return false;
  oldest->retire(std::nullopt);
  return true;
}

}  // namespace

std::variant<std::shared_ptr<TranscoderHub>, JoinRefusal> joinTranscoder(asio::any_io_executor executor,
                                                                          const std::string& streamURL, int width) {
  static bool refusalLogged = false;
  auto& hubs = TranscoderHub::registry();
  if (auto found = hubs.find({streamURL, width}); found != hubs.end()) {
    if (found->second->viewerCount() >= static_cast<size_t>(maxViewersPerTranscoder))
      return JoinRefusal::tooManyViewers;
    return found->second;
  }
  if (auto held = credentialHold().isHeld(streamURL)) {
    // The camera refused these credentials a moment ago: asking again could lock the account.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(held->left).count();
    logLine("Stream failed: " + CameraURL(streamURL).masked() + ": " + describeRefusal(held->status) +
            "; not asked again for " + std::to_string(seconds) + " s");
    return JoinRefusal::credentialsRefused;
  }
  // A new camera is a start: the budget must allow it before anyone lingering is ended for it. A
  // full house with no one lingering is refused below and costs no start.
  static Clock::time_point overBudgetLogged{};
  bool atCap = hubs.size() >= static_cast<size_t>(maxRunningTranscoders);
  bool full = atCap && std::none_of(hubs.begin(), hubs.end(), [](const auto& hub) { return hub.second->lingering(); });
  if (!full && !startBudget().tryTake()) {
    // Refusals and starts alternate at the budget's rate: one line per 10 s of them, not per request.
    if (auto now = Clock::now(); now - overBudgetLogged >= std::chrono::seconds(10)) {
      logLine("Refusing streams: more than " + std::to_string(int(startsPerSecond)) + " new cameras a second");
      overBudgetLogged = now;
    }
    return JoinRefusal::tooManyStarts;
  }
  if (atCap && !endLongestLingering()) {
    // One line per burst of refusals, not one per request.
    if (!refusalLogged) logLine("Refusing streams: " + std::to_string(maxRunningTranscoders) + " already running");
    refusalLogged = true;
    return JoinRefusal::tooManyTranscoders;
  }
  refusalLogged = false;

  auto hub = std::make_shared<TranscoderHub>(executor, streamURL, width);
  hubs.emplace(hub->key(), hub);
  // The completion handler holds the hub until run() has finished.
  asio::co_spawn(executor, hub->run(), [hub](std::exception_ptr error) {
                   // ffmpeg goes with the hub, whose destructor kills and reaps it; the viewers, told
                   // the camera is gone, end their streams and let go of the hub.
                   if (error) hub->abandon();
                 });
  return hub;
}
