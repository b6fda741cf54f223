#include "mjpeg/mjpeg_output.hpp"

#include "camera/camera_history.hpp"
#include "common/log.hpp"
#include "common/use_tuple.hpp"
#include "ffmpeg/ffmpeg_args.hpp"
#include "ffmpeg/ffmpeg_process.hpp"
#include "ffmpeg/ready_transcoder.hpp"
#include "mjpeg/frame_parser.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A transcoder is stuck only while its camera is sending: a silent camera is the source's matter.
constexpr auto cameraSendingWithin = std::chrono::seconds(1);
// After its camera failed, a transcoder gets this long to pass on the pictures it was given.
constexpr auto drainTime = std::chrono::seconds(2);

}  // namespace

MJPEGOutput::MJPEGOutput(asio::any_io_executor executor, std::shared_ptr<CameraSource> source, int width)
    : executor_(executor),
      source_(std::move(source)),
      width_(width),
      stage_(executor, [this](FailureReason reason, const std::string& detail,
                              std::optional<Clock::duration>) { tellFailure(reason, detail); }),
      inputWake_(executor),
      started_(Clock::now()),
      idleSince_(Clock::now()) {}

MJPEGOutput::~MJPEGOutput() {
  stage_.stop().raise();
  if (attachedToSource_) source_->detach(*this);
}

void MJPEGOutput::start() {
  attachedToSource_ = true;
  source_->attach(*this);
}

void MJPEGOutput::attach(ViewerRelay& relay) {
  viewers_.push_back(&relay);
  // A viewer joining a running output gets its newest picture at once.
  if (latest_) relay.offer(latest_);
  // The camera may have failed before this viewer came.
  if (stage_.failureAnnounced()) relay.cameraFailed();
}

void MJPEGOutput::detach(ViewerRelay& relay) {
  std::erase(viewers_, &relay);
  if (viewers_.empty()) idleSince_ = Clock::now();
}

void MJPEGOutput::tellFailure(FailureReason reason, const std::string& detail) {
  // The camera's own failure is logged once, by its source.
  if (!cameraFailed_) {
    std::string told = transcoderError_.empty() ? detail : detail + " (ffmpeg: " + transcoderError_ + ")";
    CameraHistory::Failure failure{reason, told, std::nullopt};
    auto& camera = source_->camera();
    if (auto line = cameraHistory().failed(camera.text(), camera.masked(), failure)) logLine(*line);
  }
  for (ViewerRelay* viewer : viewers_) viewer->cameraFailed();
}

void MJPEGOutput::cameraFailed() {
  // The pictures ffmpeg was given still reach the viewers: its input ends, and once it has passed
  // on what it had, or after drainTime, its viewers learn the camera is gone.
  cameraFailed_ = true;
  drainDeadline_ = Clock::now() + drainTime;
  inputWake_.wake();
}

void MJPEGOutput::describe(const VideoDescription& video) {
  if (described_ || retired() || cameraFailed_) return;
  described_ = true;
  queueInput(writer_.fileHead(video));
}

void MJPEGOutput::catchUp(std::span<const VideoPacket> kept) {
  if (kept.empty()) return;
  if (!source_->isRTSP()) {
    deliver(kept.back());
    return;
  }
  for (const VideoPacket& packet : kept) deliver(packet);
  // Everything before the newest picture is decoded but never shown.
  if (!keyGate_.waiting()) firstShownPts_ = writer_.writtenPts(kept.back().pts);
}

void MJPEGOutput::deliver(const VideoPacket& packet) {
  if (retired() || cameraFailed_) return;
  if (!source_->isRTSP()) {
    // A still picture stands alone: one that ffmpeg has not taken yet gives way to a newer one.
    pendingInput_.clear();
    pendingInputBytes_ = 0;
    queueInput(snapshotPartHead(packet.data->size()) + *packet.data);
    return;
  }
  if (!described_) return;
  if (pendingInputBytes_ > maxPendingInputBytes) {
    // Packets depend on the ones before them: what is dropped goes up to the next key frame.
    pendingInput_.clear();
    pendingInputBytes_ = 0;
    keyGate_.skipAhead();
  }
  if (!keyGate_.admits(packet.key)) return;
  queueInput(writer_.packet(packet));
}

void MJPEGOutput::queueInput(std::string bytes) {
  pendingInputBytes_ += bytes.size();
  pendingInput_.push_back(std::move(bytes));
  inputWake_.wake();
}

