// Opening and revealing paths: the launcher gets the path as one argument and no shell.
#include "host_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using kelvro::fw::ojson;
using kelvro::test::HostHarness;
using kelvro::test::TempDir;
namespace stdfs = std::filesystem;

namespace {

// Puts a stand-in launcher named `name` first on PATH for the life of the object. It writes
// the number of its arguments and each argument on its own line into `record`, then exits
// with `code`.
class FakeLauncher {
 public:
  FakeLauncher(const TempDir& t, const std::string& name, int code) : record_(t / (name + ".record")) {
    auto bin = t / "bin";
    stdfs::create_directories(bin);
    auto script = bin / name;
    std::ofstream(script) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '"
                          << record_.string() << "'\nexit " << code << "\n";
    stdfs::permissions(script, stdfs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeLauncher() { ::setenv("PATH", old_path_.c_str(), 1); }
  std::vector<std::string> lines(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      std::ifstream f(record_);
      std::vector<std::string> out;
      for (std::string l; std::getline(f, l);) out.push_back(l);
      if (!out.empty() || std::chrono::steady_clock::now() >= until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  stdfs::path record_;
  std::string old_path_;
};

}  // namespace

TEST(OpenPath, NameWithShellCharactersIsOneArgumentToOneLauncher) {
  HostHarness h;
  TempDir t;
  FakeLauncher launcher(t, "xdg-open", 0);
  auto file = t / "report & notes; rm -rf x | y $(z).txt";
  std::ofstream(file) << "hello";
  auto a = h.call("open_path", {{"path", file.string()}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, ojson({{"success", true}, {"error", nullptr}, {"openedPath", file.string()}}));
  EXPECT_EQ(a.value.begin().key(), "success");  // keys in their declared order
  EXPECT_EQ(launcher.lines(), (std::vector<std::string>{"1", file.string()}));
}

TEST(OpenPath, RelativeNameThatLooksLikeAnOptionReachesTheLauncherAsAPath) {
  HostHarness h;
  TempDir t;
  FakeLauncher launcher(t, "xdg-open", 0);
  auto dir = t / "work";
  stdfs::create_directories(dir);
  std::ofstream(dir / "--manual") << "x";
  auto old = stdfs::current_path();
  stdfs::current_path(dir);
  auto a = h.call("open_path", {{"path", "--manual"}});
  stdfs::current_path(old);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, ojson({{"success", true}, {"error", nullptr}, {"openedPath", "--manual"}}));
  EXPECT_EQ(launcher.lines(), (std::vector<std::string>{"1", (dir / "--manual").string()}));
}

TEST(OpenPath, FolderOpensToo) {
  HostHarness h;
  TempDir t;
  FakeLauncher launcher(t, "xdg-open", 0);
  auto a = h.call("open_path", {{"path", t.path().string()}});
  EXPECT_TRUE(a.value["success"].get<bool>());
}

TEST(OpenPath, FailuresTravelInsideTheResult) {
  HostHarness h;
  TempDir t;
  {
    FakeLauncher launcher(t, "xdg-open", 3);
    std::ofstream(t / "f.txt") << "x";
    auto a = h.call("open_path", {{"path", (t / "f.txt").string()}});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, ojson({{"success", false}, {"error", "启动器退出码 3"}, {"openedPath", nullptr}}));
  }
  auto missing = (t / "missing.txt").string();
  auto b = h.call("open_path", {{"path", missing}});
  EXPECT_EQ(b.value, ojson({{"success", false}, {"error", "文件/目录不存在:" + missing}, {"openedPath", nullptr}}));
  auto c = h.call("reveal_in_folder", {{"path", missing}});
  EXPECT_EQ(c.value, ojson({{"success", false}, {"error", "文件不存在:" + missing}, {"openedPath", nullptr}}));
}

TEST(OpenPath, LauncherThatCannotStartGivesTheSystemsDescription) {
  HostHarness h;
  TempDir t;
  std::ofstream(t / "f.txt") << "x";
  std::string old = std::getenv("PATH");
  ::setenv("PATH", (t / "empty-bin").c_str(), 1);
  auto a = h.call("open_path", {{"path", (t / "f.txt").string()}});
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(a.ok);
  EXPECT_FALSE(a.value["success"].get<bool>());
  EXPECT_FALSE(a.value["error"].get<std::string>().empty());
  EXPECT_TRUE(a.value["openedPath"].is_null());
}

TEST(RevealInFolder, PathWithBlanksReachesTheFileManagerAsOneArgument) {
  HostHarness h;
  TempDir t;
  // No file manager on the session bus here: the fallback opens the containing folder.
  FakeLauncher launcher(t, "xdg-open", 0);
  auto dir = t / "my docs";
  stdfs::create_directories(dir);
  auto file = dir / "a b.txt";
  std::ofstream(file) << "x";
  std::string old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  auto a = h.call("reveal_in_folder", {{"path", file.string()}});
  ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus.c_str(), 1);
  EXPECT_EQ(a.value, ojson({{"success", true}, {"error", nullptr}, {"openedPath", file.string()}}));
  EXPECT_EQ(launcher.lines(std::chrono::seconds(30)), (std::vector<std::string>{"1", dir.string()}));
}
