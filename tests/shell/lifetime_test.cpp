// How long the processes that tool children start live, through the real kelvro-headless: what
// a command leaves running in the background lives with its page, a time-out ends the whole
// command, nothing the agent started (not even what left its session) outlives the host, and
// what the host opened for the user does.
#include "child_test_support.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>
#include <sys/types.h>

namespace kelvro::test {
namespace {

// The state letter of a process in /proc, or '-' when there is no such process.
char proc_state(pid_t pid) {
  std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return '-';
  return text[close + 2];
}

// The parent of a process (0 when there is no such process).
pid_t parent_of(pid_t pid) {
  std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// The command name of a process ("" when there is no such process).
std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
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
  void leave_a_tree(HeadlessProcess& host, const stdfs::path& dir, std::map<std::string, pid_t>& left);
  std::vector<pid_t> started_;
};

// Every way a command can leave a process behind: in the background, detached from the
// output, in a session of its own (twice over), after a double fork, as a daemon that closed
// its descriptors, under another name. Each writes its pid to the file of its name.
const char* const kLeftBehind[] = {"bg", "nohup", "escaped", "forked", "double", "renamed", "daemon"};

std::string leave_processes_behind(const stdfs::path& dir) {
  std::ofstream(dir / "daemon.py") << "import os, sys, time\n"
                                      "if os.fork(): sys.exit(0)\n"
                                      "os.setsid()\n"
                                      "if os.fork(): os._exit(0)\n"
                                      "open('daemon', 'w').write(str(os.getpid()))\n"
                                      "os.closerange(0, 1024)\n"
                                      "time.sleep(981)\n";
  return "sleep 991 & echo $! > bg; "
         "nohup sleep 992 >/dev/null 2>&1 & echo $! > nohup; "
         "(setsid sleep 993 >/dev/null 2>&1 & echo $! > escaped); "
         "setsid -f bash -c 'echo $$ > forked; exec sleep 994' >/dev/null 2>&1; "
         "( (sleep 995 >/dev/null 2>&1 & echo $! > double) & ); "
         "setsid bash -c 'echo $$ > renamed; exec -a x sleep 996' >/dev/null 2>&1 & "
         "python3 daemon.py; echo started";
}

// An MCP server whose child leaves its session; its pid goes to `file`.
ojson mcp_with_escaped_child(const stdfs::path& file) {
  return ojson{{"command", "bash"},
               {"args", ojson::array({"-c", "setsid sleep 997 >/dev/null 2>&1 < /dev/null & echo $! > '" +
                                                file.string() + "'; exec cat"})}};
}

// Runs the command that leaves every kind of process behind (its exit code 0) and an MCP
// server with an escaped child; answers the pids by name.
void ChildLifetime::leave_a_tree(HeadlessProcess& host, const stdfs::path& dir, std::map<std::string, pid_t>& left) {
  auto a =
      host.call("shell_exec", ojson{{"args", bash(leave_processes_behind(dir), dir)}, {"onEvent", channel_ref(1)}});
  ASSERT_TRUE(a.ok) << a.error;
  auto exit = exit_event(host, 1);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["code"], 0);
  auto m =
      host.call("mcp_spawn", ojson{{"args", mcp_with_escaped_child(dir / "mcp_child")}, {"onEvent", channel_ref(2)}});
  ASSERT_TRUE(m.ok) << m.error;
  for (const char* name : kLeftBehind) left[name] = remember(pid_in(dir / name));
  left["mcp_child"] = remember(pid_in(dir / "mcp_child"));
}

TEST_F(ChildLifetime, WhatACommandLeftInTheBackgroundLivesWithItsPageAndEndsWithIt) {
  HeadlessProcess host(KELVRO_HEADLESS_BINARY);
  TempDir tmp;
  std::map<std::string, pid_t> left;
  leave_a_tree(host, tmp.path(), left);
  if (HasFatalFailure()) return;
  // The call has ended; what it started in the background runs on while the page lives.
  EXPECT_EQ(host.call("shell_cleanup", ojson{{"id", 1}}).value, nullptr);
  for (const auto& [name, pid] : left) {
    ASSERT_GT(pid, 0) << name;
    EXPECT_TRUE(running(pid)) << name;
  }

  host.disconnect();
  for (const auto& [name, pid] : left)
    EXPECT_TRUE(eventually([&] { return !running(pid); })) << name << " (" << pid << ") outlived its page";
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

// Normal quit (SIGTERM, as a session ends) or a crash (SIGKILL): none of the agent's
// processes outlives the host.
class HostEnd : public ChildLifetime, public ::testing::WithParamInterface<bool> {};

TEST_P(HostEnd, NothingTheAgentStartedOutlivesTheHost) {
  const bool crash = GetParam();
  HeadlessProcess host(KELVRO_HEADLESS_BINARY);
  TempDir tmp;
  std::map<std::string, pid_t> left;
  leave_a_tree(host, tmp.path(), left);
  if (HasFatalFailure()) return;
  for (const auto& [name, pid] : left) {
    ASSERT_GT(pid, 0) << name;
    EXPECT_TRUE(running(pid)) << name;
  }

  if (crash) {
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
  }
  host.stop();
  for (const auto& [name, pid] : left)
    EXPECT_TRUE(eventually([&] { return !running(pid); })) << name << " (" << pid << ") outlived the host";
}

INSTANTIATE_TEST_SUITE_P(QuitOrCrash, HostEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Killed" : "Quit"; });

TEST_F(ChildLifetime, AnOrphanThatEndsIsReaped) {
  HeadlessProcess host(KELVRO_HEADLESS_BINARY);
  TempDir tmp;
  // It leaves its parent's session and waits at a FIFO until the test opens it, while the page
  // still holds the command's tree (a long sleep keeps it alive): once its parent has gone,
  // nobody but the command's reaper can collect it.
  const auto gate = tmp / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  auto a = host.call(
      "shell_exec",
      ojson{{"args", bash("sleep 998 & (setsid bash -c 'echo $$ > short; read -r _ < gate' >/dev/null 2>&1 &); "
                          "echo done",
                          tmp.path())},
            {"onEvent", channel_ref(1)}});
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(exit_event(host, 1));
  pid_t orphan = remember(pid_in(tmp / "short"));
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(eventually([&] { return comm(parent_of(orphan)) == "kelvro-reaper"; }))
      << orphan << " was handed to " << parent_of(orphan) << " (" << comm(parent_of(orphan)) << ")";
  ASSERT_TRUE(running(orphan)) << "the orphan ended before it was let go";
  // Let it end: it reads the end of the FIFO once the test has opened and closed it.
  { std::ofstream(gate.string()) << ""; }
  // Its /proc entry lasts while it runs and while it is a zombie: gone means ended and reaped.
  EXPECT_TRUE(eventually([&] { return proc_state(orphan) == '-'; }))
      << orphan << " is left in state " << proc_state(orphan);
}

TEST_F(ChildLifetime, WhatWasOpenedForTheUserOutlivesTheHost) {
  TempDir tmp;
  // A stand-in launcher that starts a long-lived viewer and leaves, as the desktop's does.
  auto bin = tmp / "bin";
  stdfs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nsleep 999 </dev/null >/dev/null 2>&1 &\necho $! > '"
                                  << (tmp / "viewer").string() << "'\n";
  stdfs::permissions(bin / "xdg-open", stdfs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  HeadlessProcess host(KELVRO_HEADLESS_BINARY);
  ::setenv("PATH", old_path.c_str(), 1);
  std::ofstream(tmp / "report.txt") << "hello";

  auto a = host.call("open_path", ojson{{"path", (tmp / "report.txt").string()}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value["success"], true) << a.value.dump();
  pid_t viewer = remember(pid_in(tmp / "viewer"));
  ASSERT_GT(viewer, 0);
  host.stop();
  EXPECT_TRUE(running(viewer)) << "the viewer closed with the host";
}

}  // namespace
}  // namespace kelvro::test
