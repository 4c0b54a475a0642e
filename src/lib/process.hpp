#pragma once
// Child processes of the host. Every program of the agent runs under a reaper of its own
// (kelvro-reaper): the program leads its own process group, and everything it starts, in the
// background or in a session of its own, stays in the reaper's tree, which ends when its
// handle says so and when the host dies, however it dies. The host itself is no subreaper:
// a program started for the user (`for_user`) runs outside any tree and outlives the host.
// A child whose handle is dropped has its whole tree ended when `kill_on_drop` is set (the
// default); its pipes are read through the runtime without blocking a worker, and its exit is
// awaited the same way.
//
// The first spawn sets the host's SIGPIPE to ignored (a child that closes its end of a pipe
// must not end the host); children start with every signal at its default.
#include "command.hpp"
#include "kelvro/fw/guarded.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace kelvro {

enum class Stdio { Pipe, Null, Inherit };

struct SpawnOptions {
  // A name without "/" is searched on the PATH of the child's final environment.
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // Environment: the host's own (unless clear_env), then these entries in order, each
  // replacing an entry of the same name; env_remove names are taken out first.
  bool clear_env = false;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;
  Stdio in = Stdio::Pipe, out = Stdio::Pipe, err = Stdio::Pipe;
  bool kill_on_drop = true;
  // A program opened for the user (a viewer, the file manager): no reaper and no parent-death
  // signal, so it and what it starts outlive the host. The host still reaps it when it ends.
  bool for_user = false;
};

// The reaper's tree of a child: what the program started lives there after the program has
// ended, until the tree is ended or empties by itself.
class ProcessTree {
 public:
  ProcessTree() = default;
  // Kills everything in the tree; the reaper then leaves. No-op once the tree has ended.
  void end() const;
  // Whether something of the tree still runs (the reaper has not left).
  bool running() const;

 private:
  friend class ChildProcess;
  explicit ProcessTree(pid_t reaper) : reaper_(reaper) {}
  pid_t reaper_ = -1;
};

struct ExitStatus {
  std::optional<int> code;    // exit code when the child exited
  std::optional<int> signal;  // signal number when a signal ended it
  bool success() const { return code && *code == 0; }
  // The exit code, or 128 + signal for a child ended by a signal.
  int code_or_signal() const { return code ? *code : 128 + signal.value_or(0); }
};

// Failure to start: the text is the operating system's description (what() = strerror text).
struct SpawnError : std::runtime_error {
  SpawnError(const std::string& what, int err) : std::runtime_error(what), error(err) {}
  int error;
};

using Pipe = asio::posix::stream_descriptor;

// kill(), terminate(), try_wait() and wait_blocking() may be called from any thread, also
// while a wait() is pending elsewhere; the handle must outlive a pending wait().
// Dropping the handle with kill_on_drop ends the child's whole tree and returns once the
// reaper has reaped it all; without kill_on_drop the child runs on and is reaped in the
// background when it ends, so no zombie remains either way.
class ChildProcess {
 public:
  // Starts the child with its pipes bound to `ex`. Throws SpawnError.
  static std::unique_ptr<ChildProcess> spawn(asio::any_io_executor ex, const SpawnOptions& opt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The pipes; each can be taken out once (nullptr afterwards or when not piped).
  std::unique_ptr<Pipe> take_stdin();
  std::unique_ptr<Pipe> take_stdout();
  std::unique_ptr<Pipe> take_stderr();

  // Waits for the exit without blocking a worker and reaps the child (on the awaiting
  // coroutine's executor). Throws std::system_error when the child cannot be waited for.
  awaitable<ExitStatus> wait();
  // The status if the child has ended (reaps it), else nullopt. Throws std::system_error
  // like wait().
  std::optional<ExitStatus> try_wait();
  // Blocks the calling thread until the exit or the time limit; nullopt on time-out.
  // Throws std::system_error like wait().
  std::optional<ExitStatus> wait_blocking(std::optional<std::chrono::milliseconds> limit);

  // SIGKILL to the child's process group (no-op once reaped).
  void kill();
  // SIGTERM to the child's process group.
  void terminate();
  bool reaped() const { return done_.load(); }
  void set_kill_on_drop(bool v) { kill_on_drop_ = v; }
  // The child's tree (an empty one for a program started for the user).
  ProcessTree tree() const { return ProcessTree(reaper_); }

 private:
  ChildProcess() = default;
  void signal_group(int sig);
  int exit_fd() const { return reaper_ > 0 ? status_fd_ : pidfd_; }
  std::optional<ExitStatus> read_status() REQUIRES(mu_);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  pid_t reaper_ = -1;   // the reaper of the child's tree, -1 for a program of the user
  int status_fd_ = -1;  // the reaper's records (its end: the tree is gone)
  bool kill_on_drop_ = true;
  std::optional<ExitStatus> status_ GUARDED_BY(mu_);
  std::unique_ptr<Pipe> in_, out_, err_;
  // Held while the child is reaped and its status read.
  mutable fw::Mutex mu_;
  std::atomic<bool> done_{false};
};

// Runs a program to its end with its output collected (probes, git). Standard output and
// error are always piped and read concurrently; a non-empty `input` is written to standard
// input, which is then closed. On the time limit the child's process group is killed,
// `timed_out` is set and the output read until then is kept. Throws SpawnError.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};
awaitable<RunResult> run_collect(SpawnOptions opt, std::optional<std::chrono::milliseconds> limit,
                                 std::string input = {});
// The same, blocking the calling thread (for the synchronous commands).
RunResult run_collect_blocking(SpawnOptions opt, std::optional<std::chrono::milliseconds> limit,
                               std::string input = {});

// Finds an executable the way the child's exec would: a name with "/" as it is, else the
// first executable file of that name on `path_var` (":"-separated).
std::optional<std::filesystem::path> find_executable(const std::string& name, const std::string& path_var);

}  // namespace kelvro
