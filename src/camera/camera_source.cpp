#include "camera/camera_source.hpp"

#include "camera/camera_history.hpp"
#include "camera/credential_hold.hpp"
#include "camera/rtsp_target.hpp"
#include "common/context_threads.hpp"
#include "common/log.hpp"
#include "common/use_tuple.hpp"
#include "ffmpeg/ffmpeg_args.hpp"
#include "ffmpeg/ffmpeg_process.hpp"
#include "snapshot/snapshot_poller.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <system_error>
#include <thread>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The snapshot poller's thread. It holds its own references to the stop signal and the
// first-image event, so that a source torn down by an exception can let it finish alone.
class PollerThread {
 public:
  explicit PollerThread(asio::any_io_executor executor) : executor_(executor), finished_(std::move(executor)) {}
  PollerThread(const PollerThread&) = delete;
  PollerThread& operator=(const PollerThread&) = delete;

  ~PollerThread() {
    if (!thread_.joinable()) return;
    stop_->raise();
    thread_.detach();
  }

  // False when no thread could be had.
  bool start(PictureSink deliver, StopSignal stop, std::string streamURL, CredentialHold& hold,
             std::shared_ptr<FeedReport> report, CameraReach reach) {
    stop_.emplace(stop);
    try {
      auto feed = [deliver = std::move(deliver), stop, streamURL = std::move(streamURL), hold = &hold,
                   finished = finished_, report = std::move(report), reach]() mutable {
        // Nothing may leave a thread's function: it would end the program.
        try {
          feedSnapshots(std::move(deliver), stop, std::move(streamURL), *hold, nullptr, std::move(report), reach);
        } catch (...) {
        }
        finished.raise();
      };
      // The ticket goes last, once nothing of the feed (its events and executor) is left.
      thread_ = std::thread([ticket = ContextThreads::enter(executor_), feed = std::move(feed)]() mutable {
        auto running = std::move(feed);
        running();
      });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Waits, without blocking the io thread, for the poller to end.
  asio::awaitable<void> join() {
    if (!thread_.joinable()) co_return;
    co_await finished_.wait();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::any_io_executor executor_;
  std::thread thread_;
  std::optional<StopSignal> stop_;
  OneShotEvent finished_;
};

}  // namespace

CameraSource::CameraSource(asio::any_io_executor executor, CameraURL camera, CredentialHold& hold, CameraReach reach)
    : executor_(executor),
      camera_(std::move(camera)),
      reach_(reach),
      hold_(hold),
      stage_(executor, [this](FailureReason reason, const std::string& detail,
                              std::optional<Clock::duration> retryIn) { tellFailure(reason, detail, retryIn); }),
      started_(Clock::now()),
      idleSince_(Clock::now()) {}

// The stage raises the stop signal as it goes.
CameraSource::~CameraSource() = default;

void CameraSource::attach(PacketSink& sink) {
  sinks_.push_back(&sink);
  if (stage_.failureAnnounced()) {
    sink.cameraFailed();
    return;
  }
  if (description_) sink.describe(*description_);
  sink.catchUp(kept_.packets());
}

void CameraSource::detach(PacketSink& sink) {
  std::erase(sinks_, &sink);
  if (!sinks_.empty()) return;
  idleSince_ = Clock::now();
  // Polling 30 times a second for nobody is not worth the next picture's head start.
  if (!isRTSP()) retire(std::nullopt);
}

void CameraSource::abandon() {
  // run()'s frame, which held the diagnostics, is gone.
  ffmpegLog_ = nullptr;
  stage_.abandon();
}

void CameraSource::tellFailure(FailureReason reason, const std::string& detail,
                               std::optional<Clock::duration> retryIn) {
  auto& history = cameraHistory();
  // ffmpeg's explanation comes first, and only when the camera did not fail the same way just before.
  if (ffmpegLog_) ffmpegLog_->failed(!history.repeats(camera_.text(), reason));
  if (auto line = history.failed(camera_.text(), camera_.masked(), {reason, detail, retryIn})) logLine(*line);
  kept_.clear();
  // A sink told of the failure may let go of the source at once.
  auto sinks = sinks_;
  for (PacketSink* sink : sinks) sink->cameraFailed();
}

asio::awaitable<void> CameraSource::run() {
  started_ = Clock::now();
  auto begun = cameraHistory().connecting(camera_.text());
  connectionId_ = begun.connection;
  if (begun.logStart) logLine("Ondrix Streaming started: " + camera_.masked());
  if (isRTSP())
    co_await runRTSP();
  else
    co_await runSnapshot();
  if (!stage_.failureAnnounced()) cameraHistory().ended(camera_.text(), connectionId_);
  kept_.clear();
  stage_.ended().raise();
}

asio::awaitable<void> CameraSource::runRTSP() {
  // Resolved once: the hold counts the camera at its address, and ffmpeg goes to that address.
  rtspTarget_ = co_await resolveRTSPTarget(camera_, hold_, stage_.stop());
  if (!rtspTarget_) {
    if (auto& failure = stage_.failure()) announceFailure(FailureReason::internal, *failure);
  } else if (reach_ == CameraReach::notThisMachine && !rtspTarget_->isElsewhere()) {
    // ffmpeg would resolve a name we could not, and might land on this machine.
    retire("camera address is this machine (or unknown), which viewers on other machines may not reach");
    announceFailure(FailureReason::badAddress, *stage_.failure());
  } else if (auto held = rtspTarget_->held()) {
    retire(describeHold(*held));
    announceFailure(reasonOfHold(*held), *stage_.failure(), held->left);
  } else {
    co_await connectRTSP();
  }
}

asio::awaitable<void> CameraSource::connectRTSP() {
  for (bool fillTimestamps : {false, true}) {
    auto process = startFfmpeg(executor_, rtspCopyArgs(rtspTarget_->inputURL(), fillTimestamps), FfmpegInput::none);
    if (!process) {
      stage_.retireNotStarted(process.error());
      announceFailure(FailureReason::internal, *stage_.failure());
      co_return;
    }
    bool ended = false;
    FfmpegLog log(rtspTarget_->inputURL(), camera_.masked(), true);
    ffmpegLog_ = &log;
    const FfmpegReport& report = log.report();
    co_await stage_.run(*process, log, readPackets(process->output, ended) || watchCamera());
    // A camera whose first packet came without a timestamp is asked again, with them filled in.
    if (ended && !stage_.retired() && !gotPacket_ && report.missingTimestamps && !fillTimestamps) {
      log.finish();
      ffmpegLog_ = nullptr;
      continue;
    }
    if (report.refusedLogin) rtspTarget_->refused(*report.refusedLogin);
    if (ended) retire("camera ended the stream");
    // ffmpeg has said all it had to say by now (it is gone): its reason is the better one.
    if (auto& failure = stage_.failure()) {
      if (report.refusedLogin) {
        announceFailure(FailureReason::loginRefused, describeRefusal(*report.refusedLogin));
      } else if (gotPacket_) {
        announceFailure(FailureReason::stopped, *failure);
      } else if (knownReason_) {
        announceFailure(*knownReason_, *failure);
      } else {
        // Nothing came at all: ffmpeg's last word says why; without one, a camera that gave not
        // even a description of its stream did not answer, one that did sent no picture.
        auto reason = report.reason.value_or(description_ ? FailureReason::stopped : FailureReason::unreachable);
        announceFailure(reason, ended && !report.finalError.empty() ? report.finalError : *failure);
      }
    }
    log.finish();
    ffmpegLog_ = nullptr;
    break;
  }
}

asio::awaitable<void> CameraSource::runSnapshot() {
  auto report = std::make_shared<FeedReport>();
  PollerThread poller(executor_);
  // Pictures come from the poller's thread; the source lives on the io thread. One that has gone
  // meanwhile drops them.
  PictureSink deliver = [source = weak_from_this(), executor = executor_](std::string_view picture) {
    auto bytes = std::make_shared<const std::string>(picture);
    asio::post(executor, [source, bytes] {
      if (auto alive = source.lock(); alive && !alive->retired()) alive->takePacket(VideoPacket{bytes, 0, true});
    });
  };
  if (!poller.start(std::move(deliver), stage_.stop(), camera_.text(), hold_, report, reach_)) {
    retire("no thread to poll the camera");
    announceFailure(FailureReason::internal, *stage_.failure());
    co_return;
  }
  co_await (poller.join() || watchCamera() || stage_.stop().wait());
  if (auto end = report->end(); end && end->kind != FeedEnd::Kind::stopped) retire(describe(*end));
  retire("camera poller ended");
  stage_.stop().raise();
  if (auto& failure = stage_.failure()) {
    auto detail = *failure;
    auto reason = gotPacket_ ? FailureReason::stopped : FailureReason::unreachable;
    if (auto end = report->end(); end && end->kind != FeedEnd::Kind::stopped) {
      detail = describe(*end);
      reason = end->kind == FeedEnd::Kind::refused ? FailureReason::loginRefused : FailureReason::badAddress;
    } else if (auto miss = report->lastMiss(); !miss.empty()) {
      detail += " (last fetch: " + miss + ")";
      if (!gotPacket_) reason = reasonOfFetchMiss(miss);
    }
    // Whatever a fetch made of it, the address was not one: a typed host without "http://".
    if (lacksScheme(camera_.text()) && reason != FailureReason::loginRefused) reason = FailureReason::badAddress;
    announceFailure(reason, detail);
  }
  co_await poller.join();
}

asio::awaitable<void> CameraSource::readPackets(asio::posix::stream_descriptor& output, bool& ended) {
  NutReader reader;
  ended = co_await FfmpegStage::readOutput(output, [&](std::string_view bytes) {
    reader.append(bytes);
    while (auto item = reader.next()) {
      if (auto* video = std::get_if<VideoDescription>(&*item))
        takeDescription(std::move(*video));
      else
        takePacket(std::get<VideoPacket>(*item));
    }
    if (reader.error().empty()) return true;
    knownReason_ = FailureReason::internal;
    retire("unreadable video from ffmpeg (" + reader.error() + ")");
    return false;
  });
}

void CameraSource::takeDescription(VideoDescription video) {
  description_ = std::move(video);
  auto sinks = sinks_;
  for (PacketSink* sink : sinks) sink->describe(*description_);
}

void CameraSource::takePacket(const VideoPacket& packet) {
  if (!gotPacket_) {
    // A picture came: the camera accepted the login, which the hold lets through any lock.
    if (rtspTarget_) rtspTarget_->accepted();
    if (ffmpegLog_) ffmpegLog_->playing();
    if (auto line = cameraHistory().playing(camera_.text(), camera_.masked(), connectionId_)) logLine(*line);
  }
  gotPacket_ = true;
  lastPacket_ = Clock::now();
  kept_.add(packet, lastPacket_);
  auto sinks = sinks_;
  for (PacketSink* sink : sinks) sink->deliver(packet);
}

// Ends a camera that falls silent, and a connection that nothing has used for its stay.
asio::awaitable<void> CameraSource::watchCamera() {
  asio::steady_timer timer(executor_);
  for (;;) {
    Clock::time_point silenceDeadline =
        gotPacket_ ? lastPacket_ + stallTimeout : started_ + (isRTSP() ? firstPictureTimeout : firstSnapshotTimeout);
    auto unusedDeadline = sinks_.empty() ? idleSince_ + rtspConnectionStay : Clock::time_point::max();
    auto now = Clock::now();
    if (now >= silenceDeadline) {
      retire(gotPacket_ ? "no picture for 6 s" : "no first picture");
      co_return;
    }
    if (now >= unusedDeadline) {
      retire(std::nullopt);
      co_return;
    }
    timer.expires_at(std::min({silenceDeadline, unusedDeadline, now + FfmpegStage::watchInterval}));
    auto [ec] = co_await timer.async_wait(useTuple);
    if (ec == asio::error::operation_aborted) co_return;
  }
}
