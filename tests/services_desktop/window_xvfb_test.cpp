// The real application window under Xvfb: `kelvro` starts with its window hidden, the front
// end shows it on its first frame, and the window's size and position survive a restart
// through ".window-state.json" while it still starts hidden. Screenshots go to tests/artifacts.
#include "desktop_test_util.hpp"
#include "xvfb_session.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using kelvro::fw::ojson;
using kelvro::test::TempDir;
using kelvro::test::XvfbSession;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

constexpr const char* kTitle = "云雀阁AI";

// The application started as a user would, with HOME and the XDG folders inside `home_root`
// and the test's private D-Bus session; its standard error is collected line by line.
class KelvroProcess {
 public:
  KelvroProcess(const stdfs::path& root, const std::string& display) {
    auto runtime = root / "runtime";
    stdfs::create_directories(runtime);
    stdfs::permissions(runtime, stdfs::perms::owner_all);
    stdfs::create_directories(root / "home/Documents");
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
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
    };
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    // The webview's own switches, when the machine needs them (containers without namespaces).
    for (const char* pass : {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "WEBKIT_DISABLE_COMPOSITING_MODE"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(err[1], 2);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      const char* argv[] = {KELVRO_BIN, nullptr};
      ::execve(KELVRO_BIN, const_cast<char**>(argv), envp.data());
      ::_exit(127);
    }
    ::close(err[1]);
    reader_ = std::thread([this, fd = err[0]] {
      std::string line;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] != '\n') {
            line += buf[i];
            continue;
          }
          std::lock_guard lk(mu_);
          lines_.push_back(line);
          line.clear();
          cv_.notify_all();
        }
      }
      ::close(fd);
      std::lock_guard lk(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~KelvroProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // The index of the first stderr line containing `text`, waiting up to `limit`.
  std::optional<std::size_t> wait_line(const std::string& text, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lk(mu_);
    std::optional<std::size_t> at;
    cv_.wait_for(lk, limit, [&] {
      for (std::size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].find(text) != std::string::npos) return (at = i).has_value();
      return eof_;
    });
    return at;
  }
  std::string log() {
    std::lock_guard lk(mu_);
    std::string s;
    for (auto& l : lines_) s += l + "\n";
    return s;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status once the process has ended (within `limit`), else nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

void screenshot(const XvfbSession& x, const std::string& name) {
  stdfs::create_directories(KELVRO_ARTIFACTS_DIR);
  std::string out = std::string(KELVRO_ARTIFACTS_DIR) + "/" + name;
  std::string cmd = "DISPLAY=" + x.display() + " import -window root '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_TRUE(stdfs::exists(out));
}

// Starts the application and checks that the window stays hidden until the page asked to
// show it; answers the mapped window.
kelvro::test::XWindowId start_and_wait_shown(KelvroProcess& app, XvfbSession& x) {
  auto shown = app.wait_line("[window] show requested");
  auto mapped = app.wait_line("[window] mapped");
  EXPECT_TRUE(shown.has_value()) << app.log();
  EXPECT_TRUE(mapped.has_value()) << app.log();
  if (shown && mapped) {
    EXPECT_LT(*shown, *mapped) << "the window was mapped before the page showed it\n" << app.log();
  }
  std::optional<kelvro::test::XWindowId> w;
  EXPECT_TRUE(eventually([&] { return (w = x.find_window(kTitle)).has_value() && x.is_mapped(*w); })) << app.log();
  return w.value_or(0);
}

}  // namespace

TEST(RealWindow, StartsHiddenIsShownByThePageAndKeepsItsGeometryAcrossRestarts) {
  if (!stdfs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  XvfbSession x;
  kelvro::test::PrivateBus bus(false);
  TempDir root;
  auto state_file = root / "config/com.kelvro.app/.window-state.json";

  {
    KelvroProcess app(root.path(), x.display());
    auto w = start_and_wait_shown(app, x);
    ASSERT_NE(w, 0u);
    auto g = x.geometry(w);
    EXPECT_EQ(g.width, 1280);
    EXPECT_EQ(g.height, 800);
    EXPECT_TRUE(eventually([&] { return x.has_content(w); })) << "the page never drew anything";
    screenshot(x, "window-first-start.png");

    // The user moves and resizes the window, then closes it.
    x.move_resize(w, 100, 80, 1100, 700);
    EXPECT_TRUE(eventually([&] {
      auto gg = x.geometry(w);
      return gg.x == 100 && gg.y == 80 && gg.width == 1100 && gg.height == 700;
    }));
    x.request_close(w);
    auto rc = app.wait_exit();
    ASSERT_TRUE(rc.has_value()) << "the application did not end after its window was closed\n" << app.log();
    EXPECT_EQ(*rc, 0) << app.log();
    EXPECT_TRUE(app.wait_line("[window-state] saved").has_value()) << app.log();
  }
  ASSERT_TRUE(stdfs::exists(state_file));
  auto doc = ojson::parse(std::ifstream(state_file), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["main"]["width"], 1100);
  EXPECT_EQ(doc["main"]["height"], 700);
  EXPECT_EQ(doc["main"]["x"], 100);
  EXPECT_EQ(doc["main"]["y"], 80);
  EXPECT_EQ(doc["main"]["visible"], true);

  {
    KelvroProcess app(root.path(), x.display());
    auto restored = app.wait_line("[window-state] restored main: 1100x700 at 100,80");
    auto w = start_and_wait_shown(app, x);
    ASSERT_NE(w, 0u);
    auto shown = app.wait_line("[window] show requested");
    ASSERT_TRUE(restored.has_value()) << app.log();
    EXPECT_LT(*restored, *shown) << "the saved state must be back before the window is shown";
    auto g = x.geometry(w);
    EXPECT_EQ(g.x, 100);
    EXPECT_EQ(g.y, 80);
    EXPECT_EQ(g.width, 1100);
    EXPECT_EQ(g.height, 700);
    EXPECT_TRUE(eventually([&] { return x.has_content(w); }));
    screenshot(x, "window-restored.png");

    // Ending the session (SIGTERM) writes the state too.
    app.signal(SIGTERM);
    auto rc = app.wait_exit();
    ASSERT_TRUE(rc.has_value()) << app.log();
    EXPECT_EQ(*rc, 0) << app.log();
    EXPECT_TRUE(app.wait_line("[window-state] saved").has_value()) << app.log();
  }
  auto again = ojson::parse(std::ifstream(state_file), nullptr, false);
  EXPECT_EQ(again["main"]["width"], 1100);
  EXPECT_EQ(again["main"]["x"], 100);
}
