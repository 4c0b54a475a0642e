#pragma once
// Child processes of the host. Every child runs in its own process group and receives
// SIGKILL when the host dies (parent-death signal), so none outlives the host. A child whose
// handle is dropped is killed when `kill_on_drop` is set (the default); its pipes are read
// through the runtime without blocking a worker, and its exit is awaited the same way.
#include "command.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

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

  // Waits for the exit without blocking a worker and reaps the child.
  awaitable<ExitStatus> wait();
  // The status if the child has ended (reaps it), else nullopt.
  std::optional<ExitStatus> try_wait();
  // Blocks the calling thread until the exit or the time limit; nullopt on time-out.
  std::optional<ExitStatus> wait_blocking(std::optional<std::chrono::milliseconds> limit);

  // SIGKILL to the child's process group (no-op once reaped).
  void kill();
  // SIGTERM to the child's process group.
  void terminate();
  bool reaped() const { return status_.has_value(); }
  void set_kill_on_drop(bool v) { kill_on_drop_ = v; }

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool kill_on_drop_ = true;
  std::optional<ExitStatus> status_;
  std::unique_ptr<Pipe> in_, out_, err_;
};

// Runs a program to its end with its output collected (probes, git). On the time limit the
// child is killed and `timed_out` is set.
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
