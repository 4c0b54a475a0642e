/*
 * Runs a child program with its output captured through one pipe, and builds the environment such
 * a program gets. The constructor forks and starts a reader thread, which splits the output into
 * lines under a mutex and wakes waiters after each read. Searches and the log work on those stored
 * lines, while the exit status is collected separately by polling, so output can end before the
 * status is known.
 */
#include "desktop_process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace kelvro::test {

namespace stdfs = std::filesystem;

DesktopProcess::DesktopProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  if (argv.empty()) throw std::invalid_argument("no program");
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the started program; the copies dup2
  // makes on 1 and 2 lack the flag and survive execve.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Both pointer arrays are filled before the fork, so the child allocates nothing between fork
  // and execve.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    throw std::runtime_error("fork");
  }
  reader_ = std::thread([this, fd = out[0]] {
    std::string line;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lk(mu_);
      // A line may span reads: "ab\ncd" and then "e\n" store "ab" and "cde".
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          line += buf[i];
          continue;
        }
        lines_.push_back(std::move(line));
        line.clear();
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lk(mu_);
    // Output without a final newline becomes a line only here, at end of file.
    if (!line.empty()) lines_.push_back(std::move(line));
    eof_ = true;
    cv_.notify_all();
  });
}

DesktopProcess::~DesktopProcess() {
  // A set status means the child is already reaped and its pid may belong to another process, so
  // it must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
}

std::optional<std::size_t> DesktopProcess::wait_line(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  std::optional<std::size_t> at;
  cv_.wait_for(lk, limit, [&] {
    // Each wake searches from the first line, so text printed before the call counts too.
    // Assigning the index makes the optional non-empty, so a match at index 0 also ends the wait.
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) return (at = i).has_value();
    return eof_;
  });
  return at;
}

std::optional<std::string> DesktopProcess::find_line(const std::string& text) {
  std::lock_guard lk(mu_);
  for (auto& l : lines_)
    if (l.find(text) != std::string::npos) return l;
  return std::nullopt;
}

std::string DesktopProcess::log() {
  std::lock_guard lk(mu_);
  std::string s;
  for (auto& l : lines_) s += l + "\n";
  return s;
}

void DesktopProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> DesktopProcess::wait_exit(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // SIGTERM (15) gives 143; a failed execve gives 127.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // Checked after waitpid, so a zero limit still polls once, which running() relies on.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool DesktopProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

std::vector<std::string> desktop_environment(const stdfs::path& root, const std::string& display) {
  auto runtime = root / "runtime";
  stdfs::create_directories(runtime);
  stdfs::permissions(runtime, stdfs::perms::owner_all);
  stdfs::create_directories(root / "home/Documents");
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {
      "HOME=" + (root / "home").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "DISPLAY=" + display,
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "LIBGL_ALWAYS_SOFTWARE=1",
      "LANG=C.UTF-8",
      std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
  };
  // The test's private session bus, and the webview's own switches where the machine needs
  // them (containers without namespaces).
  for (const char* pass :
       {"DBUS_SESSION_BUS_ADDRESS", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "WEBKIT_DISABLE_COMPOSITING_MODE"})
    if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
  return env;
}

}  // namespace kelvro::test
