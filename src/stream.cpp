#include "stream.hpp"

#include "credential_hold.hpp"
#include "http_text.hpp"
#include "log.hpp"
#include "mask.hpp"
#include "relay.hpp"
#include "snapshot.hpp"
#include "transcoder.hpp"
#include "use_tuple.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/http/field.hpp>

#include <array>
#include <system_error>
#include <thread>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

// Far above any real camera grid; it keeps a web page from starting ffmpeg after ffmpeg.
constexpr int maxRunningStreams = 64;
// A diagnostics line longer than this is passed on in pieces.
constexpr size_t maxLogLineLength = 16 * 1024;

// ffmpeg names the camera URL, password included, in its diagnostics; they reach our standard
// error line by line through the display mask.
// A refused RTSP login shows only there; its status goes to `refusedLogin`.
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

// Counts the streams running at once; the service has one io thread, so no lock is needed.
class StreamSlot {
 public:
  static std::optional<StreamSlot> take() {
    if (running >= maxRunningStreams) {
      // One line per burst of refusals, not one per request.
      if (!refusalLogged) logLine("Refusing streams: " + std::to_string(maxRunningStreams) + " already running");
      refusalLogged = true;
      return std::nullopt;
    }
    refusalLogged = false;
    return StreamSlot();
  }
  StreamSlot(StreamSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  StreamSlot& operator=(StreamSlot&&) = delete;
  ~StreamSlot() {
    if (held_) --running;
  }

 private:
  StreamSlot() { ++running; }
  bool held_ = true;
  static inline int running = 0;
  static inline bool refusalLogged = false;
};

// The snapshot feeder's thread. It holds its own references to the stop signal and the
// first-image event, so that a stream torn down by an exception can let it finish alone.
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

// One camera stream: its transcoder, its snapshot feeder and its relay. Every path out of run(),
// an exception included, leaves no process, thread or descriptor behind.
class CameraStream {
 public:
  CameraStream(asio::any_io_executor executor, const std::string& streamURL, int width, StopSignal& stop)
      : executor_(executor), streamURL_(streamURL), width_(width), stop_(stop), feeder_(executor),
        firstImage_(executor) {}

  ~CameraStream() { stop_.raise(); }

  asio::awaitable<void> run(ResponseWriter& w) {
    if (auto held = credentialHold().isHeld(streamURL_)) {
      auto seconds = std::chrono::ceil<std::chrono::seconds>(held->left).count();
      logLine("Stream failed: " + maskCredentials(streamURL_) + ": " + describeRefusal(held->status) +
              "; not asked again for " + std::to_string(seconds) + " s");
      co_return;
    }
    std::string ffmpegPath = getFfmpegPath();
    bool rtsp = isRTSPURL(streamURL_);
    std::vector<std::string> args{ffmpegPath};
    auto modeArgs = rtsp ? rtspTranscoderArgs(encodeRTSPPassword(streamURL_), width_) : snapshotTranscoderArgs(width_);
    args.insert(args.end(), modeArgs.begin(), modeArgs.end());

    std::optional<Pipe> inputPipe;
    if (!rtsp) {
      // The feeder starts before the transcoder: images written meanwhile wait in the pipe.
      inputPipe = makePipe();
      if (inputPipe && !feeder_.start(std::move(inputPipe->writeEnd), stop_, streamURL_, firstImage_, feedReport_)) {
        // No thread to spare: ffmpeg finds its input closed and the viewer gets the 502.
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
    logLine("Ondrix Streaming started: " + maskCredentials(streamURL_));

    if (cmd_) {
      asio::posix::stream_descriptor output(executor_, outputPipe->readEnd.release());
      asio::posix::stream_descriptor diagnostics(executor_, diagnosticsPipe->readEnd.release());
      RelayEnd end = RelayEnd::viewerLeft;
      auto relayUntilDone = [&]() -> asio::awaitable<void> {
        end = co_await relayFrames(output, w, rtsp ? nullptr : &firstImage_);
        stop_.raise();
      };
      std::optional<int> refusedLogin;
      co_await (relayUntilDone() && killOnStop(stop_, cmd_) && passOnTranscoderLog(diagnostics, refusedLogin));
      if (refusedLogin) credentialHold().hold(streamURL_, *refusedLogin);
      if (end != RelayEnd::viewerLeft) {
        // The feeder, or ffmpeg's diagnostics, know better why the camera gave out.
        std::string why(describe(end));
        if (auto fed = feedReport_->end(); fed && fed->kind != FeedEnd::Kind::stopped) {
          why = describe(*fed);
        } else if (refusedLogin) {
          why = describeRefusal(*refusedLogin);
        } else if (auto miss = feedReport_->lastMiss(); !miss.empty()) {
          why += " (last fetch: " + miss + ")";
        }
        logLine("Stream failed: " + maskCredentials(streamURL_) + ": " + why);
        // A stream that showed pictures ends as a failure, so the viewer can tell and ask again.
        if (w.headersSent()) w.abort();
      }
    } else {
      logLine("Stream failed: " + maskCredentials(streamURL_) + ": ffmpeg could not be started (" +
              spawnError.message() + ")");
    }
    stop_.raise();
    if (cmd_) co_await cmd_->reap();
    co_await feeder_.join();
  }

 private:
  asio::any_io_executor executor_;
  const std::string& streamURL_;
  int width_;
  StopSignal& stop_;
  std::optional<ChildProcess> cmd_;
  FeederThread feeder_;
  OneShotEvent firstImage_;
  std::shared_ptr<FeedReport> feedReport_ = std::make_shared<FeedReport>();
};

}  // namespace

asio::awaitable<void> killOnStop(StopSignal& stop, std::optional<ChildProcess>& cmd) {
  co_await stop.wait();
  if (cmd) cmd->kill();
}

asio::awaitable<void> startStreamPipe(const std::string& streamURL, int width, ResponseWriter& w, StopSignal& stop) {
  CameraStream stream(co_await asio::this_coro::executor, streamURL, width, stop);
  co_await stream.run(w);
}

asio::awaitable<void> handleMJPEG(ResponseWriter& w, const Request& r) {
  std::string streamURL = firstQueryValue(r.rawQuery, "url").value_or("");
  if (streamURL.empty()) {
    w.header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.setStatus(400);
    w.write("url parameter required\n");
    co_return;
  }

  w.header().set(http::field::content_type, "multipart/x-mixed-replace; boundary=frame");
  w.header().set(http::field::cache_control, "no-cache");
  w.header().set(http::field::connection, "keep-alive");
  if (r.isHead) {
    // A HEAD request gets the stream's head; no transcoder runs for a body nobody reads.
    co_await w.stream(asio::const_buffer());
    co_return;
  }

  auto slot = StreamSlot::take();
  if (!slot) {
    w.setStatus(503);
    w.header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.header().erase(http::field::cache_control);
    w.write("too many streams running\n");
    co_return;
  }

  StopSignal stop(co_await asio::this_coro::executor);
  co_await startStreamPipe(streamURL, pictureWidthFor(firstQueryValue(r.rawQuery, "w")), w, stop);
  stop.raise();

  if (!w.headersSent()) {
    // Not one picture came out: the camera could not be read. A 200 with an empty body would
    // leave the viewer's picture blank forever; an error status lets it show the failure.
    w.setStatus(502);
    w.header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.header().erase(http::field::cache_control);
    w.write("camera stream unavailable\n");
  }
}
