#include "process.hpp"

#include "kelvro/fw/guarded.hpp"
#include "kelvro/fw/unique_fd.hpp"
#include "reaper_protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace kelvro {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

[[noreturn]] void throw_spawn(int err) { throw SpawnError(os_error_text(err), err); }

using Fd = fw::UniqueFd;

// Moves a descriptor the child will dup2 onto 0..2 above them, so that putting one in place
// never overwrites another that is still to be placed.
Fd above_stdio(int fd) {
  if (fd < 0) throw_spawn(errno);
  if (fd >= 3) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  if (moved < 0) throw_spawn(e);
  return Fd(moved);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
#else
  errno = ENOSYS;
  return -1;
#endif
}

ExitStatus from_siginfo(const siginfo_t& si) {
  ExitStatus s;
  if (si.si_code == CLD_EXITED)
    s.code = si.si_status;
  else
    s.signal = si.si_status;
  return s;
}

// Reaps `pid`; nullopt while it runs (only without `block`).
std::optional<ExitStatus> reap(pid_t pid, bool block) {
  for (;;) {
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | (block ? 0 : WNOHANG)) == 0) {
      if (si.si_pid == 0) return std::nullopt;
      return from_siginfo(si);
    }
    if (errno == EINTR) continue;
    throw std::system_error(errno, std::system_category(), "waitid");
  }
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old;
    std::memset(&old, 0, sizeof old);
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
      ::signal(SIGPIPE, SIG_IGN);
  });
}

// Everything the child needs, prepared before it exists: between the clone and the exec the
// child shares the host's memory and may only make plain system calls.
struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};  // what goes on 0, 1, 2; -1 keeps the host's
  pid_t parent = 0;
  bool parent_death = true;  // SIGKILL when the host dies
  int keep[2] = {-1, -1};    // descriptors (above 2) the program receives as well
  int fd_limit = 1024;
  volatile int err = 0;  // set by the child when it gives up
};

[[noreturn]] void child_fail(ChildSetup* s) {
  s->err = errno ? errno : EINVAL;
  ::_exit(127);
}

int child_main(void* arg) {
  auto* s = static_cast<ChildSetup*>(arg);
  ::setpgid(0, 0);
  if (s->parent_death) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != s->parent) ::_exit(127);  // the host is already gone
  }

  // The spawner thread blocks every signal, so no handler of the host runs in here; put every
  // disposition back to its default, then open the mask.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  for (int i = 0; i < 3; ++i) {
    if (s->stdio[i] >= 0) {
      if (::dup2(s->stdio[i], i) < 0) child_fail(s);
    } else {
      int fl = ::fcntl(i, F_GETFD);
      if (fl >= 0 && (fl & FD_CLOEXEC)) ::fcntl(i, F_SETFD, fl & ~FD_CLOEXEC);
    }
  }
  if (s->cwd && ::chdir(s->cwd) < 0) child_fail(s);
  // Nothing but 0..2 reaches the program, whatever other code of the host left open.
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < s->fd_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  for (int fd : s->keep)
    if (fd >= 0 && ::fcntl(fd, F_SETFD, 0) != 0) child_fail(s);
  ::execve(s->path, s->argv, s->envp);
  child_fail(s);
}

// The one thread that starts children, and reaps the ones nobody waits for: the reapers of
// the children's trees, and the programs started for the user. The parent-death signal
// belongs to the thread that created the child, so children are created by a thread that
// lives as long as the host, never by a caller's thread that may end first. The thread blocks
// every signal.
class Spawner {
 public:
  static Spawner& get() {
    static fw::Mutex m;
    static Spawner* inst = nullptr;
    fw::Lock lock(m);
    // A forked copy of the host has no spawner thread: it gets its own.
    if (!inst || inst->owner_ != ::getpid()) inst = new Spawner();  // lives until the end
    return *inst;
  }

  // Creates the child; returns its pid and pidfd (-1 without one). Throws SpawnError.
  std::pair<pid_t, int> start(ChildSetup& setup) {
    Job job{&setup};
    fw::Lock lock(mu_);
    jobs_.push_back(&job);
    const std::uint64_t ticket = ++queued_;
    wake();
    while (created_ < ticket) cv_.wait(lock);
    if (job.pid < 0) throw_spawn(job.err);
    return {job.pid, job.pidfd};
  }

  // Takes over a child nobody waits for; it is reaped when it ends. Takes the pidfd and the
  // control descriptor of a reaper (-1 for none), which stays open until the reaper has left:
  // its end tells the reaper to end its tree.
  void adopt(pid_t pid, int pidfd, int control = -1) {
    fw::Lock lock(mu_);
    kept_[pid] = Kept{pidfd, control};
    wake();
  }

