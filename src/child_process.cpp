#include "child_process.hpp"

#include "use_tuple.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// glibc 2.36 declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>

extern char** environ;

namespace asio = boost::asio;

namespace {

// The pidfds of the children started and not yet reaped. The lock also covers a spawn from its
// start to its listing, so that the program's end cannot miss a child being born.
std::mutex childrenMutex;
std::set<int> liveChildren;
bool childrenEnded = false;

void reapNow(int pidfd) {
  siginfo_t info{};
  // WNOHANG: a child already reaped by its owner, or not dead yet, must not hold us.
  while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ChildProcess::ChildProcess(asio::any_io_executor executor, UniqueFd pidfd)
    : pidfd_(std::move(executor), pidfd.release()) {}

ChildProcess::~ChildProcess() {
  if (reaped_ || !pidfd_.is_open()) return;
  kill();
  siginfo_t info{};
  // SIGKILL cannot be caught, so this wait is short.
  while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.native_handle(), &info, WEXITED) != 0 && errno == EINTR) {
  }
  forget();
}

void ChildProcess::forget() {
  std::lock_guard lock(childrenMutex);
  liveChildren.erase(pidfd_.native_handle());
}

void ChildProcess::kill() {
  if (reaped_ || !pidfd_.is_open()) return;
  ::pidfd_send_signal(pidfd_.native_handle(), SIGKILL, nullptr, 0);
}

bool ChildProcess::hasEnded() {
  if (reaped_ || !pidfd_.is_open()) return true;
  // A pidfd turns readable once its process has ended.
  pollfd ended{pidfd_.native_handle(), POLLIN, 0};
  return ::poll(&ended, 1, 0) > 0;
}

asio::awaitable<void> ChildProcess::reap() {
  if (reaped_ || !pidfd_.is_open()) co_return;
  // A pidfd turns readable once its process has ended.
  co_await pidfd_.async_wait(asio::posix::stream_descriptor::wait_read, useTuple);
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.native_handle(), &info, WEXITED) != 0 && errno == EINTR) {
  }
  reaped_ = true;
  forget();
  boost::system::error_code ignored;
  pidfd_.close(ignored);
}

namespace {

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::optional<ChildProcess> spawnChild(asio::any_io_executor executor, const std::string& program,
                                       const std::vector<std::string>& args, const ChildStdio& stdio,
                                       std::error_code& error) {
  SpawnSetup setup;
  if (stdio.input >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, stdio.input, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, stdio.output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, stdio.error, STDERR_FILENO);
  int firstClosed = STDERR_FILENO + 1;
  if (stdio.fourth >= 0) posix_spawn_file_actions_adddup2(&setup.actions, stdio.fourth, firstClosed++);
  // Close-on-exec already covers our own descriptors; this also covers any a library opened without it.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, firstClosed);

  // We ignore SIGPIPE ourselves; the child starts with the default dispositions.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  posix_spawnattr_setsigmask(&setup.attributes, &noneBlocked);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::lock_guard lock(childrenMutex);
  if (childrenEnded) {
    error = std::make_error_code(std::errc::operation_canceled);
    return std::nullopt;
  }
  pid_t pid = -1;
  int status = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (status != 0) {
    error = std::error_code(status, std::generic_category());
    return std::nullopt;
  }

  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd.valid()) {
    // Without a pidfd we cannot wait asynchronously; end the child rather than leave it unowned.
    error = std::error_code(errno, std::generic_category());
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  liveChildren.insert(pidfd.get());
  return ChildProcess(std::move(executor), std::move(pidfd));
}

void endAllChildren(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::lock_guard lock(childrenMutex);
  childrenEnded = true;
  // All signals first, so that the children die side by side.
  for (int pidfd : liveChildren) ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
  for (int pidfd : liveChildren) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{pidfd, POLLIN, 0};
    // A pidfd turns readable once its process has ended.
    while (::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) < 0 && errno == EINTR) {
    }
    reapNow(pidfd);
  }
}
