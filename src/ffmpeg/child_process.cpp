#include "ffmpeg/child_process.hpp"

#include "common/log.hpp"
#include "common/one_shot_event.hpp"
#include "common/use_tuple.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

extern char** environ;

namespace asio = boost::asio;

// The pidfds of the children started and not yet reaped, under a lock held only to change or read
// the list: the io thread takes it to strike off a reaped child. The spawn lock covers a spawn
// from its start to its listing, so that the end cannot miss a child being born; only the worker
// and the end take it, as a spawn may hold it for tens of milliseconds.
struct ChildReaper::Children {
  std::mutex spawnMutex;
  std::mutex mutex;
  std::set<int> live;
  std::atomic<bool> ended = false;

  void forget(int pidfd) {
    std::lock_guard lock(mutex);
    live.erase(pidfd);
  }
};

// What the io thread and the worker share of one child. The worker settles the spawn; whoever
// reaps the child closes its pidfd.
struct ChildProcess::State {
  State(asio::any_io_executor executor, std::shared_ptr<ChildReaper::Children> children)
      : settled(std::move(executor)), children(std::move(children)) {}
  std::mutex mutex;
  int pidfd = -1;
  bool spawnDone = false;
  bool killWanted = false;  // asked before the spawn was done
  bool abandoned = false;   // the owner is gone before the spawn was done: the worker reaps
  OneShotEvent settled;     // raised once spawnDone
  const std::shared_ptr<ChildReaper::Children> children;
};

namespace {

// How much lower than ours the children's priority is. On a busy machine a burst of ffmpeg
// starts (each some 100 ms of CPU to load its libraries) otherwise kept the io thread waiting
// for a core for most of a second: the thread that answers must win the CPU over them.
constexpr int childNiceness = 10;

// One thread does every spawn and every reap that may wait, in the order asked: a kill asked during
// a spawn comes after it. Its children inherit its lower priority. Never destroyed: it may still
// be busy while the process exits.
asio::thread_pool& childWorker() {
  static auto* worker = [] {
    auto* pool = new asio::thread_pool(1);
    // Linux keeps the niceness per thread: this lowers the worker's, not the process's.
    asio::post(*pool, [] { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), childNiceness); });
    return pool;
  }();
  return *worker;
}

void waitForExit(int pidfd, int options) {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &info, WEXITED | options) != 0 && errno == EINTR) {
  }
}