  // Sends a control byte to the reaper `pid`; false once it has left.
  bool tell(pid_t pid, char cmd) {
    fw::Lock lock(mu_);
    auto it = kept_.find(pid);
    if (it == kept_.end() || it->second.control < 0) return false;
    while (::write(it->second.control, &cmd, 1) < 0 && errno == EINTR) {
    }
    return true;
  }

  bool kept(pid_t pid) {
    fw::Lock lock(mu_);
    return kept_.count(pid) != 0;
  }

 private:
  struct Job {
    ChildSetup* setup;
    pid_t pid = -1;
    int pidfd = -1;
    int err = 0;
  };
  struct Kept {
    int pidfd = -1;
    int control = -1;
  };

  Spawner() : owner_(::getpid()), stack_(new char[kStackBytes]) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw_spawn(errno);
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake_, POLLIN, 0});
      bool polling = false;  // some child has no pidfd: look again every 100 ms
      {
        fw::Lock lock(mu_);
        for (const auto& [pid, k] : kept_) {
          if (k.pidfd >= 0)
            fds.push_back({k.pidfd, POLLIN, 0});
          else
            polling = true;
        }
      }
      ::poll(fds.data(), fds.size(), polling ? 100 : -1);
      std::uint64_t v;
      [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);

      std::deque<Job*> jobs;
      {
        fw::Lock lock(mu_);
        jobs.swap(jobs_);
      }
      for (Job* j : jobs) {
        create(*j);
        fw::Lock lock(mu_);
        ++created_;
        cv_.notify_all();
      }
      fw::Lock lock(mu_);
      for (auto it = kept_.begin(); it != kept_.end();) {
        siginfo_t si;
        std::memset(&si, 0, sizeof si);
        int rc = ::waitid(P_PID, static_cast<id_t>(it->first), &si, WEXITED | WNOHANG);
        if ((rc == 0 && si.si_pid != 0) || (rc < 0 && errno == ECHILD)) {
          if (it->second.pidfd >= 0) ::close(it->second.pidfd);
          if (it->second.control >= 0) ::close(it->second.control);
          it = kept_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void create(Job& j) {
    // A child sharing our memory, this thread suspended until it has called exec or given up
    // (the way posix_spawn works, with the steps it cannot do).
    pid_t pid = ::clone(child_main, stack_.get() + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, j.setup);
    if (pid < 0) {
      j.err = errno;
      return;
    }
    j.pid = pid;
    j.pidfd = open_pidfd(pid);  // -1 on a kernel without pidfds: waits poll instead
  }

  static constexpr std::size_t kStackBytes = 64 * 1024;
  pid_t owner_;
  std::unique_ptr<char[]> stack_;
  int wake_ = -1;
  fw::Mutex mu_;
  fw::CondVar cv_;  // another job is done
  // Jobs are done in the order they came: the n-th queued is done once created_ reaches n.
  std::deque<Job*> jobs_ GUARDED_BY(mu_);
  std::uint64_t queued_ GUARDED_BY(mu_) = 0;
  std::uint64_t created_ GUARDED_BY(mu_) = 0;
  std::unordered_map<pid_t, Kept> kept_ GUARDED_BY(mu_);  // children nobody waits for, reaped as they end
};

// Where kelvro-reaper lies: beside the running program, else where the build put it.
const std::string& reaper_path() {
  static const std::string path = [] {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      auto beside = self.parent_path() / "kelvro-reaper";
      if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
#ifdef KELVRO_REAPER_BUILD_PATH
    return std::string(KELVRO_REAPER_BUILD_PATH);
#else
    return std::string("kelvro-reaper");
#endif
  }();
  return path;
}

// Reads one whole record of a reaper; nullopt at the end of the pipe (or, when `block` is
// false, while none has come).
std::optional<reaper::Record> read_record(int fd, bool block) {
  reaper::Record r{};
  std::size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::nullopt;
    if (!block && got == 0) {
      errno = EAGAIN;
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, -1);
  }
  errno = 0;
  return r;
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The child's final environment as "NAME=VALUE" entries.
std::vector<std::string> build_env(const SpawnOptions& opt) {
  std::vector<std::string> env;
  if (!opt.clear_env)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  if (!opt.env_remove.empty())
    std::erase_if(env, [&](const std::string& entry) {
      auto name = env_name(entry);
      return std::any_of(opt.env_remove.begin(), opt.env_remove.end(), [&](const std::string& r) { return r == name; });
    });
  for (const auto& var : opt.env) {
    const std::string& name = var.first;
    const std::string& value = var.second;
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) throw_spawn(EINVAL);
    std::string entry = name + "=" + value;
    auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return env_name(e) == name; });
    if (it == env.end()) {
      env.push_back(std::move(entry));
    } else {
      *it = std::move(entry);
      // Any later duplicate of the name would shadow the new value for some readers.
      env.erase(std::remove_if(std::next(it), env.end(), [&](const std::string& e) { return env_name(e) == name; }),
                env.end());
    }
  }
  return env;
}

