// How long the processes that tool children start live, through the real kelvro-headless: what
// a command leaves running in the background lives with its page, a time-out ends the whole
// command, and nothing the host started (not even what left its session) outlives the host.
#include "child_test_support.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include <fstream>

#include <sys/types.h>

namespace kelvro::test {
namespace {

// The state letter of a process in /proc, or '-' when there is no such process.
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return '-';
  return text[close + 2];
}

bool running(pid_t pid) {
  char s = proc_state(pid);
  return s != '-' && s != 'Z' && s != 'X';
}

// The number a command wrote to `file`, once it is there.
pid_t pid_in(const stdfs::path& file) {
  pid_t pid = 0;
  eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

ojson bash(const std::string& script, const stdfs::path& cwd) {
  return ojson{{"program", "bash"}, {"args", ojson::array({"-c", script})}, {"cwd", cwd.string()}};
}

class ChildLifetime : public ::testing::Test {
 protected:
  void TearDown() override {
    // Nothing of a failed run is left behind.
    for (pid_t pid : started_)
      if (pid > 0 && running(pid)) ::kill(pid, SIGKILL);
  }
  pid_t remember(pid_t pid) {
    started_.push_back(pid);
    return pid;
  }
  std::vector<pid_t> started_;
};

TEST_F(ChildLifetime, WhatACommandLeftInTheBackgroundLivesWithItsPageAndEndsWithIt) {
  HeadlessProcess host(KELVRO_HEADLESS_BINARY);
  TempDir tmp;
  // One child keeps the output pipe, one is detached from it with nohup.
  auto a = host.call(
      "shell_exec",
      ojson{{"args", bash("sleep 991 & echo $! > bg; nohup sleep 992 >/dev/null 2>&1 & echo $! > nohup; echo started",
                          tmp.path())},
            {"onEvent", channel_ref(1)}});
  ASSERT_TRUE(a.ok) << a.error;
  auto exit = exit_event(host, 1);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["code"], 0);
  pid_t bg = remember(pid_in(tmp / "bg")), detached = remember(pid_in(tmp / "nohup"));
  ASSERT_GT(bg, 0);
  ASSERT_GT(detached, 0);
  // The call has ended; what it started in the background runs on while the page lives.
  EXPECT_EQ(host.call("shell_cleanup", ojson{{"id", 1}}).value, nullptr);
  EXPECT_TRUE(running(bg));
  EXPECT_TRUE(running(detached));

  host.disconnect();
  EXPECT_TRUE(eventually([&] { return !running(bg) && !running(detached); }))
      << "still running after the page went: " << bg << " " << detached;
  EXPECT_TRUE(running(host.pid()));
}

TEST_F(ChildLifetime, ATimeOutEndsTheWholeCommand) {
  HeadlessProcess host(KELVRO_HEADLESS_BINARY);
  TempDir tmp;
  auto args = bash("sleep 993 & echo $! > bg; sleep 60", tmp.path());
  args["timeoutMs"] = 500;
  ASSERT_TRUE(host.call("shell_exec", ojson{{"args", args}, {"onEvent", channel_ref(1)}}).ok);
  pid_t bg = remember(pid_in(tmp / "bg"));
  auto exit = exit_event(host, 1);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["timeout"], true);
  EXPECT_TRUE(eventually([&] { return !running(bg); }));
}

TEST_F(ChildLifetime, NothingTheHostStartedOutlivesIt) {
  HeadlessProcess host(KELVRO_HEADLESS_BINARY);
  TempDir tmp;
  // A shell command leaves one process in the background and one in a session of its own; a
  // short-lived one in a session of its own ends by itself and must not stay a zombie.
  auto a =
      host.call("shell_exec", ojson{{"args", bash("sleep 994 & echo $! > bg; (setsid sleep 995 & echo $! > escaped); "
                                                  "(setsid sleep 0.2 &); echo done",
                                                  tmp.path())},
                                    {"onEvent", channel_ref(1)}});
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(exit_event(host, 1));
  // An MCP server whose child leaves its session.
  auto m = host.call(
      "mcp_spawn",
      ojson{{"args", ojson{{"command", "bash"},
                           {"args", ojson::array({"-c", "setsid sleep 996 >/dev/null 2>&1 < /dev/null & echo $! > '" +
                                                            (tmp / "mcp_child").string() + "'; exec cat"})}}},
            {"onEvent", channel_ref(2)}});
  ASSERT_TRUE(m.ok) << m.error;
  pid_t bg = remember(pid_in(tmp / "bg")), escaped = remember(pid_in(tmp / "escaped")),
        mcp_child = remember(pid_in(tmp / "mcp_child"));
  ASSERT_GT(bg, 0);
  ASSERT_GT(escaped, 0);
  ASSERT_GT(mcp_child, 0);
  EXPECT_TRUE(running(escaped));
  EXPECT_TRUE(running(mcp_child));

  // What ended after its parent had gone was the host's to reap.
  auto zombies = [&] {
    int n = 0;
    for (const auto& task : stdfs::directory_iterator("/proc/" + std::to_string(host.pid()) + "/task")) {
      std::ifstream in(task.path() / "children");
      for (pid_t pid; in >> pid;)
        if (proc_state(pid) == 'Z') ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return zombies() == 0; })) << zombies() << " zombie children of the host";

  host.stop();
  for (pid_t pid : {bg, escaped, mcp_child})
    EXPECT_TRUE(eventually([&] { return !running(pid); })) << pid << " outlived the host";
}

}  // namespace
}  // namespace kelvro::test
