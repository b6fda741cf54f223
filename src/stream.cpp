#include "stream.hpp"

#include "http_text.hpp"
#include "log.hpp"
#include "mask.hpp"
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

constexpr size_t relayBufferSize = 64 * 1024;
// A diagnostics line longer than this is passed on in pieces.
constexpr size_t maxLogLineLength = 16 * 1024;

// Copies the transcoder's output to the viewer, each read written on before the next.
asio::awaitable<void> relay(asio::posix::stream_descriptor& output, ResponseWriter& w) {
  std::array<char, relayBufferSize> buffer;
  for (;;) {
    auto [readError, received] = co_await output.async_read_some(asio::buffer(buffer), useTuple);
    if (readError) co_return;
    if (co_await w.stream(asio::buffer(buffer.data(), received))) co_return;
  }
}

// ffmpeg names the camera URL, password included, in its diagnostics; they reach our standard
// error line by line through the display mask.
asio::awaitable<void> passOnTranscoderLog(asio::posix::stream_descriptor& diagnostics) {
  std::string pending;
  std::array<char, 4096> buffer;
  auto passOn = [&](size_t length) {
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

struct FeederThread {
  std::thread thread;
  std::optional<OneShotEvent> finished;
};

}  // namespace

asio::awaitable<void> killOnStop(StopSignal& stop, std::optional<ChildProcess>& cmd) {
  co_await stop.wait();
  if (cmd) cmd->kill();
}

asio::awaitable<void> startStreamPipe(const std::string& streamURL, int width, ResponseWriter& w, StopSignal& stop) {
  auto executor = co_await asio::this_coro::executor;
  std::string ffmpegPath = getFfmpegPath();

  std::vector<std::string> args{ffmpegPath};
  std::optional<Pipe> inputPipe;
  FeederThread feeder;
  if (isRTSPURL(streamURL)) {
    auto modeArgs = rtspTranscoderArgs(encodeRTSPPassword(streamURL), width);
    args.insert(args.end(), modeArgs.begin(), modeArgs.end());
  } else {
    auto modeArgs = snapshotTranscoderArgs(width);
    args.insert(args.end(), modeArgs.begin(), modeArgs.end());
    // The feeder starts before the transcoder: images written meanwhile wait in the pipe.
    inputPipe = makePipe();
    if (inputPipe) {
      feeder.finished.emplace(executor);
      try {
        feeder.thread = std::thread([writer = std::move(inputPipe->writeEnd), &stop, streamURL,
                                     &finished = *feeder.finished]() mutable {
          feedSnapshots(std::move(writer), stop, streamURL);
          finished.raise();
        });
      } catch (const std::system_error&) {
        // No thread to spare: ffmpeg finds its input closed and the viewer gets the 502.
        inputPipe->writeEnd.reset();
      }
    }
  }

  std::optional<Pipe> outputPipe = makePipe();
  std::optional<Pipe> diagnosticsPipe = makePipe();
  std::optional<ChildProcess> cmd;
  bool pipesReady = outputPipe && diagnosticsPipe && (isRTSPURL(streamURL) || inputPipe);
  if (pipesReady) {
    ChildStdio stdio{inputPipe ? inputPipe->readEnd.get() : -1, outputPipe->writeEnd.get(),
                     diagnosticsPipe->writeEnd.get()};
    std::error_code spawnError;
    cmd = spawnChild(executor, ffmpegPath, args, stdio, spawnError);
    // Only the child keeps these ends; our copies would hide its end of output.
    outputPipe->writeEnd.reset();
    diagnosticsPipe->writeEnd.reset();
    if (inputPipe) inputPipe->readEnd.reset();
  }
  logLine("Ondrix Streaming started: " + maskCredentials(streamURL));

  if (pipesReady) {
    asio::posix::stream_descriptor output(executor, outputPipe->readEnd.release());
    asio::posix::stream_descriptor diagnostics(executor, diagnosticsPipe->readEnd.release());
    auto relayUntilDone = [&]() -> asio::awaitable<void> {
      // The viewer may leave while ffmpeg is silent; watching the socket notices that at once.
      co_await (relay(output, w) || w.waitForPeerDeparture());
      stop.raise();
    };
    co_await (relayUntilDone() && killOnStop(stop, cmd) && passOnTranscoderLog(diagnostics));
  }
  stop.raise();
  if (cmd) co_await cmd->reap();

  if (feeder.thread.joinable()) {
    co_await feeder.finished->wait();
    feeder.thread.join();
  }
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
    co_await w.stream({});
    co_return;
  }

  StopSignal stop(co_await asio::this_coro::executor);
  co_await startStreamPipe(streamURL, pictureWidthFor(firstQueryValue(r.rawQuery, "w")), w, stop);
  stop.raise();

  if (!w.headersSent()) {
    // Not one byte came out: the camera could not be read. A 200 with an empty body would leave
    // the viewer's picture blank forever; an error status lets it show the failure.
    w.setStatus(502);
    w.header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.header().erase(http::field::cache_control);
    w.write("camera stream unavailable\n");
  }
}