// Kills, waits for and reaps a child nobody will reap, then closes its pidfd. SIGKILL cannot be
// caught, so the wait is short, but it is the worker's, not the io thread's.
void reapAbandoned(ChildReaper::Children& children, int pidfd) {
  ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
  waitForExit(pidfd, 0);
  children.forget(pidfd);
  ::close(pidfd);
}

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The file `program` names, as posix_spawnp would find it; nothing when there is none to run.
std::optional<std::string> findProgram(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return isExecutable(program) ? std::optional(program) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/bin:/usr/bin";
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    if (isExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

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

// One spawn as the worker runs it: the worker's own copies of the child's descriptors, closed
// once the child has its own.
struct SpawnJob {
  std::string path;
  std::vector<std::string> args;
  UniqueFd input, output, error, fourth;
};

// The child's pidfd, or the reason there is none.
std::variant<UniqueFd, std::error_code> spawnNow(const SpawnJob& job, ChildReaper::Children& children) {
  SpawnSetup setup;
  if (job.input.valid()) {
    posix_spawn_file_actions_adddup2(&setup.actions, job.input.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, job.output.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, job.error.get(), STDERR_FILENO);
  int firstClosed = STDERR_FILENO + 1;
  if (job.fourth.valid()) posix_spawn_file_actions_adddup2(&setup.actions, job.fourth.get(), firstClosed++);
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
  argv.reserve(job.args.size() + 1);
  for (const std::string& arg : job.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::lock_guard spawning(children.spawnMutex);
  if (children.ended) return std::make_error_code(std::errc::operation_canceled);
  pid_t pid = -1;
  int status = ::posix_spawn(&pid, job.path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (status != 0) return std::error_code(status, std::generic_category());

  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd.valid()) {
    // Without a pidfd we cannot wait asynchronously; end the child rather than leave it unowned.
    std::error_code error(errno, std::generic_category());
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  std::lock_guard listing(children.mutex);
  children.live.insert(pidfd.get());
  return pidfd;
}

void runSpawn(SpawnJob& job, ChildProcess::State& state) {
  auto spawned = spawnNow(job, *state.children);
  std::string path = std::move(job.path);
  // The child has its own copies now; ours would hide the end of its output.
  job = SpawnJob{};
  int pidfd = -1;
  if (auto* fd = std::get_if<UniqueFd>(&spawned)) {
    pidfd = fd->release();
  } else if (auto code = std::get<std::error_code>(spawned); code != std::errc::operation_canceled) {
    logLine("Could not start " + path + ": " + code.message());
  }
  bool abandoned = false;
  {
    std::lock_guard lock(state.mutex);
    state.spawnDone = true;
    abandoned = state.abandoned;
    if (pidfd >= 0 && state.killWanted) ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
    if (!abandoned) state.pidfd = pidfd;
  }
  if (abandoned && pidfd >= 0) reapAbandoned(*state.children, pidfd);
  state.settled.raise();
}

std::optional<UniqueFd> duplicate(int fd) {
  if (fd < 0) return UniqueFd();
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return std::nullopt;
  return copy;
}

// Keeps a borrowed descriptor out of asio's hands when the wait ends, however it ends.
struct Borrowed {
  asio::posix::stream_descriptor& descriptor;
  ~Borrowed() { descriptor.release(); }
};

}  // namespace

std::optional<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ChildProcess::ChildProcess(asio::any_io_executor executor, std::shared_ptr<State> state)
    : executor_(std::move(executor)), state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
  if (!state_ || reaped_) return;
  int pidfd = -1;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->spawnDone) {
      state_->abandoned = true;
      return;
    }
    pidfd = std::exchange(state_->pidfd, -1);
  }
  if (pidfd >= 0) asio::post(childWorker(), [children = state_->children, pidfd] { reapAbandoned(*children, pidfd); });
}

void ChildProcess::kill() {
  if (!state_ || reaped_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->spawnDone)
    state_->killWanted = true;
  else if (state_->pidfd >= 0)
    ::pidfd_send_signal(state_->pidfd, SIGKILL, nullptr, 0);
}

bool ChildProcess::hasEnded() {
  if (!state_ || reaped_) return true;
  std::lock_guard lock(state_->mutex);
  if (!state_->spawnDone) return false;
  if (state_->pidfd < 0) return true;
  // A pidfd turns readable once its process has ended.
  pollfd ended{state_->pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 0) > 0;
}

asio::awaitable<void> ChildProcess::reap() {
  if (!state_ || reaped_) co_return;
  auto state = state_;
  co_await state->settled.wait();
  int pidfd = -1;
  {
    std::lock_guard lock(state->mutex);
    pidfd = state->pidfd;
  }
  if (pidfd < 0) {
    reaped_ = true;
    co_return;
  }
  {
    asio::posix::stream_descriptor waiter(executor_, pidfd);
    Borrowed borrowed{waiter};
    // A pidfd turns readable once its process has ended.
    auto [ec] = co_await waiter.async_wait(asio::posix::stream_descriptor::wait_read, useTuple);
    // Called off: the child lives on, and its owner's destructor sees to it.
    if (ec == asio::error::operation_aborted) co_return;
  }
  waitForExit(pidfd, 0);
  reaped_ = true;
  state->children->forget(pidfd);
  {
    std::lock_guard lock(state->mutex);
    state->pidfd = -1;
  }
  ::close(pidfd);
}

Started<ChildProcess> spawnChild(asio::any_io_executor executor, const std::string& program,
                                 const std::vector<std::string>& args, const ChildStdio& stdio) {
  auto& children = asio::use_service<ChildReaper>(asio::query(executor, asio::execution::context)).children();
  if (children->ended) return std::make_error_code(std::errc::operation_canceled);
  auto path = findProgram(program);
  if (!path) return std::make_error_code(std::errc::no_such_file_or_directory);
  auto input = duplicate(stdio.input), output = duplicate(stdio.output), errors = duplicate(stdio.error),
       fourth = duplicate(stdio.fourth);
  if (!input || !output || !errors || !fourth) return std::make_error_code(std::errc::too_many_files_open);
  auto job = std::make_shared<SpawnJob>(
      SpawnJob{std::move(*path), args, std::move(*input), std::move(*output), std::move(*errors), std::move(*fourth)});
  auto state = std::make_shared<ChildProcess::State>(executor, children);
  asio::post(childWorker(), [job, state] { runSpawn(*job, *state); });
  return ChildProcess(std::move(executor), std::move(state));
}

ChildReaper::ChildReaper(asio::execution_context& context)
    : asio::execution_context::service(context), children_(std::make_shared<Children>()) {}

// Whatever the context still held of its children's owners is gone by now; their destructors
// handed the children to the worker.
ChildReaper::~ChildReaper() = default;

void ChildReaper::shutdown() { endAll(std::chrono::milliseconds(0)); }

void ChildReaper::endAll(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  killAndReap(deadline);
  // Spawns still queued hold their owners' events, which post to the context: they are done with
  // before the context goes. The worker runs in order, so a marker after them says when.
  auto passed = std::make_shared<std::promise<void>>();
  auto reached = passed->get_future();
  asio::post(childWorker(), [passed] { passed->set_value(); });
  reached.wait_until(deadline);
}

void ChildReaper::killAndReap(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard spawning(children_->spawnMutex);
  std::lock_guard lock(children_->mutex);
  children_->ended = true;
  // All signals first, so that the children die side by side.
  for (int pidfd : children_->live) ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
  for (int pidfd : children_->live) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{pidfd, POLLIN, 0};
    // A pidfd turns readable once its process has ended.
    while (::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) < 0 && errno == EINTR) {
    }
    // WNOHANG: a child already reaped by its owner, or not dead yet, must not hold us.
    waitForExit(pidfd, WNOHANG);
  }
}
