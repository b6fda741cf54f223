#include "ffmpeg/ready_transcoder.hpp"

#include "ffmpeg/ffmpeg_args.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace asio = boost::asio;

namespace {

// A replacement starts a little after one is taken, so that it does not compete for a core with
// the taken one's first picture.
constexpr auto refillDelay = std::chrono::milliseconds(500);

// One per io context, so one per service; runs on its io thread, as does everything that uses it.
struct ReadyTranscoder : asio::execution_context::service {
  using key_type = ReadyTranscoder;
  static inline asio::execution_context::id id;
  explicit ReadyTranscoder(asio::execution_context& context) : asio::execution_context::service(context) {}

  bool wanted = false;
  bool refillPending = false;
  std::optional<FfmpegProcess> process;

 private:
  // The context's end: the waiting one goes, its child to the reaper's worker.
  void shutdown() override {
    wanted = false;
    process.reset();
  }
};

ReadyTranscoder& ready(const asio::any_io_executor& executor) {
  return asio::use_service<ReadyTranscoder>(asio::query(executor, asio::execution::context));
}

Started<FfmpegProcess> startTranscoder(asio::any_io_executor executor) {
  return startFfmpeg(executor, packetTranscoderArgs(), FfmpegInput::standardInputAndFilters);
}

asio::awaitable<void> endProcess(FfmpegProcess process) {
  process.child.kill();
  co_await process.child.reap();
}

void endInBackground(asio::any_io_executor executor, FfmpegProcess process) {
  asio::co_spawn(executor, endProcess(std::move(process)), asio::detached);
}

// The waiting one, taken out of the pool.
std::optional<FfmpegProcess> takeWaiting(const asio::any_io_executor& executor) {
  auto& r = ready(executor);
  std::optional<FfmpegProcess> taken;
  if (r.process) taken.emplace(std::move(*r.process));
  r.process.reset();
  return taken;
}

void discardWaiting(asio::any_io_executor executor) {
  if (auto waiting = takeWaiting(executor)) endInBackground(executor, std::move(*waiting));
}

void refillSoon(asio::any_io_executor executor) {
  auto& r = ready(executor);
  if (!r.wanted || r.process || r.refillPending) return;
  r.refillPending = true;
  auto timer = std::make_shared<asio::steady_timer>(executor, refillDelay);
  timer->async_wait([executor, timer](boost::system::error_code) {
    auto& r = ready(executor);
    r.refillPending = false;
    if (!r.wanted || r.process) return;
    // Without one, the next transcoder is started when it is needed, as it would be anyway.
    if (auto started = startTranscoder(executor)) r.process.emplace(std::move(*started));
  });
}

}  // namespace

Started<FfmpegProcess> takeRTSPTranscoder(asio::any_io_executor executor, const std::string& filters) {
  auto waiting = takeWaiting(executor);
  refillSoon(executor);
  // One that died while it waited (killed from outside, say) is reaped, and a new one started.
  if (waiting && !waiting->child.hasEnded() && giveFilters(*waiting, filters)) return std::move(*waiting);
  if (waiting) endInBackground(executor, std::move(*waiting));
  auto started = startTranscoder(executor);
  if (started && !giveFilters(*started, filters)) {
    endInBackground(executor, std::move(*started));
    return std::make_error_code(std::errc::broken_pipe);
  }
  return started;
}

void keepRTSPTranscoderReady(asio::any_io_executor executor, bool wanted) {
  ready(executor).wanted = wanted;
  if (wanted) {
    refillSoon(executor);
  } else {
    discardWaiting(executor);
  }
}
