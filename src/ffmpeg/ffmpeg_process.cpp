#include "ffmpeg/ffmpeg_process.hpp"

#include "camera/credential_hold.hpp"
#include "camera/failure_reason.hpp"
#include "common/log.hpp"
#include "common/mask.hpp"
#include "common/use_tuple.hpp"
#include "ffmpeg/ffmpeg_path.hpp"

#include <array>

namespace asio = boost::asio;

namespace {

// A diagnostics line longer than this is passed on in pieces.
constexpr size_t maxLogLineLength = 16 * 1024;

}  // namespace

Started<FfmpegProcess> startFfmpeg(asio::any_io_executor executor, const std::vector<std::string>& args,
                                   FfmpegInput inputs) {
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
  if (!outputPipe || !diagnosticsPipe || (withInput && !inputPipe) || (withFilters && !filtersPipe))
    return std::make_error_code(std::errc::too_many_files_open);

  ChildStdio stdio{inputPipe ? inputPipe->readEnd.get() : -1, outputPipe->writeEnd.get(),
                   diagnosticsPipe->writeEnd.get(), filtersPipe ? filtersPipe->readEnd.get() : -1};
  auto child = spawnChild(executor, ffmpegPath, argv, stdio);
  if (!child) return child.error();
  // Only the child keeps its ends; our copies would hide the end of its output.
  outputPipe->writeEnd.reset();
  diagnosticsPipe->writeEnd.reset();
  FfmpegProcess process{std::move(*child), std::nullopt,
                        asio::posix::stream_descriptor(executor, outputPipe->readEnd.release()),
                        asio::posix::stream_descriptor(executor, diagnosticsPipe->readEnd.release()), UniqueFd()};
  if (inputPipe) {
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
  process.filters.reset();
  return given;
}

FfmpegLog::FfmpegLog(std::string inputURL, std::string label, bool holdUntilDecided, Writer write)
    : inputURL_(std::move(inputURL)),
      label_(std::move(label)),
      write_(std::move(write)),
      mode_(holdUntilDecided ? Mode::holding : Mode::passing) {
  if (!write_) write_ = [](std::string_view line) { logLine(line); };
}

bool FfmpegLog::isNoise(std::string_view line) const {
  // The NUT demuxer finding nothing in an input that ended before its head: it follows a camera
  // failure the service reports itself.
  return line.find("No main startcode found") != std::string_view::npos;
}

void FfmpegLog::take(std::string_view line, Clock::time_point now) {
  if (mode_ == Mode::closed || line.empty()) return;
  if (auto status = refusedLoginStatus(line)) report_.refusedLogin = status;
  if (line.find("Negative pts not supported") != std::string_view::npos) report_.missingTimestamps = true;
  // ffmpeg's last line names its input, then its error ("pipe:0: End of file"): what the service's
  // own failure line says.
  bool finalLine =
      line.size() > inputURL_.size() + 2 && line.starts_with(inputURL_) && line.substr(inputURL_.size(), 2) == ": ";
  if (!report_.reason) {
    if (auto reason = reasonOfFfmpegLine(line)) {
      report_.reason = reason;
      if (!finalLine) explanation_ = line;
    }
  }
  if (finalLine) {
    report_.finalError = line.substr(inputURL_.size() + 2);
    return;
  }
  if (isNoise(line)) return;
  if (mode_ == Mode::passing) {
    pass(line, now);
    return;
  }
  if (held_.size() < heldLimit) {
    held_.emplace_back(line);
  } else {
    if (!suppressed_) suppressedSince_ = now;
    ++suppressed_;
  }
}

void FfmpegLog::pass(std::string_view line, Clock::time_point now) {
  if (lastLine_ && now - *lastLine_ >= quietGap) {
    if (suppressed_) writeSummary();
    passedInBurst_ = 0;
  }
  lastLine_ = now;
  if (passedInBurst_ < burstLines) {
    ++passedInBurst_;
    write_(maskCredentials(line));
  } else {
    if (!suppressed_) suppressedSince_ = now;
    ++suppressed_;
  }
  if (suppressed_ && now - *suppressedSince_ >= summaryInterval &&
      (!lastSummary_ || now - *lastSummary_ >= summaryInterval)) {
    writeSummary();
    lastSummary_ = now;
  }
}

void FfmpegLog::writeSummary() {
  write_(std::to_string(suppressed_) + " lines of ffmpeg suppressed (" + label_ + ")");
  suppressed_ = 0;
  suppressedSince_.reset();
}

void FfmpegLog::playing(Clock::time_point now) {
  if (mode_ != Mode::holding) return;
  mode_ = Mode::passing;
  for (const std::string& line : held_) pass(line, now);
  held_.clear();
}

void FfmpegLog::failed(bool explain) {
  if (mode_ == Mode::holding) {
    if (explain && !explanation_.empty()) write_(maskCredentials(explanation_));
    // The rest only repeats the failure, once per try of a camera that keeps failing.
    held_.clear();
    suppressed_ = 0;
  }
  // One that played has passed its lines on as they came.
  finish();
}

void FfmpegLog::finish() {
  if (mode_ == Mode::passing && suppressed_) writeSummary();
  // Held lines of a connection that neither played nor failed (nobody watched it, or it is asked
  // again another way) told nothing anyone needs.
  mode_ = Mode::closed;
  held_.clear();
}

asio::awaitable<void> passOnFfmpegLog(asio::posix::stream_descriptor& diagnostics, FfmpegLog& log) {
  std::string pending;
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, received] = co_await diagnostics.async_read_some(asio::buffer(buffer), useTuple);
    if (ec) break;
    pending.append(buffer.data(), received);
    size_t begin = 0;
    // Progress lines end in "\r", the others in "\n".
    for (size_t end; (end = pending.find_first_of("\r\n", begin)) != std::string::npos; begin = end + 1)
      log.take(std::string_view(pending).substr(begin, end - begin));
    pending.erase(0, begin);
    if (pending.size() > maxLogLineLength) {
      log.take(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) log.take(pending);
}

asio::awaitable<void> killOnStop(StopSignal& stop, ChildProcess& child) {
  co_await stop.wait();
  child.kill();
}
