#pragma once
// A child process of a desktop test (the application, the stand-in backend, a window
// manager): started with an environment of its own, its standard output and error collected
// line by line, killed when the object goes away unless it has ended.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvro::test {

class DesktopProcess {
 public:
  // argv[0] is the program's path; `env` replaces the environment whole.
  DesktopProcess(std::vector<std::string> argv, std::vector<std::string> env);
  ~DesktopProcess();
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  // The index of the first output line containing `text`, waiting up to `limit`; nullopt when
  // the process closed its output first or the time ran out.
  std::optional<std::size_t> wait_line(const std::string& text,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The first output line containing `text` so far, without waiting.
  std::optional<std::string> find_line(const std::string& text);
  // Everything the process wrote so far.
  std::string log();
  void signal(int sig);
  // The exit status once the process has ended (within `limit`), else nullopt; a process
  // ended by a signal gives 128 + the signal's number.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool running();

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// The environment of a program started as a user would on the test's display: HOME and the
// XDG folders inside `root` (home/, config/, data/, cache/, runtime/), PATH, and the session
// bus and the webview's switches passed on when this process has them.
std::vector<std::string> desktop_environment(const std::filesystem::path& root, const std::string& display);

// A waiting loop for state that another process changes: true once `pred` holds, false when
// `limit` passed first.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

}  // namespace kelvro::test