asio::awaitable<void> MJPEGOutput::run() {
  for (;;) {
    size_t picturesBefore = picturesMade_;
    bool endedByItself = co_await runTranscoder();
    if (!endedByItself || retired()) break;
    // ffmpeg ends its stream when the camera's picture size changes (its encoder takes one size).
    // A transcoder that had made pictures is started again for the same viewers, from the kept
    // pictures, which begin at the key frame of the new size; one that made none has failed.
    if (cameraFailed_ || picturesMade_ == picturesBefore) {
      retire(cameraFailed_ ? "camera failed" : "transcoder ended");
      break;
    }
    restartInput();
  }
  retire(std::nullopt);
  if (attachedToSource_) {
    attachedToSource_ = false;
    source_->detach(*this);
  }
  pendingInput_.clear();
  // A transcoder that makes no picture of what the camera sends shows the camera's video is none
  // it can read; one that could not start is the service's own trouble.
  if (auto& failure = stage_.failure())
    stage_.announceFailure(stage_.notStarted() ? FailureReason::internal : FailureReason::notAStream, *failure);
  stage_.ended().raise();
}

asio::awaitable<bool> MJPEGOutput::runTranscoder() {
  auto process = source_->isRTSP() ? takeRTSPTranscoder(executor_, transcoderFilters(width_, firstShownPts_))
                                   : startFfmpeg(executor_, snapshotTranscoderArgs(width_), FfmpegInput::standardInput);
  if (!process) {
    stage_.retireNotStarted(process.error());
    co_return false;
  }
  bool endedByItself = false;
  FfmpegLog log("pipe:0", source_->camera().masked(), false);
  co_await stage_.run(*process, log,
                      readFrames(process->output, endedByItself) || writeInput(*process->input) || watchTranscoder(),
                      [&] {
                        log.finish();
                        if (!log.report().finalError.empty()) transcoderError_ = log.report().finalError;
                      });
  co_return endedByItself;
}

void MJPEGOutput::restartInput() {
  source_->detach(*this);
  writer_ = NutWriter();
  described_ = false;
  keyGate_ = KeyFrameGate();
  firstShownPts_.reset();
  pendingInput_.clear();
  pendingInputBytes_ = 0;
  source_->attach(*this);
}

asio::awaitable<void> MJPEGOutput::writeInput(asio::posix::stream_descriptor& input) {
  std::vector<std::string> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    if (pendingInput_.empty()) {
      if (cameraFailed_ && input.is_open()) {
        // The end of its input lets ffmpeg finish what it has and end.
        boost::system::error_code ignored;
        input.close(ignored);
      }
      co_await inputWake_.wait();
      if (stage_.stop().isRaised()) co_return;
      continue;
    }
    batch.assign(std::make_move_iterator(pendingInput_.begin()), std::make_move_iterator(pendingInput_.end()));
    pendingInput_.clear();
    pendingInputBytes_ = 0;
    buffers.clear();
    for (const std::string& bytes : batch) buffers.push_back(asio::buffer(bytes));
    auto [ec, written] = co_await asio::async_write(input, buffers, useTuple);
    // ffmpeg gone or no longer reading: its output's end tells the rest.
    if (ec) co_return;
    batch.clear();
  }
}

asio::awaitable<void> MJPEGOutput::readFrames(asio::posix::stream_descriptor& output, bool& ended) {
  FrameParser parser;
  ended = co_await FfmpegStage::readOutput(output, [&](std::string_view bytes) {
    parser.append(bytes);
    while (auto frame = parser.next()) {
      latest_ = std::make_shared<const std::string>(std::move(*frame));
      lastFrame_ = Clock::now();
      // A transcoder's first picture shows the camera plays, also after a streak of its own failures.
      if (picturesMade_++ == 0) {
        auto& camera = source_->camera();
        if (auto line = cameraHistory().playing(camera.text(), camera.masked(), source_->connectionId()))
          logLine(*line);
      }
      for (ViewerRelay* viewer : viewers_) viewer->offer(latest_);
    }
    return true;
  });
}

// Ends an output that has had no viewer for the linger time, and a transcoder that gives no
// picture while its camera sends.
asio::awaitable<void> MJPEGOutput::watchTranscoder() {
  asio::steady_timer timer(executor_);
  for (;;) {
    auto now = Clock::now();
    auto unusedDeadline = viewers_.empty() ? idleSince_ + transcoderLinger : Clock::time_point::max();
    auto silenceDeadline = latest_ ? lastFrame_ + stallTimeout : started_ + firstPictureTimeout;
    if (now >= unusedDeadline) {
      retire(std::nullopt);
      co_return;
    }
    if (cameraFailed_ && now >= drainDeadline_) {
      retire("camera failed");
      co_return;
    }
    if (now >= silenceDeadline && now - source_->lastPacket() < cameraSendingWithin) {
      retire(latest_ ? "transcoder gave no picture for 6 s" : "transcoder gave no first picture");
      co_return;
    }
    auto next = std::min(unusedDeadline, now + FfmpegStage::watchInterval);
    if (cameraFailed_) next = std::min(next, drainDeadline_);
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(useTuple);
    if (ec == asio::error::operation_aborted) co_return;
  }
}
