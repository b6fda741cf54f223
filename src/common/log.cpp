#include "common/log.hpp"

#include "common/unique_fd.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

// What may wait for standard error besides the lines being written. ffmpeg's progress lines are
// about 100 bytes, so this holds a couple of thousand of them: far more than a reader that keeps up
// ever leaves behind.
constexpr size_t backlogLimit = 256 * 1024;

std::string timestamped(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t prefixLength = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(prefixLength + text.size() + 1);
  line.append(prefix, prefixLength).append(text).push_back('\n');
  return line;
}

// Standard error may be a pipe or a terminal that nobody reads; a blocking write there would stop
// whichever thread logs (the io thread, which serves every connection). So callers only queue, and
// this thread alone waits on the descriptor.
class LogWriter {
 public:
  static LogWriter& instance() {
    // Never destroyed: the process may end while this thread is in a write to a standard error that
    // nobody reads, and lines logged by static destructors still need it.
    static LogWriter* writer = new LogWriter();
    return *writer;
  }

  void push(std::string_view text) noexcept {
    try {
      if (!threadRunning_) {
        writeAll(STDERR_FILENO, text);
        return;
      }
      std::lock_guard lock(mutex_);
      if (queuedBytes_ + text.size() > backlogLimit) {
        ++dropped_;
        return;
      }
      queue_.emplace_back(text);
      queuedBytes_ += text.size();
      wake_.notify_one();
    } catch (...) {
      // Out of memory: the line is lost, like any line the backlog has no room for.
      std::lock_guard lock(mutex_);
      ++dropped_;
    }
  }

  bool flush(std::chrono::milliseconds limit) {
    if (!threadRunning_) return true;
    std::unique_lock lock(mutex_);
    return drained_.wait_for(lock, limit, [&] { return queue_.empty() && !writing_; });
  }

 private:
  LogWriter() {
    try {
      std::thread([this] { run(); }).detach();
      threadRunning_ = true;
    } catch (const std::system_error&) {
      // No thread to spare: write in the caller's thread, as a plain logger would.
    }
  }

  void run() noexcept {
    std::deque<std::string> pending;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        pending.swap(queue_);
        queuedBytes_ = 0;
        writing_ = true;
      }
      // A failed write (standard error closed) loses the line: there is nowhere else to put it.
      for (const auto& text : pending) writeAll(STDERR_FILENO, text);
      pending.clear();

      std::unique_lock lock(mutex_);
      // Once everything waiting has gone out, the reader keeps up again: say what it missed.
      if (queue_.empty() && dropped_ > 0) {
        auto count = std::exchange(dropped_, 0);
        lock.unlock();
        try {
          writeAll(STDERR_FILENO, timestamped("log: " + std::to_string(count) +
                                              " lines dropped while standard error was not being read"));
        } catch (...) {
          // No memory for the notice; the next drop is counted afresh.
        }
        lock.lock();
      }
      writing_ = false;
      if (queue_.empty()) drained_.notify_all();
    }
  }

  bool threadRunning_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool writing_ = false;
};

}  // namespace

void writeStderr(std::string_view text) { LogWriter::instance().push(text); }

std::string escapeControlCharacters(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          static constexpr char digits[] = "0123456789abcdef";
          escaped += "\\x";
          escaped += digits[byte >> 4];
          escaped += digits[byte & 0x0f];
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

void logLine(std::string_view text) {
  try {
    writeStderr(timestamped(escapeControlCharacters(text)));
  } catch (...) {
    // Formatting needs memory too; a line that cannot be made is dropped like a full backlog's.
  }
}

std::string describeException(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

bool flushLog(std::chrono::milliseconds limit) { return LogWriter::instance().flush(limit); }