int fd_limit() {
  rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
}

}  // namespace

std::optional<fs::path> find_executable(const std::string& name, const std::string& path_var) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return fs::path(name);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path_var.find(':', start);
    std::string dir = path_var.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";  // an empty entry names the current folder
    fs::path candidate = fs::path(dir) / name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      if (candidate.is_relative()) {
        // The child may change folder before its exec: hand it an absolute name.
        std::error_code ec;
        auto abs = fs::absolute(candidate, ec);
        if (!ec) candidate = abs;
      }
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// The program's path, found on the PATH of the child's environment. Throws SpawnError.
std::string program_path(const SpawnOptions& opt, const std::vector<std::string>& env) {
  std::string path_var = "/bin:/usr/bin";  // exec's own default without PATH
  for (const auto& e : env)
    if (env_name(e) == "PATH") {
      path_var = e.substr(5);
      break;
    }
  if (has_nul(opt.program)) throw_spawn(EINVAL);
  for (const auto& a : opt.args)
    if (has_nul(a)) throw_spawn(EINVAL);
  auto exe = find_executable(opt.program, path_var);
  if (!exe) throw_spawn(ENOENT);
  return exe->string();
}

// The control and status pipes of the child's reaper: the host writes to one end and reads
// the other; the reaper gets the other two as numbered descriptors.
struct ReaperPipes {
  Fd control_host, control_child, status_host, status_child;
};

ReaperPipes open_reaper_pipes() {
  ReaperPipes p;
  int c[2], st[2];
  if (::pipe2(c, O_CLOEXEC) != 0) throw_spawn(errno);
  p.control_host = Fd(c[1]);
  p.control_child = above_stdio(c[0]);
  if (::pipe2(st, O_CLOEXEC) != 0) throw_spawn(errno);
  p.status_host = Fd(st[0]);
  p.status_child = above_stdio(st[1]);
  ::fcntl(p.control_host.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(p.status_host.get(), F_SETFL, O_NONBLOCK);
  return p;
}

// What the child is started with: the program and its arguments, behind the reaper and its
// own arguments when there is one.
std::vector<std::string> child_args(const SpawnOptions& opt, const std::string& exe, const ReaperPipes* reaper) {
  std::vector<std::string> args;
  args.reserve(opt.args.size() + 5);
  if (reaper) {
    args.push_back("kelvro-reaper");
    args.push_back(std::to_string(reaper->control_child.get()));
    args.push_back(std::to_string(reaper->status_child.get()));
    args.push_back(exe);
  }
  args.push_back(opt.program);
  args.insert(args.end(), opt.args.begin(), opt.args.end());
  return args;
}

// The texts as exec takes them: pointers into `strings`, ended by a null pointer.
std::vector<char*> exec_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The child's standard streams. The host's ends of its pipes become Pipes on the executor;
// the child's ends (and /dev/null) are closed here once the child has them.
struct ChildStdio {
  Fd child_end[3];
  Fd devnull;
  std::unique_ptr<Pipe> host_end[3];

  void close_child_ends() {
    for (auto& fd : child_end) fd.reset();
    devnull.reset();
  }
};

// Opens what `opt` asks for on 0, 1 and 2 and names it in `setup`.
ChildStdio open_stdio(asio::any_io_executor ex, const SpawnOptions& opt, ChildSetup& setup) {
  ChildStdio io;
  const Stdio modes[3] = {opt.in, opt.out, opt.err};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw_spawn(errno);
        Fd rd(p[0]), wr(p[1]);
        Fd host = i == 0 ? std::move(wr) : std::move(rd);
        io.child_end[i] = above_stdio((i == 0 ? rd : wr).release());
        auto pipe = std::make_unique<Pipe>(ex);
        pipe->assign(host.get());
        host.release();
        pipe->non_blocking(true);
        io.host_end[i] = std::move(pipe);
        setup.stdio[i] = io.child_end[i].get();
        break;
      }
      case Stdio::Null:
        if (io.devnull.get() < 0) io.devnull = above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
        setup.stdio[i] = io.devnull.get();
        break;
      case Stdio::Inherit: setup.stdio[i] = -1; break;
    }
  }
  return io;
}

