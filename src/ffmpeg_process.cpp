/*
 * Starts ffmpeg with its standard streams, and a fourth descriptor when asked for, on pipes.
 * startFfmpeg makes the pipes, spawns the child and keeps only the parent's ends in an
 * FfmpegProcess. Where filters were asked for, giveFilters follows once, as it closes their pipe.
 * While the child runs, passOnFfmpegLog drains its diagnostics and fills the caller's
 * FfmpegReport, and killOnStop waits for the stop signal.
 */
#include "ffmpeg_process.hpp"

#include "credential_hold.hpp"
#include "log.hpp"
#include "mask.hpp"
#include "transcoder.hpp"
#include "use_tuple.hpp"

#include <array>

namespace asio = boost::asio;

namespace {

// A diagnostics line longer than this is passed on in pieces.
constexpr size_t maxLogLineLength = 16 * 1024;

}  // namespace

std::optional<FfmpegProcess> startFfmpeg(asio::any_io_executor executor, const std::vector<std::string>& args,
                                         FfmpegInput inputs, std::error_code& error) {
  std::string ffmpegPath = getFfmpegPath();
  std::vector<std::string> argv{ffmpegPath};
  argv.insert(argv.end(), args.begin(), args.end());

  bool withInput = inputs != FfmpegInput::none;
  bool withFilters = inputs == FfmpegInput::standardInputAndFilters;
  std::optional<Pipe> inputPipe;
  if (withInput) inputPipe = makePipe();
  std::optional<Pipe> filtersPipe;
  if (withFilters) filtersPipe = makePipe();
  std::optional<Pipe> outputPipe = makePipe();
  std::optional<Pipe> diagnosticsPipe = makePipe();
  // Set before the check because an empty result from makePipe carries no reason: whichever pipe
  // fails, this is the error reported. spawnChild is handed the same variable for its own failure.
  error = std::make_error_code(std::errc::too_many_files_open);
  if (!outputPipe || !diagnosticsPipe || (withInput && !inputPipe) || (withFilters && !filtersPipe))
    return std::nullopt;

  // The child's descriptors 0 to 3 in order; -1 stands for one that was not asked for.
  ChildStdio stdio{inputPipe ? inputPipe->readEnd.get() : -1, outputPipe->writeEnd.get(),
                   diagnosticsPipe->writeEnd.get(), filtersPipe ? filtersPipe->readEnd.get() : -1};
  auto child = spawnChild(executor, ffmpegPath, argv, stdio, error);
  if (!child) return std::nullopt;
  // Only the child keeps its ends; our copies would hide the end of its output.
  outputPipe->writeEnd.reset();
  diagnosticsPipe->writeEnd.reset();
  FfmpegProcess process{std::move(*child), std::nullopt,
                        asio::posix::stream_descriptor(executor, outputPipe->readEnd.release()),
                        asio::posix::stream_descriptor(executor, diagnosticsPipe->readEnd.release()), UniqueFd()};
  if (inputPipe) {
    // With our copy of the read end closed, a write after the child has gone fails instead of
    // filling a pipe nobody reads.
    inputPipe->readEnd.reset();
    process.input.emplace(executor, inputPipe->writeEnd.release());
  }
  if (filtersPipe) {
    filtersPipe->readEnd.reset();
    process.filters = std::move(filtersPipe->writeEnd);
  }
  return process;
}

bool giveFilters(FfmpegProcess& process, const std::string& filters) {
  // A few dozen bytes into an empty pipe: the write never waits.
  bool given = process.filters.valid() && writeAll(process.filters.get(), filters);
  // Closing gives ffmpeg the end of file that completes the filters, so this happens even when the
  // write failed.
  process.filters.reset();
  return given;
}

asio::awaitable<void> passOnFfmpegLog(asio::posix::stream_descriptor& diagnostics, FfmpegReport& report) {
  std::string pending;
  std::array<char, 4096> buffer;
  auto passOn = [&](size_t length) {
    std::string_view line = std::string_view(pending).substr(0, length);
    // Both checks read the unmasked line; only the masked copy is written out.
    if (auto status = refusedLoginStatus(line)) report.refusedLogin = status;
    if (line.find("Negative pts not supported") != std::string_view::npos) report.missingTimestamps = true;
    writeStderr(maskCredentials(std::string_view(pending).substr(0, length)));
    pending.erase(0, length);
  };
  for (;;) {
    auto [ec, received] = co_await diagnostics.async_read_some(asio::buffer(buffer), useTuple);
    if (ec) break;
    // With "a\rb\nc" pending, this passes on "a\r" and "b\n" and keeps "c" for the next read.
    pending.append(buffer.data(), received);
    // Progress lines end in "\r", the others in "\n"; each keeps its own ending.
    for (size_t end; (end = pending.find_first_of("\r\n")) != std::string::npos;) passOn(end + 1);
    if (pending.size() > maxLogLineLength) passOn(pending.size());
  }
  // The last line may have come without an ending.
  if (!pending.empty()) passOn(pending.size());
}

asio::awaitable<void> killOnStop(StopSignal& stop, ChildProcess& child) {
  co_await stop.wait();
  child.kill();
}
