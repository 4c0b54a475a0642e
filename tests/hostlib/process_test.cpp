// Child processes: start, environment, exit status, killing, parent death, collected output.
#include "line_reader.hpp"
#include "process.hpp"
#include "test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvro {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::process_gone;
using test::run_on;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Only the program and its arguments are set; the streams keep their defaults, under which a
// caller can take the child's stdout. The arguments leave out the program's own name.
SpawnOptions sh(const std::string& script) {
  SpawnOptions opt;
  opt.program = "/bin/sh";
  opt.args = {"-c", script};
  return opt;
}

// True when a child of this process has ended and nobody reaped it.
bool has_zombie_child() {
  // The zeroed struct matters: with WNOHANG, waitid also returns 0 when children exist but none
  // has ended, and then si_pid stays 0. WNOWAIT leaves an ended child waitable, so looking does
  // not reap it. With no children at all the call fails and the answer is false.
  siginfo_t si{};
  return ::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0;
}

// Splits at the first '=', so a value may contain further ones. A repeated name keeps its last
// value, which hides duplicates from the map. Values are expected to hold no line break.
std::map<std::string, std::string> parse_env(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// ---------------------------------------------------------------------------------------------
// Exit status

struct ExitCase {
  const char* script;
  // Each case sets exactly one of the two: a process either exits with a code or is ended by a
  // signal.
  std::optional<int> code, signal;
  // The exit code itself, or 128 plus the signal number as shells report it: 9 gives 137 and 15
  // gives 143.
  int code_or_signal;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.script; }

class ExitStatusTest : public ::testing::TestWithParam<ExitCase> {};

// Runs each script twice, once through the coroutine wait and once through the blocking one, and
// holds both to the same expected status.
TEST_P(ExitStatusTest, AsyncAndBlockingWaitsAgree) {
  const auto& c = GetParam();
  asio::io_context io;
  for (bool async : {true, false}) {
    auto opt = sh(c.script);
    opt.in = opt.out = opt.err = Stdio::Null;
    auto child = ChildProcess::spawn(io.get_executor(), opt);
    EXPECT_GT(child->pid(), 0);
    // Without a time limit the blocking wait can only return once the child has ended, which is
    // why its optional is dereferenced directly.
    ExitStatus s = async ? run_on(io, child->wait()) : *child->wait_blocking(std::nullopt);
    EXPECT_EQ(s.code, c.code) << c.script;
    EXPECT_EQ(s.signal, c.signal) << c.script;
    EXPECT_EQ(s.code_or_signal(), c.code_or_signal) << c.script;
    // After a signal the code is empty, and an empty optional never equals 0, so such an end
    // counts as a failure.
    EXPECT_EQ(s.success(), c.code == 0);
    EXPECT_TRUE(child->reaped());
    // Asking again answers the same status.
    auto again = child->try_wait();
    // The process is already reaped and the kernel can no longer be asked about it, so this answer
    // has to come from the status the object stored.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code_or_signal(), c.code_or_signal);
  }
}

// In the kill scripts $$ is the shell's own pid, so the shell itself dies of the signal instead of
// exiting with a code.
INSTANTIATE_TEST_SUITE_P(Cases, ExitStatusTest,
                         ::testing::Values(ExitCase{"exit 0", 0, std::nullopt, 0},
                                           ExitCase{"exit 7", 7, std::nullopt, 7},
                                           ExitCase{"exit 255", 255, std::nullopt, 255},
                                           ExitCase{"kill -9 $$", std::nullopt, 9, 137},
                                           ExitCase{"kill -TERM $$", std::nullopt, 15, 143}));

TEST(ChildProcess, TryWaitAndTimeLimitThenKill) {
  asio::io_context io;
  SpawnOptions opt;
  opt.program = "sleep";
  opt.args = {"30"};
  auto child = ChildProcess::spawn(io.get_executor(), opt);
  EXPECT_FALSE(child->try_wait());
  // Running out of time gives an empty answer and leaves the child both alive and unreaped, so it
  // can still be killed and waited for below.
  EXPECT_FALSE(child->wait_blocking(20ms));
  EXPECT_FALSE(child->reaped());
  child->kill();
  auto s = child->wait_blocking(std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signal, SIGKILL);
  EXPECT_FALSE(s->code);
  EXPECT_EQ(s->code_or_signal(), 137);
  // Once a pid is reaped the kernel may give it to another process, so neither call may send a
  // signal any more. The status read afterwards must still be the first one.
  child->kill();  // no-op once reaped
  child->terminate();
  EXPECT_EQ(child->try_wait()->signal, SIGKILL);
}

TEST(ChildProcess, TerminateSendsSigterm) {
  asio::io_context io;
  auto opt = sh("sleep 30");
  auto child = ChildProcess::spawn(io.get_executor(), opt);
  child->terminate();
  EXPECT_EQ(run_on(io, child->wait()).signal, SIGTERM);
}

TEST(ChildProcess, KillFromAnotherThreadEndsAPendingWait) {
  asio::io_context io;
  SpawnOptions opt;
  opt.program = "sleep";
  opt.args = {"30"};
  auto child = ChildProcess::spawn(io.get_executor(), opt);
  // Lets the test thread hold back the kill until the coroutine is running on the other thread.
  std::promise<void> waiting;
  auto result = asio::co_spawn(
      io,
      [&]() -> awaitable<ExitStatus> {
        // Set just before the wait begins, so the kill may land slightly ahead of it or during it;
        // the result must be the same either way.
        waiting.set_value();
        co_return co_await child->wait();
      },
      asio::use_future);
  std::thread runner([&] { io.run(); });
  waiting.get_future().wait();
  child->kill();
  // The future becomes ready when the child's end reaches the wait. After that io has no work
  // left, run() returns and the join can finish.
  auto s = result.get();
  runner.join();
  EXPECT_EQ(s.signal, SIGKILL);
}

TEST(ChildProcess, WaitWorksOnTheRuntime) {
  auto ex = fw::Runtime::get().executor();
  // The runtime's executor is served by threads of its own, so blocking on the future here does
  // not hold up the coroutine.
  auto r = asio::co_spawn(ex, run_collect(sh("printf runtime; exit 5"), 10s), asio::use_future).get();
  EXPECT_EQ(r.out, "runtime");
  EXPECT_EQ(r.status.code, 5);
}

// ---------------------------------------------------------------------------------------------
// Start failures

struct FailCase {
  const char* name;
  // Fills in a fresh SpawnOptions, so no case inherits settings from the one before.
  std::function<void(SpawnOptions&)> set;
  int err;
};

// Covers failures of the lookup, the exec and the working folder as well as options that cannot be
// passed on at all. All must arrive as the same exception type carrying the errno value.
TEST(SpawnError, NamesTheOsCauseAndLeavesNoZombie) {
  const std::vector<FailCase> cases = {
      {"not on PATH", [](SpawnOptions& o) { o.program = "kelvro-no-such-program-xyz"; }, ENOENT},
      {"missing absolute", [](SpawnOptions& o) { o.program = "/nonexistent/kelvro/prog"; }, ENOENT},
      {"folder as program", [](SpawnOptions& o) { o.program = "/tmp"; }, EACCES},
      {"missing cwd",
       [](SpawnOptions& o) {
         o.program = "/bin/true";
         o.cwd = "/nonexistent/kelvro/dir";
       },
       ENOENT},
      {"empty program", [](SpawnOptions& o) { o.program = ""; }, ENOENT},
      {"nul in argument",
       [](SpawnOptions& o) {
         o.program = "/bin/echo";
         // The explicit length keeps the zero byte in the string; built from the bare literal it
         // would end after "a". An argument reaches a program as a C string, which could not carry
         // the rest.
         o.args = {std::string("a\0b", 3)};
       },
       EINVAL},
      {"bad env name",
       [](SpawnOptions& o) {
         o.program = "/bin/true";
         // Environment entries are passed as NAME=VALUE, so this one would read as the name A with
         // the value "B=x". It is refused instead.
         o.env = {{"A=B", "x"}};
       },
       EINVAL},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SpawnOptions opt;
    c.set(opt);
    try {
      ChildProcess::spawn(io.get_executor(), opt);
      ADD_FAILURE() << c.name << ": started";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.error, c.err) << c.name;
      // The expected text is the system's message for the errno value followed by the number, in
      // the same form that the literal further down spells out for ENOENT.
      std::string want = std::system_category().message(c.err) + " (os error " + std::to_string(c.err) + ")";
      EXPECT_EQ(std::string(e.what()), want) << c.name;
    }
    // A start that fails after a process was created has to reap that process before it throws, or
    // it would stay behind as a zombie.
    EXPECT_FALSE(has_zombie_child()) << c.name;
  }
  // The readable form the callers show.
  try {
    SpawnOptions opt;
    opt.program = "kelvro-no-such-program-xyz";
    ChildProcess::spawn(io.get_executor(), opt);
  } catch (const SpawnError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}

TEST(SpawnError, RunCollectPassesItOn) {
  SpawnOptions opt;
  opt.program = "/nonexistent/kelvro/prog";
  // A failed start is reported as an exception and not as a result with some exit code, so callers
  // can tell it from a program that ran and failed.
  EXPECT_THROW(run_collect_blocking(opt, 1s), SpawnError);
}

// ---------------------------------------------------------------------------------------------
// Environment, PATH and folder

TEST(Environment, ClearedEnvironmentHoldsTheEntriesInOrderWithReplacements) {
  SpawnOptions opt;
  opt.program = "/usr/bin/env";
  opt.clear_env = true;
  // B is given twice: the later value wins but keeps the place of the first, so B=3 is printed
  // ahead of A=1. An empty value still defines the variable.
  opt.env = {{"B", "2"}, {"A", "1"}, {"B", "3"}, {"EMPTY", ""}};
  auto r = run_collect_blocking(opt, 10s);
  EXPECT_EQ(r.out, "B=3\nA=1\nEMPTY=\n");
}

TEST(Environment, HostEnvironmentIsKeptReplacedAndTrimmed) {
  ::setenv("KELVRO_T_KEEP", "host", 1);
  ::setenv("KELVRO_T_REPL", "old", 1);
  ::setenv("KELVRO_T_RM", "gone", 1);
  ::setenv("KELVRO_T_RM_READD", "gone", 1);
  SpawnOptions opt;
  opt.program = "env";  // found on the host's PATH, which the child keeps
  opt.env = {{"KELVRO_T_REPL", "new"}, {"KELVRO_T_ADD", "added"}, {"KELVRO_T_RM_READD", "back"}};
  // KELVRO_T_RM_READD is also among the entries to set, which pins the order of the two steps.
  // Removing a name that was never set is no error.
  opt.env_remove = {"KELVRO_T_RM", "KELVRO_T_RM_READD", "KELVRO_T_NEVER_SET"};
  auto r = run_collect_blocking(opt, 10s);
  ::unsetenv("KELVRO_T_KEEP");
  ::unsetenv("KELVRO_T_REPL");
  ::unsetenv("KELVRO_T_RM");
  ::unsetenv("KELVRO_T_RM_READD");
  auto env = parse_env(r.out);
  EXPECT_EQ(env["KELVRO_T_KEEP"], "host");
  EXPECT_EQ(env["KELVRO_T_REPL"], "new");
  EXPECT_EQ(env["KELVRO_T_ADD"], "added");
  EXPECT_EQ(env["KELVRO_T_RM_READD"], "back");  // removal comes first
  EXPECT_EQ(env.count("KELVRO_T_RM"), 0u);
  EXPECT_EQ(env.count("PATH"), 1u);
  // The map has merged repeated names, so more output lines than keys would mean that the child
  // got a name twice, for instance the old and the new KELVRO_T_REPL.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(env.size()));  // no duplicates
}

TEST(Environment, ProgramIsSearchedOnTheChildsPath) {
  test::TempDir a, b;
  // A file of the name that cannot be run is passed over, like a folder of that name.
  test::write_file(a.path / "kelvro-probe-tool", "#!/bin/sh\necho wrong\n",
                   fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(a.path / "kelvro-probe-dir");
  // The runnable copy is in the later folder, so it is reached only if the search goes on past the
  // first match by name.
  test::write_file(b.path / "kelvro-probe-tool", "#!/bin/sh\necho found \"$1\"\n", fs::perms::owner_all);
  fs::create_directory(b.path / "kelvro-probe-dir");

  SpawnOptions opt;
  opt.program = "kelvro-probe-tool";
  opt.args = {"arg one"};
  // The PATH given to the child decides where its program is looked up, not the PATH of the host.
  opt.env = {{"PATH", a.path.string() + ":" + b.path.string() + ":/usr/bin:/bin"}};
  auto r = run_collect_blocking(opt, 10s);
  // The script prints only its first parameter, so the full text shows that an argument with a
  // space arrived as one.
  EXPECT_EQ(r.out, "found arg one\n");
  EXPECT_TRUE(r.status.success());

  // The host's own PATH does not have it.
  opt.env.clear();
  asio::io_context io;
  // With its own PATH entry gone, the child would have the host's, and the lookup follows that
  // one.
  EXPECT_THROW(ChildProcess::spawn(io.get_executor(), opt), SpawnError);

  // Without any PATH the exec default applies.
  SpawnOptions bare;
  bare.program = "sh";
  bare.args = {"-c", "echo ok"};
  // This leaves no PATH in the child's environment at all, yet a bare name must still be found.
  bare.clear_env = true;
  EXPECT_EQ(run_collect_blocking(bare, 10s).out, "ok\n");
}

TEST(Environment, FindExecutable) {
  test::TempDir d;
  test::write_file(d.path / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  // Readable but not executable, so the lookup below has to pass it over.
  test::write_file(d.path / "plain", "x", fs::perms::owner_read);
  const std::string dir = d.path.string();
  EXPECT_EQ(find_executable("tool", "/nonexistent:" + dir), d.path / "tool");
  EXPECT_EQ(find_executable("tool", dir + ":/bin"), d.path / "tool");
  EXPECT_EQ(find_executable("plain", dir), std::nullopt);
  // The empty element between the two colons stands for the current folder. The search goes
  // through it and on to /bin.
  EXPECT_EQ(find_executable("sh", "/nonexistent::/bin"), fs::path("/bin/sh"));
  EXPECT_EQ(find_executable("sh", ""), std::nullopt);  // the current folder only
  EXPECT_EQ(find_executable("", "/bin"), std::nullopt);
  // A name with a slash is taken as it is.
  EXPECT_EQ(find_executable("./x/y", "/bin"), fs::path("./x/y"));
  // Such a name is not looked up or checked, so even a path that does not exist comes back; the
  // failure then shows when it is started.
  EXPECT_EQ(find_executable("/no/such", "/bin"), fs::path("/no/such"));
}

TEST(Environment, WorkingFolder) {
  test::TempDir d;
  auto opt = sh("pwd -P");
  opt.cwd = d.path;
  auto r = run_collect_blocking(opt, 10s);
  // Both sides resolve symbolic links, since the temporary folder may itself be reached through
  // one.
  EXPECT_EQ(r.out, fs::canonical(d.path).string() + "\n");
}

// ---------------------------------------------------------------------------------------------
// Dropping, process groups, parent death

// Starts `sh` with a background `sleep`; answers the child and the sleep's pid.
std::pair<std::unique_ptr<ChildProcess>, pid_t> start_with_grandchild(asio::io_context& io, bool kill_on_drop) {
  // The shell prints the pid of the sleep and then waits for it, so both processes are still alive
  // when the caller gets them.
  auto opt = sh("sleep 30 & echo $!; wait");
  opt.in = opt.err = Stdio::Null;
  opt.kill_on_drop = kill_on_drop;
  auto child = ChildProcess::spawn(io.get_executor(), opt);
  auto out = child->take_stdout();
  // Reading the line also makes sure that the sleep has been started before the caller goes on.
  // The pipe is closed on return, which does no harm because the script writes nothing more.
  LineReader lines(*out, {});
  auto line = run_on(io, lines.next());
  EXPECT_TRUE(line);
  // Without a line the pid becomes 0, which the callers reject before they use it: to kill(), 0
  // would mean the test's own process group.
  return {std::move(child), static_cast<pid_t>(std::stoi(line.value_or("0")))};
}

TEST(ChildProcess, KillOnDropEndsTheWholeGroup) {
  asio::io_context io;
  auto [child, grandchild] = start_with_grandchild(io, true);
  ASSERT_GT(grandchild, 0);
  pid_t pid = child->pid();
  EXPECT_FALSE(process_gone(grandchild));
  child.reset();
  // A zombie still has its folder under /proc, so its absence straight after the drop shows that
  // the destructor itself waited for the child.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the child is reaped by the drop";
  // The sleep is a child of the shell and not of this process, so its end cannot be waited for
  // here and is polled instead.
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST(ChildProcess, KillEndsTheWholeGroup) {
  asio::io_context io;
  auto [child, grandchild] = start_with_grandchild(io, true);
  ASSERT_GT(grandchild, 0);
  child->kill();
  EXPECT_EQ(run_on(io, child->wait()).signal, SIGKILL);
  // The wait above covers only the shell. The sleep dies because the signal goes to the whole
  // group, and this is seen a little later.
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST(ChildProcess, WithoutKillOnDropTheChildRunsOnAndIsReaped) {
  asio::io_context io;
  SpawnOptions opt;
  opt.program = "/bin/cat";
  opt.out = opt.err = Stdio::Null;
  opt.kill_on_drop = true;
  auto child = ChildProcess::spawn(io.get_executor(), opt);
  // Overrides the option given at the start, so the setting that counts is the one in force when
  // the object is dropped.
  child->set_kill_on_drop(false);
  // Taken out before the drop so that the pipe stays open. If it closed along with the child
  // object, cat would end by itself and the next check would prove nothing.
  auto in = child->take_stdin();
  pid_t pid = child->pid();
  child.reset();
  EXPECT_FALSE(process_gone(pid)) << "dropping did not kill it";
  in.reset();  // cat sees the end of its input and ends
  // Nobody holds the child object any more, so the reaping has to happen in the background.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); })) << "no zombie is left";
}

TEST(ChildProcess, ChildOfAThreadThatEndedKeepsRunning) {
  // The parent-death signal follows the creating thread; a caller's thread that ends must not
  // take its children along.
  asio::io_context io;
  // Declared outside the thread so that the child object outlives the thread that created it.
  std::unique_ptr<ChildProcess> child;
  pid_t tid = 0;
  std::thread t([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    SpawnOptions opt;
    opt.program = "/bin/cat";
    opt.err = Stdio::Null;
    child = ChildProcess::spawn(io.get_executor(), opt);
  });
  t.join();
  // join() can return slightly before the kernel has removed the thread, and a parent-death signal
  // would be sent only as it goes. Waiting for its /proc entry to vanish makes the following check
  // meaningful.
  ASSERT_TRUE(eventually([&] { return !fs::exists("/proc/self/task/" + std::to_string(tid)); }));
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  LineReader lines(*out, {});
  // An echoed line shows that cat is alive and still serving its pipes, which is more than the
  // mere existence of its pid would show.
  auto line = run_on(io, [&]() -> awaitable<std::optional<std::string>> {
    co_await write_all(*in, "ping\n");
    co_return co_await lines.next();
  }());
  EXPECT_EQ(line, "ping");
  in.reset();
  EXPECT_EQ(run_on(io, child->wait()).code, 0);
}

// The parameter is true when the helper is killed and false when it leaves by itself after its
// input closes.
class ParentDeath : public ::testing::TestWithParam<bool> {};

TEST_P(ParentDeath, GrandchildDiesWithItsParent) {
  const bool killed = GetParam();
  asio::io_context io;
  SpawnOptions opt;
  // The helper starts a process of its own and prints that pid as its first line.
  opt.program = KELVRO_SPAWN_HELPER;
  // Lets the messages of the helper show up in the test's own output.
  opt.err = Stdio::Inherit;
  auto helper = ChildProcess::spawn(io.get_executor(), opt);
  auto out = helper->take_stdout();
  auto in = helper->take_stdin();
  LineReader lines(*out, {});
  auto line = run_on(io, lines.next());
  ASSERT_TRUE(line);
  pid_t grandchild = static_cast<pid_t>(std::stoi(*line));
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(process_gone(grandchild));

  if (killed)
    helper->kill();  // its own group only: the grandchild leads another one
  else
    in.reset();  // it leaves with _exit, running no destructor
  auto hs = run_on(io, helper->wait());
  // 137 is 128 plus SIGKILL; in the other case the helper exits with 0.
  EXPECT_EQ(hs.code_or_signal(), killed ? 137 : 0);

  // The helper's own reaper ends the grandchild's tree as the helper goes.
  bool gone = eventually([&] { return process_gone(grandchild); });
  // Cleans up after a failed run, so that the process does not linger and disturb later tests.
  if (!gone) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(gone) << "the grandchild outlived its parent";
}

TEST(ChildProcess, TreeOutlivesTheProgramUntilEnded) {
  asio::io_context io;
  // setsid puts the sleep into a session of its own, out of reach of a signal to the shell's
  // group. It forks only when it leads a group, which a background job of a plain script does not,
  // so $! remains the pid of the sleep.
  auto child = ChildProcess::spawn(io.get_executor(), sh("setsid sleep 61 >/dev/null 2>&1 & echo $!"));
  auto out = child->take_stdout();
  LineReader lines(*out, {});
  auto line = run_on(io, lines.next());
  ASSERT_TRUE(line);
  pid_t escaped = static_cast<pid_t>(std::stoi(*line));
  EXPECT_EQ(run_on(io, child->wait()).code, 0);
  // The handle is taken before the child object goes. It must keep working without it, and after
  // the shell itself has ended.
  auto tree = child->tree();
  // With the setting on, the drop could end the tree, and the checks that it is still running
  // would fail.
  child->set_kill_on_drop(false);
  child.reset();
  EXPECT_TRUE(tree.running());
  EXPECT_FALSE(process_gone(escaped));
  // Ends what descends from the child, including a process that left the group and session.
  tree.end();
  EXPECT_TRUE(eventually([&] { return process_gone(escaped); }));
  EXPECT_TRUE(eventually([&] { return !tree.running(); }));
  EXPECT_FALSE(has_zombie_child());
}

TEST(ChildProcess, ForTheUserIsNoTree) {
  asio::io_context io;
  SpawnOptions opt = sh("exit 3");
  opt.for_user = true;
  auto child = ChildProcess::spawn(io.get_executor(), opt);
  // Checked right after the start: with for_user there is no tree to follow, whatever the program
  // is doing. Its exit status is still delivered as usual.
  EXPECT_FALSE(child->tree().running());
  EXPECT_EQ(run_on(io, child->wait()).code, 3);
}

INSTANTIATE_TEST_SUITE_P(KilledOrExited, ParentDeath, ::testing::Bool());

// ---------------------------------------------------------------------------------------------
// Collected output and input

TEST(RunCollect, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 50 MB on each stream, written in turns, so that reading one stream to its end first would
  // leave the child blocked on the other.
  SpawnOptions opt;
  opt.program = "/usr/bin/python3";
  // Each turn writes one megabyte per stream, far more than a pipe holds, so the child gets
  // through a turn only if both streams are drained together.
  opt.args = {"-c",
              "import sys\n"
              "o = b'o' * (1 << 20); e = b'e' * (1 << 20)\n"
              "for _ in range(50):\n"
              "    sys.stdout.buffer.write(o); sys.stdout.flush()\n"
              "    sys.stderr.buffer.write(e); sys.stderr.flush()\n"};
  auto r = run_collect_blocking(opt, std::nullopt);
  EXPECT_TRUE(r.status.success());
  EXPECT_FALSE(r.timed_out);
  // 50u << 20 is 52428800 bytes. The sizes are asserted first; the counts below then show that no
  // byte went to the wrong stream.
  ASSERT_EQ(r.out.size(), 50u << 20);
  ASSERT_EQ(r.err.size(), 50u << 20);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), 'o'), 50l << 20);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), 'e'), 50l << 20);
}