// A child whose program did not start: reaped, and its failure thrown.
[[noreturn]] void abandon(pid_t pid, int pidfd, int err) {
  try {
    reap(pid, true);
  } catch (...) {
  }
  if (pidfd >= 0) ::close(pidfd);
  throw_spawn(err);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(asio::any_io_executor ex, const SpawnOptions& opt) {
  ignore_sigpipe_once();
  std::vector<std::string> env = build_env(opt);
  const std::string exe = program_path(opt, env);
  const bool reaped = !opt.for_user;
  ReaperPipes reaper = reaped ? open_reaper_pipes() : ReaperPipes{};
  std::vector<std::string> args = child_args(opt, exe, reaped ? &reaper : nullptr);
  std::vector<char*> argv = exec_array(args);
  std::vector<char*> envp = exec_array(env);
  std::string cwd_s;
  if (opt.cwd) {
    cwd_s = opt.cwd->string();
    if (has_nul(cwd_s)) throw_spawn(EINVAL);
  }

  ChildSetup setup;
  setup.path = reaped ? reaper_path().c_str() : exe.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.cwd = opt.cwd ? cwd_s.c_str() : nullptr;
  setup.parent = ::getpid();
  setup.parent_death = reaped;
  setup.keep[0] = reaper.control_child.get();
  setup.keep[1] = reaper.status_child.get();
  setup.fd_limit = fd_limit();
  ChildStdio stdio = open_stdio(ex, opt, setup);

  auto [pid, pidfd] = Spawner::get().start(setup);
  stdio.close_child_ends();
  reaper.control_child.reset();
  reaper.status_child.reset();
  if (setup.err != 0) abandon(pid, pidfd, setup.err);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->kill_on_drop_ = opt.kill_on_drop;
  child->in_ = std::move(stdio.host_end[0]);
  child->out_ = std::move(stdio.host_end[1]);
  child->err_ = std::move(stdio.host_end[2]);
  if (!reaped) {
    child->pid_ = pid;
    child->pidfd_ = pidfd;
    return child;
  }
  auto first = read_record(reaper.status_host.get(), true);
  if (!first || first->kind != 'P') {
    // The reaper leaves at once when its program could not start.
    reaper.control_host.reset();
    abandon(pid, pidfd, first && first->kind == 'E' ? first->value : EIO);
  }
  // The reaper is the host's child; the spawner thread reaps it once its tree has ended.
  Spawner::get().adopt(pid, pidfd, reaper.control_host.release());
  child->pid_ = first->value;
  child->reaper_ = pid;
  child->status_fd_ = reaper.status_host.release();
  return child;
}

ChildProcess::~ChildProcess() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (reaper_ > 0) {
    if (kill_on_drop_) {
      // The whole tree goes; the reaper closes its status pipe as it leaves, once it has
      // reaped everything.
      Spawner::get().tell(reaper_, 'e');
      while (read_record(status_fd_, true)) {
      }
    }
    ::close(status_fd_);
    return;
  }
  if (pid_ <= 0) return;
  if (!status_) {
    if (kill_on_drop_) {
      if (::killpg(pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
      try {
        reap(pid_, true);
      } catch (...) {
      }
    } else {
      try {
        Spawner::get().adopt(pid_, pidfd_);
        return;  // the spawner thread closes the pidfd
      } catch (...) {
      }
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::unique_ptr<Pipe> ChildProcess::take_stdin() { return std::move(in_); }
std::unique_ptr<Pipe> ChildProcess::take_stdout() { return std::move(out_); }
std::unique_ptr<Pipe> ChildProcess::take_stderr() { return std::move(err_); }

// The exit the reaper reported; a reaper that left without a word (killed from outside) took
// the program with it.
std::optional<ExitStatus> ChildProcess::read_status() {
  for (;;) {
    auto r = read_record(status_fd_, false);
    if (!r) {
      if (errno == EAGAIN) return std::nullopt;
      return ExitStatus{std::nullopt, SIGKILL};
    }
    if (r->kind == 'X') return ExitStatus{r->value, std::nullopt};
    if (r->kind == 'S') return ExitStatus{std::nullopt, r->value};
  }
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  fw::Lock lock(mu_);
  if (status_) return status_;
  auto s = reaper_ > 0 ? read_status() : reap(pid_, false);
  if (s) {
    status_ = s;
    done_ = true;
  }
  return s;
}

awaitable<ExitStatus> ChildProcess::wait() {
  auto ex = co_await asio::this_coro::executor;
  if (auto s = try_wait()) co_return *s;
  int fd = exit_fd() >= 0 ? ::fcntl(exit_fd(), F_DUPFD_CLOEXEC, 0) : -1;
  if (fd >= 0) {
    asio::posix::stream_descriptor exited(ex);
    try {
      exited.assign(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    for (;;) {
      co_await exited.async_wait(asio::posix::descriptor_base::wait_read, use_awaitable);
      if (auto s = try_wait()) co_return *s;
    }
  }
  // No pidfd: look again at growing intervals.
  asio::steady_timer timer(ex);
  std::chrono::milliseconds step = 1ms;
  for (;;) {
    timer.expires_after(step);
    co_await timer.async_wait(use_awaitable);
    if (auto s = try_wait()) co_return *s;
    step = std::min<std::chrono::milliseconds>(step * 2, 50ms);
  }
}

std::optional<ExitStatus> ChildProcess::wait_blocking(std::optional<std::chrono::milliseconds> limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = limit ? clock::now() + *limit : clock::time_point::max();
  for (;;) {
    if (auto s = try_wait()) return s;
    timespec ts{};
    timespec* tsp = nullptr;
    if (limit) {
      auto left = deadline - clock::now();
      if (left <= clock::duration::zero()) return std::nullopt;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    if (exit_fd() >= 0) {
      pollfd p{exit_fd(), POLLIN, 0};
      ::ppoll(&p, 1, tsp, nullptr);
    } else {
      timespec nap{0, 10 * 1000 * 1000};
      if (tsp && (tsp->tv_sec == 0 && tsp->tv_nsec < nap.tv_nsec)) nap = *tsp;
      ::nanosleep(&nap, nullptr);
    }
  }
}

void ChildProcess::signal_group(int sig) {
  fw::Lock lock(mu_);
  if (status_ || pid_ <= 0) return;  // once reaped the number may belong to someone else
  if (reaper_ > 0) {
    // The reaper knows whether the program is still there.
    Spawner::get().tell(reaper_, sig == SIGKILL ? 'k' : 't');
    return;
  }
  if (::killpg(pid_, sig) != 0) ::kill(pid_, sig);
}

void ChildProcess::kill() { signal_group(SIGKILL); }
void ChildProcess::terminate() { signal_group(SIGTERM); }

void ProcessTree::end() const {
  if (reaper_ > 0) Spawner::get().tell(reaper_, 'e');
}

bool ProcessTree::running() const { return reaper_ > 0 && Spawner::get().kept(reaper_); }

namespace {

awaitable<void> drain(Pipe* pipe, std::string* out) {
  if (!pipe) co_return;
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    std::size_t old = out->size();
    out->resize(old + kChunk);
    auto [ec, n] =
        co_await pipe->async_read_some(asio::buffer(out->data() + old, kChunk), asio::as_tuple(use_awaitable));
    out->resize(old + n);
    if (ec) co_return;
  }
}

awaitable<void> feed(std::unique_ptr<Pipe> in, const std::string* input) {
  if (!in) co_return;
  if (!input->empty()) co_await asio::async_write(*in, asio::buffer(*input), asio::as_tuple(use_awaitable));
  // A child that stops reading early just loses the rest; closing the pipe ends its input.
}

awaitable<void> collect(ChildProcess* child, std::unique_ptr<Pipe> in, Pipe* out, Pipe* err, const std::string* input,
                        RunResult* r) {
  using namespace asio::experimental::awaitable_operators;
  co_await (drain(out, &r->out) && drain(err, &r->err) && feed(std::move(in), input));
  r->status = co_await child->wait();
}

}  // namespace

awaitable<RunResult> run_collect(SpawnOptions opt, std::optional<std::chrono::milliseconds> limit, std::string input) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  opt.out = opt.err = Stdio::Pipe;
  if (!input.empty()) opt.in = Stdio::Pipe;
  auto child = ChildProcess::spawn(ex, opt);
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  RunResult r;
  if (!limit) {
    co_await collect(child.get(), std::move(in), out.get(), err.get(), &input, &r);
    co_return r;
  }
  asio::steady_timer timer(ex, *limit);
  auto first = co_await (collect(child.get(), std::move(in), out.get(), err.get(), &input, &r) ||
                         timer.async_wait(use_awaitable));
  if (first.index() == 1) {
    r.timed_out = true;
    child->kill();
    r.status = co_await child->wait();
  }
  co_return r;
}

RunResult run_collect_blocking(SpawnOptions opt, std::optional<std::chrono::milliseconds> limit, std::string input) {
  asio::io_context io;
  auto result = asio::co_spawn(io, run_collect(std::move(opt), limit, std::move(input)), asio::use_future);
  io.run();
  return result.get();
}

}  // namespace kelvro
