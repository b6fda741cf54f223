#pragma once
#include "common/started.hpp"
#include "common/unique_fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// A pipe whose both ends are close-on-exec, so no other child inherits them.
std::optional<Pipe> makePipe();

struct ChildStdio {
  int input = -1;   // -1: the null device
  int output = -1;  // required
  int error = -1;   // required
  int fourth = -1;  // given: the child's descriptor 3
};

// The children of one io context's owner, until each is reaped: what its end kills and reaps, so
// that no child outlives the service that started it. An io context's service, so whatever spawns
// on that context's executor registers with it; a context has one, made on first use.
class ChildReaper : public boost::asio::execution_context::service {
 public:
  using key_type = ChildReaper;
  static inline boost::asio::execution_context::id id;
  struct Children;

  explicit ChildReaper(boost::asio::execution_context& context);
  ~ChildReaper() override;

  // Kills every child not yet reaped and reaps it, waiting at most `limit` in all, whether or not
  // its owner ever runs again; no child is started afterwards. Spawns already queued are waited
  // for too, within the same limit. Safe from any thread.
  void endAll(std::chrono::milliseconds limit);

  const std::shared_ptr<Children>& children() const { return children_; }

 private:
  void shutdown() override;
  void killAndReap(std::chrono::steady_clock::time_point deadline);

  // Shared with spawns and reaps still queued on the worker thread.
  std::shared_ptr<Children> children_;
};

// A started child process, known by a pidfd so that a kill can never reach a recycled PID.
//
// The spawn itself runs on the module's own worker thread: posix_spawn suspends its caller until the
// child has exec'd, which for a program as large as ffmpeg on a busy machine takes tens of
// milliseconds, and the io thread must go on answering meanwhile. The child's descriptors are
// duplicated for the worker, so the caller closes its copies at once as before.
class ChildProcess {
 public:
  struct State;
  ChildProcess(boost::asio::any_io_executor executor, std::shared_ptr<State> state);
  ChildProcess(ChildProcess&&) = default;
  ChildProcess& operator=(ChildProcess&&) = delete;
  // A child still unreaped here belongs to a stream torn down by an exception: the worker kills and
  // reaps it, so that it neither runs on nor lingers as a zombie.
  ~ChildProcess();

  // SIGKILL, unless the child was reaped already; one still being spawned is killed once it is.
  void kill();
  // True once the child has ended, reaped or not, or could not be spawned after all; never blocks.
  bool hasEnded();
  // Waits without blocking the io thread for the child to end, then reaps it.
  boost::asio::awaitable<void> reap();

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  bool reaped_ = false;
};

// Starts `program` (a bare name is searched along PATH) without a shell. The child gets the given
// descriptors as its standard streams (and its descriptor 3) and no other descriptor of ours. Fails
// at once when the program is not there to run; a spawn that fails later still (out of memory, say)
// is logged and leaves a child that has ended. Every child is on its executor's context's
// ChildReaper until reaped; once that has ended them all, no child is started there any more.
Started<ChildProcess> spawnChild(boost::asio::any_io_executor executor, const std::string& program,
                                 const std::vector<std::string>& args, const ChildStdio& stdio);