TEST(RunCollect, InputIsWrittenWhileOutputIsRead) {
  std::string input;
  input.reserve(20 << 20);
  // Numbered lines make every part of the input different, so lost, repeated or reordered pieces
  // would show in the comparison.
  for (int i = 0; input.size() < (20u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  SpawnOptions opt;
  opt.program = "/bin/cat";
  // cat writes back what it reads. If all 20 MB were written before any output was read, both
  // pipes would fill up and the two sides would wait for each other.
  auto r = run_collect_blocking(opt, std::nullopt, input);
  EXPECT_TRUE(r.status.success());
  EXPECT_TRUE(r.out == input) << "sizes " << r.out.size() << " / " << input.size();
}

TEST(RunCollect, InputEndsAndOutputStreamsAreSeparate) {
  // The first cat returns only when its input ends, so the word "done" appears only if stdin is
  // closed after the last byte.
  auto r = run_collect_blocking(sh("cat; printf done; printf problem >&2; exit 4"), 10s, "abc\n");
  EXPECT_EQ(r.out, "abc\ndone");
  EXPECT_EQ(r.err, "problem");
  EXPECT_EQ(r.status.code, 4);
  EXPECT_FALSE(r.timed_out);
  // Without input the child sees the end of its input at once.
  EXPECT_EQ(run_collect_blocking(sh("cat; echo end"), 10s).out, "end\n");
}

TEST(RunCollect, ChildThatDoesNotReadItsInput) {
  // The unread input hits a closed pipe: the run still ends normally and the host survives.
  auto r = run_collect_blocking(sh("exit 3"), 10s, std::string(8 << 20, 'x'));
  EXPECT_EQ(r.status.code, 3);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunCollect, TimeLimitKillsTheGroupAndKeepsTheOutput) {
  // The limit leaves the shell time to print both lines before it is killed, and the sleep would
  // far outlast it.
  auto r = run_collect_blocking(sh("echo started; sleep 30 & echo $!; wait"), 1000ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_EQ(r.status.code_or_signal(), 137);
  ASSERT_THAT(r.out, ::testing::StartsWith("started\n"));
  // "started\n" is 8 characters long, so the pid begins at offset 8; stoi stops at the line break
  // after it.
  pid_t grandchild = static_cast<pid_t>(std::stoi(r.out.substr(8)));
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST(RunCollect, TimeLimitAsync) {
  asio::io_context io;
  SpawnOptions opt;
  opt.program = "sleep";
  opt.args = {"30"};
  auto r = run_on(io, run_collect(opt, 100ms));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
  // The same io_context serves a second run after one that timed out, so no leftover of the first
  // may disturb it.
  auto quick = run_on(io, run_collect(sh("echo hi"), 10s));
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.out, "hi\n");
}

TEST(Pipes, WritingToAChildThatIsGoneFailsWithoutEndingTheHost) {
  asio::io_context io;
  SpawnOptions opt;
  opt.program = "/bin/true";
  opt.out = opt.err = Stdio::Null;
  auto child = ChildProcess::spawn(io.get_executor(), opt);
  auto in = child->take_stdin();
  // Taking a stream moves its ownership out; a second request, or one for a stream that was not
  // piped, gives null.
  EXPECT_FALSE(child->take_stdin()) << "taken once";
  EXPECT_FALSE(child->take_stdout()) << "not piped";
  // Waiting first makes sure that the read end is closed, so the write below cannot slip into a
  // pipe that is still open.
  EXPECT_EQ(run_on(io, child->wait()).code, 0);
  try {
    run_on(io, write_all(*in, std::string(1 << 20, 'x')));
    ADD_FAILURE() << "the write succeeded";
  } catch (const boost::system::system_error& e) {
    // The failure arrives as an exception with EPIPE. This needs SIGPIPE to be ignored in the
    // host, since its default action would end the test program.
    EXPECT_EQ(e.code(), asio::error::broken_pipe);
  }
}

TEST(Pipes, ChildSeesOnlyItsStandardDescriptors) {
  // A descriptor the host opened without close-on-exec does not reach the child.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // F_DUPFD gives the lowest free number from 200 up, and the copy never has the close-on-exec
  // flag. A number this high cannot be mistaken for one that the child opened itself.
  int leaked = ::fcntl(opened, F_DUPFD, 200);  // without close-on-exec
  ::close(opened);
  ASSERT_GE(leaked, 200);
  auto r = run_collect_blocking(sh("ls /proc/self/fd"), 10s);
  ::close(leaked);
  std::istringstream in(r.out);
  std::vector<std::string> fds;
  for (std::string s; in >> s;) fds.push_back(s);
  // 0, 1, 2 and the descriptor ls itself opened to list the folder.
  EXPECT_THAT(fds, ::testing::Not(::testing::Contains(std::to_string(leaked))));
  // A limit and not an exact count, which also catches descriptors other than the planted one.
  EXPECT_LE(fds.size(), 4u) << r.out;
}

TEST(Pipes, SignalsStartAtTheirDefaults) {
  // The host ignores SIGPIPE (the first spawn arranges it); its children do not.
  auto r = run_collect_blocking(sh("grep -E '^Sig(Ign|Blk):' /proc/self/status"), 10s);
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  // No signal may be blocked either, since a child would inherit the mask across exec.
  EXPECT_THAT(r.out, HasSubstr("SigBlk:\t0000000000000000"));
  // Signals 1..31 only: the C library's own real-time signals (32, 33) cannot be reset and may
  // be inherited ignored from whoever started the tests.
  auto pos = r.out.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos) << r.out;
  // Skips the 8 characters of "SigIgn:\t" and reads the 16 hex digits after it. Bit n-1 stands for
  // signal n, so an inherited SIGPIPE (13) would show as 0x1000; the mask 0x7fffffff keeps the
  // bits of signals 1 to 31.
  unsigned long long ignored = std::stoull(r.out.substr(pos + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r.out;
}

}  // namespace
}  // namespace kelvro
