// shell_exec, shell_cancel and shell_cleanup driven through the dispatcher with real children.
#include "child_test_support.hpp"

#include "shell/shell.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include <cstdlib>

namespace kelvro::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the three shell commands from inside the test process. Test bodies build an argument
// record with sh(), then either call run(), which returns once the exit event has come, or call
// start() themselves when they must act while the command is alive. googletest makes a new fixture
// for each test, so each one has its own harness and root folder, and command ids begin again at
// 1.
class ShellTest : public ::testing::Test {
 protected:
  // Fills just the three fields the record must have; tests add outputFilePath, timeoutMs or env
  // to the result. The working folder is the harness's root, so a relative file name in a script
  // lands there.
  ojson sh(const std::string& script) const {
    ojson a = ojson::object();
    a["program"] = "/bin/sh";
    a["args"] = ojson::array({"-c", script});
    a["cwd"] = h.root().string();
    return a;
  }
  // Runs a command to its exit event.
  std::vector<ojson> run(ojson args, std::uint64_t* id = nullptr) {
    // start() returns at the answer, well before the command need have ended; the wait for its end
    // is in wait_exit().
    auto s = start(h, "shell_exec", std::move(args));
    EXPECT_TRUE(s.answer.ok) << s.answer.error;
    // An ASSERT cannot be used in a function that returns a value, so a failed start is recorded
    // above and gives an empty list. A caller that takes msgs.back() has to check for that first.
    if (!s.answer.ok) return {};
    if (id) *id = s.id();
    return wait_exit(h, s.channel);
  }

  HostHarness h;
};

// One script with the lines expected from it and its two byte counts. For "no final lf" the
// command writes "first\ndone", 10 bytes, but the file gets a line end after "done" as well, so 11
// are spilled. For "mixed ends" 8 bytes are written and the two carriage returns are dropped,
// which leaves 6.
struct LineCase {
  const char* name;
  const char* script;
  std::vector<std::string> lines;
  std::uint64_t bytes;      // what the lines hold, as spilled and counted
  std::uint64_t raw_bytes;  // what the command wrote
};

TEST_F(ShellTest, OutputLinesAreSpilledCountedAndSentInOrder) {
  // The byte \377 is not valid UTF-8 and becomes the three-byte replacement character, so 4 bytes
  // written turn into 6 spilled. Its expected text is two adjacent literals because a hex escape
  // takes every hex digit that follows, and "b" is one.
  const std::vector<LineCase> cases = {
      {"crlf", "printf 'abc\\r\\n'", {"abc"}, 4, 5},
      {"cr cr lf", "printf 'abc\\r\\r\\n'", {"abc"}, 4, 6},
      {"bare lf", "printf '\\n'", {""}, 1, 1},
      {"no final lf", "printf 'first\\ndone'", {"first", "done"}, 11, 10},
      {"invalid utf-8",
       "printf 'a\\377b\\n'",
       {"a\xEF\xBF\xBD"
        "b"},
       6,
       4},
      {"mixed ends", "printf 'x\\r\\ny\\n\\r\\n\\n'", {"x", "y", "", ""}, 6, 8},
      {"chinese", "printf '\\344\\275\\240\\345\\245\\275\\n'", {"你好"}, 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a file of its own: output is appended, so a shared file would still hold the
    // lines of the cases before.
    auto spill = h.root() / (std::string("spill-") + c.name);
    auto args = sh(c.script);
    args["outputFilePath"] = spill.string();
    auto msgs = run(args);
    EXPECT_EQ(fields(msgs, "stdout", "line"), c.lines);
    EXPECT_TRUE(of_type(msgs, "stderr").empty());
    // The file is expected to have a bare LF after each line, whatever ending the command used and
    // even when the last line had none.
    std::string expected;
    for (const auto& l : c.lines) expected += l + "\n";
    EXPECT_EQ(read_text(spill), expected);
    // Calling back() on an empty list is undefined, so a failed run has to stop here.
    ASSERT_FALSE(msgs.empty());
    // The pipes close with the process, so the exit event comes after the last line.
    const auto& ex = msgs.back();
    EXPECT_EQ(ex.value("type", ""), "exit");
    // Comparing the dumps checks the whole object at once, so a field that is added or dropped
    // fails here, where checks of single fields would let it pass.
    EXPECT_EQ(ex.dump(), ojson::parse(R"({"type":"exit","code":0,"timeout":false,"cancelled":false,"totalBytes":)" +
                                      std::to_string(c.bytes) + R"(,"totalLines":)" + std::to_string(c.lines.size()) +
                                      R"(,"outputBytes":)" + std::to_string(c.raw_bytes) + R"(,"outputLines":)" +
                                      std::to_string(c.lines.size()) + R"(,"outputCut":false})")
                             .dump());
  }
}

// Both streams write to one file, so the totals cover them together, while each line still goes to
// the page under the type of its own stream.
TEST_F(ShellTest, StandardErrorLinesShareTheSpillFile) {
  auto spill = h.root() / "both.out";
  auto args = sh("printf 'out\\n'; printf 'err1\\r\\nerr2' >&2");
  args["outputFilePath"] = spill.string();
  auto msgs = run(args);
  EXPECT_THAT(fields(msgs, "stdout", "line"), ElementsAre("out"));
  EXPECT_THAT(fields(msgs, "stderr", "line"), ElementsAre("err1", "err2"));
  auto text = read_text(spill);
  // Whole lines, in each stream's order, however the two streams interleave.
  EXPECT_TRUE(text == "out\nerr1\nerr2\n" || text == "err1\nout\nerr2\n" || text == "err1\nerr2\nout\n") << text;
  auto ex = exit_event(msgs);
  // "out", "err1" and "err2" with one line end each make 4 + 5 + 5 = 14 bytes.
  EXPECT_EQ(ex["totalBytes"], 14);
  EXPECT_EQ(ex["totalLines"], 3);
}

// Two writers run at once, one for each stream, to show that lines in the shared file are neither
// torn nor reordered within their stream.
TEST_F(ShellTest, BusyStreamsSpillWholeLinesInOrder) {
  constexpr int kLines = 20000;
  auto spill = h.root() / "busy.out";
  // The first seq runs in the background on standard output, the second in the foreground on
  // standard error. The final wait keeps the shell alive until both are done, so its exit cannot
  // come before the last lines are written.
  auto args =
      sh("seq -f 'o%06g' 1 " + std::to_string(kLines) + " & seq -f 'e%06g' 1 " + std::to_string(kLines) + " >&2; wait");
  args["outputFilePath"] = spill.string();
  auto page = std::make_shared<VolumePage>();
  auto s = start_for_page(h, page, "shell_exec", args);
  ASSERT_TRUE(s.answer.ok) << s.answer.error;
  const auto channel = s.channel;
  // 20,000 lines from each stream and one exit event make 40,001 messages.
  auto msgs = page->wait_count(channel, 2 * kLines + 1);
  ASSERT_EQ(msgs.size(), static_cast<std::size_t>(2 * kLines + 1));
  EXPECT_EQ(msgs.back().value("type", ""), "exit");
  auto text = read_text(spill);
  // The next number due from each stream. The streams may interleave in any way, but within one
  // stream a lost, repeated or swapped line breaks the count at once.
  int next_o = 1, next_e = 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    auto line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // A letter and six digits: a line torn by the other stream, or two joined together, would have
    // another length.
    ASSERT_EQ(line.size(), 7u) << line;
    int n = std::stoi(line.substr(1));
    if (line[0] == 'o')
      ASSERT_EQ(n, next_o++);
    else
      ASSERT_EQ(n, next_e++) << line;
  }
  // The loop alone would accept a file that stops early; ending at 20,001 shows that the last line
  // of each stream arrived.
  EXPECT_EQ(next_o, kLines + 1);
  EXPECT_EQ(next_e, kLines + 1);
  auto ex = msgs.back();
  EXPECT_EQ(ex["totalLines"], 2 * kLines);
  EXPECT_EQ(ex["totalBytes"], text.size());
}

TEST_F(ShellTest, TotalsAreZeroWithoutSpillFileAndCountOnlyThisCommandsLines) {
  // The totals count what was spilled, not what was written, so they stay 0 here although the
  // script prints two lines. For the null the key is left out of the record.
  for (ojson path : {ojson(nullptr), ojson("")}) {
    auto args = sh("printf 'a\\nb\\n'");
    if (!path.is_null()) args["outputFilePath"] = path;
    auto ex = exit_event(run(args));
    EXPECT_EQ(ex["totalBytes"], 0);
    EXPECT_EQ(ex["totalLines"], 0);
  }
  auto spill = h.root() / "existing.out";
  // The 12 bytes already in the file must survive and must not be counted: the file ends with 16
  // bytes, while the event reports the 4 of "new" and its line end.
  write_text(spill, "kept before\n");
  auto args = sh("printf 'new\\n'");
  args["outputFilePath"] = spill.string();
  auto ex = exit_event(run(args));
  EXPECT_EQ(read_text(spill), "kept before\nnew\n");
  EXPECT_EQ(ex["totalBytes"], 4);
  EXPECT_EQ(ex["totalLines"], 1);
}

TEST_F(ShellTest, ExitCodes) {
  struct Case {
    const char* script;
    ojson code;
  };
  // A shell that kills itself ends by a signal and so has no exit code, which is reported as null.
  // Both flags stay false for it, since neither the host's time limit nor a cancel ended it.
  const std::vector<Case> cases = {{"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"kill -9 $$", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto ex = exit_event(run(sh(c.script)));
    EXPECT_EQ(ex["code"], c.code);
    EXPECT_EQ(ex["timeout"], false);
    EXPECT_EQ(ex["cancelled"], false);
  }
}

TEST_F(ShellTest, TimeoutEndsTheProcess) {
  // The sleep is longer than the 20 seconds wait_exit() allows, so a limit that did nothing fails
  // the test and cannot pass by the command ending on its own.
  auto args = sh("sleep 30");
  // Zero is a real limit that has run out at once; it does not mean "no limit".
  args["timeoutMs"] = 0;
  auto ex = exit_event(run(args));
  EXPECT_EQ(ex["code"], nullptr);
  EXPECT_EQ(ex["timeout"], true);
  EXPECT_EQ(ex["cancelled"], false);

  // A limit far beyond what the clock holds means no limit.
  args = sh("exit 3");
  args["timeoutMs"] = std::numeric_limits<std::uint64_t>::max();
  ex = exit_event(run(args));
  EXPECT_EQ(ex["code"], 3);
  EXPECT_EQ(ex["timeout"], false);

  args = sh("exit 4");
  // An explicit null is accepted for the optional limit.
  args["timeoutMs"] = nullptr;
  EXPECT_EQ(exit_event(run(args))["code"], 4);
}

// The cancel is sent as soon as the id is known, when the child may hardly have begun. Five rounds
// give that race several chances to show.
TEST_F(ShellTest, CancelRightAfterTheAnswerCancels) {
  for (int i = 0; i < 5; ++i) {
    auto s = start(h, "shell_exec", sh("sleep 30"));
    ASSERT_TRUE(s.answer.ok) << s.answer.error;
    auto a = h.call("shell_cancel", id_args(s.id()));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, nullptr);
    // A second cancel stores nothing more.
    EXPECT_TRUE(h.call("shell_cancel", id_args(s.id())).ok);
    auto msgs = wait_exit(h, s.channel);
    // Two cancels and one kill must still give a single exit event.
    EXPECT_EQ(of_type(msgs, "exit").size(), 1u);
    auto ex = exit_event(msgs);
    EXPECT_EQ(ex["code"], nullptr);
    EXPECT_EQ(ex["cancelled"], true);
    EXPECT_EQ(ex["timeout"], false);
    // After the exit: no effect, still null; clean-up twice is null as well.
    EXPECT_EQ(h.call("shell_cancel", id_args(s.id())).value, nullptr);
    EXPECT_EQ(h.call("shell_cleanup", id_args(s.id())).value, nullptr);
    EXPECT_EQ(h.call("shell_cleanup", id_args(s.id())).value, nullptr);
  }
  // An id that was never given out is answered with null like a finished one, so a caller need not
  // know whether the command is still there.
  EXPECT_EQ(h.call("shell_cancel", id_args(987654)).value, nullptr);
  EXPECT_EQ(h.call("shell_cleanup", id_args(987654)).value, nullptr);
}

// Clean-up makes the host forget the id without touching the process. The cancel that follows
// finds nothing to act on, so the command prints its line and ends with its own code 4.
TEST_F(ShellTest, CleanupBeforeTheExitLeavesTheCommandRunning) {
  // The short sleep keeps the command alive while the next two calls are made.
  auto s = start(h, "shell_exec", sh("sleep 0.3; echo end; exit 4"));
  ASSERT_TRUE(s.answer.ok);
  EXPECT_EQ(h.call("shell_cleanup", id_args(s.id())).value, nullptr);
  EXPECT_EQ(h.call("shell_cancel", id_args(s.id())).value, nullptr);
  auto msgs = wait_exit(h, s.channel);
  EXPECT_THAT(fields(msgs, "stdout", "line"), ElementsAre("end"));
  auto ex = exit_event(msgs);
  EXPECT_EQ(ex["code"], 4);
  EXPECT_EQ(ex["cancelled"], false);
}

TEST_F(ShellTest, IdArgumentErrors) {
  for (const char* cmd : {"shell_cancel", "shell_cleanup"}) {
    // None of the three can be read as an unsigned whole number. Just the common start of the
    // message is compared, as the rest depends on the kind of value.
    for (ojson bad : {ojson(-1), ojson(1.5), ojson("1")}) {
      ojson args = ojson::object();
      args["id"] = bad;
      auto a = h.call(cmd, args);
      EXPECT_FALSE(a.ok);
      EXPECT_THAT(a.error, HasSubstr(std::string("invalid args `id` for command `") + cmd + "`"));
    }
    auto a = h.call(cmd, ojson::object());
    EXPECT_EQ(a.error,
              std::string("invalid args `id` for command `") + cmd + "`: command " + cmd + " missing required key id");
  }
}

TEST_F(ShellTest, StartFailuresTakeNoId) {
  // The ids of two good runs bracket the three failures between them: if a failed start used up an
  // id, the second would be more than one above the first.
  std::uint64_t first = 0, second = 0;
  run(sh("true"), &first);

  auto bad_cwd = sh("true");
  // A missing working folder gives the same error as a missing program, and the message names the
  // program, not the folder.
  bad_cwd["cwd"] = (h.root() / "missing").string();
  auto s = start(h, "shell_exec", bad_cwd);
  EXPECT_FALSE(s.answer.ok);
  EXPECT_EQ(s.answer.error, "spawn 失败(/bin/sh): No such file or directory (os error 2)");

  ojson no_program = sh("true");
  no_program["program"] = "kelvro-no-such-program";
  s = start(h, "shell_exec", no_program);
  EXPECT_EQ(s.answer.error, "spawn 失败(kelvro-no-such-program): No such file or directory (os error 2)");

  // The spill file cannot be opened: the child, already running, is killed.
  const std::string token = "31." + std::to_string(::getpid()) + "7";
  // The exec makes the sleep take the shell's place, so the child of the call is the sleep itself.
  // Its duration doubles as a mark to search for: with process id 1234 it is 31.12347 seconds,
  // which another process is unlikely to have on its command line.
  auto bad_spill = sh("exec sleep " + token);
  // A missing spill file is created, but a missing folder is not, so opening this path fails.
  auto spill = h.root() / "no-such-folder" / "out.txt";
  bad_spill["outputFilePath"] = spill.string();
  s = start(h, "shell_exec", bad_spill);
  EXPECT_EQ(s.answer.error, "打开落盘文件失败(" + spill.string() + "): No such file or directory (os error 2)");
  bool running = false;
  // The error answer gives no process id, so the child has to be looked for by its command line
  // among all processes.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto cmdline = read_proc_file(e.path() / "cmdline");
    if (cmdline.find(token) != std::string::npos && !process_gone(std::atol(e.path().filename().c_str())))
      running = true;
  }
  EXPECT_FALSE(running) << "the child of the failed call still runs";

  run(sh("true"), &second);
  EXPECT_EQ(second, first + 1);
}

TEST_F(ShellTest, RecordArgumentErrors) {
  struct Case {
    const char* name;
    ojson args;
    std::string error;
  };
  // Changes one field of a record that is otherwise valid, so the error can come from that field
  // alone.
  auto with = [&](const char* key, ojson v) {
    auto a = sh("true");
    a[key] = std::move(v);
    return a;
  };
  const std::string prefix = "invalid args `args` for command `shell_exec`: ";
  // Where several fields are missing, the first in the order program, args, cwd is named: the
  // "args missing" case lacks cwd too. The array form needs all six places, so five are refused
  // even though the missing one could be null.
  const std::vector<Case> cases = {
      {"all missing", ojson::object(), prefix + "missing field `program`"},
      {"program missing", ojson{{"args", ojson::array()}, {"cwd", "/"}}, prefix + "missing field `program`"},
      {"args missing", ojson{{"program", "/bin/sh"}}, prefix + "missing field `args`"},
      {"cwd missing", ojson{{"program", "/bin/sh"}, {"args", ojson::array()}}, prefix + "missing field `cwd`"},
      {"fractional timeout", with("timeoutMs", 1500.5), prefix + "invalid type: floating point `1500.5`, expected u64"},
      {"negative timeout", with("timeoutMs", -1), prefix + "invalid value: integer `-1`, expected u64"},
      {"program a number", with("program", 5), prefix + "invalid type: integer `5`, expected a string"},
      {"env value a number", with("env", ojson{{"A", 1}}), prefix + "invalid type: integer `1`, expected a string"},
      {"short array", ojson::array({"/bin/sh", ojson::array(), "/", nullptr, nullptr}),
       prefix + "invalid length 5, expected struct ShellExecArgs with 6 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start(h, "shell_exec", c.args);
    EXPECT_FALSE(s.answer.ok);
    EXPECT_EQ(s.answer.error, c.error);
  }
  // start() adds onEvent itself, so this call is built by hand to leave it out.
  ojson no_channel = ojson::object();
  no_channel["args"] = sh("true");
  EXPECT_EQ(h.call("shell_exec", no_channel).error,
            "invalid args `onEvent` for command `shell_exec`: command shell_exec missing required key onEvent");
}

// The record may also come as an array, its values told apart by position, with null for each
// optional one. In the object form a key the record does not declare is ignored.
TEST_F(ShellTest, ArrayFormAndUndeclaredKeys) {
  auto msgs =
      run(ojson::array({"/bin/sh", ojson::array({"-c", "echo array"}), h.root().string(), nullptr, nullptr, nullptr}));
  EXPECT_THAT(fields(msgs, "stdout", "line"), ElementsAre("array"));
  auto args = sh("pwd");
  args["shell"] = "ignored";
  args["cwd"] = "/";
  msgs = run(args);
  EXPECT_THAT(fields(msgs, "stdout", "line"), ElementsAre("/"));
}

TEST_F(ShellTest, EnvironmentIsLayered) {
  // The child inherits the test's own environment, so the expected value is read here; HOME may be
  // unset, which getenv reports as a null pointer.
  const char* home = std::getenv("HOME");
  auto script = "printf '%s|%s|%s|%s\\n' \"$PYTHONUNBUFFERED\" \"$PYTHONIOENCODING\" \"$HOME\" \"$EXTRA\"";
  auto msgs = run(sh(script));
  // Two Python settings are added without being asked for. EXTRA is not set in this run, so
  // nothing follows the last bar.
  EXPECT_THAT(fields(msgs, "stdout", "line"), ElementsAre(std::string("1|utf-8|") + (home ? home : "") + "|"));
  auto args = sh(script);
  // Given variables win over both the added and the inherited ones; PYTHONUNBUFFERED is not among
  // them and keeps its 1.
  args["env"] = ojson{{"PYTHONIOENCODING", "latin-1"}, {"HOME", "/elsewhere"}, {"EXTRA", "x y"}};
  msgs = run(args);
  EXPECT_THAT(fields(msgs, "stdout", "line"), ElementsAre("1|latin-1|/elsewhere|x y"));
}

TEST_F(ShellTest, IdsAreConsecutiveAndSeparateFromOtherKinds) {
  std::uint64_t a = 0, b = 0;
  run(sh("true"), &a);
  run(sh("true"), &b);
  // The exact numbers hold because this harness has started nothing else. The two servers below
  // get id 1 as well, so each kind of child counts for itself.
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  ojson mcp = {{"command", "/bin/sh"}, {"args", ojson::array({"-c", "exit 0"})}};
  auto m = start(h, "mcp_spawn", mcp);
  ASSERT_TRUE(m.answer.ok) << m.answer.error;
  EXPECT_EQ(m.id(), 1u);
  ojson lsp = {{"program", "/bin/sh"}, {"args", ojson::array({"-c", "exit 0"})}, {"cwd", "/"}};
  auto l = start(h, "lsp_start", lsp);
  ASSERT_TRUE(l.answer.ok) << l.answer.error;
  EXPECT_EQ(l.id(), 1u);
  // Both servers have ended before they are closed and stopped.
  wait_exit(h, m.channel);
  wait_exit(h, l.channel);
  h.call("mcp_close", id_args(1));
  h.call("lsp_stop", id_args(1));
}

// The background sleep inherits the write ends of both pipes, so they do not reach their end when
// the shell exits. It would hold them for 60 seconds, beyond the 20 that wait_exit() allows, so an
// exit that waited for the pipes to close would fail here.
TEST_F(ShellTest, ExitIsNotHeldBackByABackgroundProcessHoldingThePipes) {
  h.app().manage(std::make_shared<ShellCancelTable>(SHELL_BACKLOG_LIMIT_BYTES, std::chrono::milliseconds(100)));
  // The script prints the sleep's process id as its one line, so that the test can end it
  // afterwards.
  auto msgs = run(sh("sleep 60 & echo $!"));
  auto lines = fields(msgs, "stdout", "line");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(exit_event(msgs)["code"], 0);
  ::kill(std::stoi(lines[0]), SIGKILL);
}

TEST_F(ShellTest, ExitWaitsForReadersHeldBackByThePage) {
  // The process ends at once while its last lines still wait for the page; the exit event and
  // its totals come after them all the same.
  h.app().manage(std::make_shared<ShellCancelTable>(SHELL_BACKLOG_LIMIT_BYTES, std::chrono::milliseconds(50)));
  auto page = std::make_shared<VolumePage>();
  // One byte over the limit is enough to hold the readers back.
  page->set_backlog(SHELL_BACKLOG_LIMIT_BYTES + 1);
  auto spill = h.root() / "held.out";
  // These lines take 292 bytes (9 of 2, 90 of 3, one of 4), which fit in a pipe's buffer, so seq
  // can write them all and exit while the reader is still held.
  auto args = sh("seq 1 100");
  args["outputFilePath"] = spill.string();
  auto s = start_for_page(h, page, "shell_exec", args);
  ASSERT_TRUE(s.answer.ok) << s.answer.error;
  const auto channel = s.channel;
  page->wait_count(channel, 1);
  // The only reader with lines looks at the backlog after its first line, and looks again
  // only when the first look held it back.
  ASSERT_TRUE(page->wait_looks(2));
  EXPECT_EQ(page->count(channel), 1u) << ojson(page->wait_count(channel, 1)).dump();
  page->set_backlog(0);
  // 100 lines and the exit event, which has to be the last of them.
  auto msgs = page->wait_count(channel, 101);
  ASSERT_EQ(msgs.size(), 101u);
  EXPECT_EQ(msgs.back().value("type", ""), "exit");
  EXPECT_EQ(msgs.back()["totalLines"], 100);
  EXPECT_EQ(msgs.back()["totalBytes"], read_text(spill).size());
}

TEST_F(ShellTest, SlowPageHoldsTheReadersBackAndLosesNothing) {
  // About 289 KB of output, far more than the 64 KiB a Linux pipe holds by default, so here the
  // command itself can be stopped in its writes, unlike in the test above.
  constexpr int kLines = 50000;
  auto page = std::make_shared<VolumePage>();
  page->set_backlog(SHELL_BACKLOG_LIMIT_BYTES + 1);
  auto spill = h.root() / "slow.out";
  auto args = sh("i=0; seq 1 " + std::to_string(kLines));
  args["outputFilePath"] = spill.string();
  auto s = start_for_page(h, page, "shell_exec", args);
  ASSERT_TRUE(s.answer.ok) << s.answer.error;
  const auto channel = s.channel;
  // While the page is behind, the reader sends one line and waits: it looks at the backlog
  // again and again (a second look means the first held it back), and sends nothing more.
  page->wait_count(channel, 1);
  ASSERT_TRUE(page->wait_looks(2));
  EXPECT_EQ(page->count(channel), 1u);
  page->set_backlog(0);
  auto msgs = page->wait_count(channel, kLines + 1);
  auto lines = fields(msgs, "stdout", "line");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  // Each line is checked against its number, so one lost or doubled while the page was behind
  // would show.
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], std::to_string(i + 1));
  auto ex = exit_event(msgs);
  EXPECT_EQ(ex["totalLines"], kLines);
  EXPECT_EQ(read_text(spill).size(), ex["totalBytes"].get<std::size_t>());

  // A page that is gone holds nothing back: the command runs to its end.
  auto gone = std::make_shared<VolumePage>();
  // The backlog stays over the limit for the whole run, so nothing but the page being gone can let
  // the reader go on.
  gone->set_backlog(SHELL_BACKLOG_LIMIT_BYTES + 1);
  // This makes the page refuse frames; it does not end the command as closing the harness's page
  // does in the last test.
  gone->set_alive(false);
  auto spill2 = h.root() / "gone.out";
  args["outputFilePath"] = spill2.string();
  ASSERT_TRUE(start_for_page(h, gone, "shell_exec", args).answer.ok);
  auto expected = read_text(spill);
  // A page that is gone keeps no messages, so there is no exit event to wait for and the growing
  // spill file shows the progress.
  EXPECT_TRUE(eventually([&] { return read_text(spill2).size() == expected.size(); }));
  EXPECT_EQ(read_text(spill2), expected);
}

// A page that goes away (its connection closed, or the document reloaded) takes the shell
// commands, MCP servers and language servers it started with it.
TEST(ChildrenOfAGonePage, AreEndedWithThePage) {
  // Each command here would run for 1,000 seconds or without end, so an exit event within the wait
  // can only come from the page going away.
  HostHarness h;
  auto cwd = h.root().string();
  auto shell = start(h, "shell_exec", ojson{{"program", "sleep"}, {"args", {"1000"}}, {"cwd", cwd}});
  // This one never sleeps and writes nothing to its pipes, so it cannot be ended through a blocked
  // or failing write.
  auto busy = start(h, "shell_exec", ojson{{"program", "sh"}, {"args", {"-c", "yes > /dev/null"}}, {"cwd", cwd}});
  auto mcp = start(h, "mcp_spawn", ojson{{"command", "sleep"}, {"args", {"1000"}}});
  auto lsp = start(h, "lsp_start", ojson{{"program", "sleep"}, {"args", {"1000"}}, {"cwd", cwd}});
  for (const auto* s : {&shell, &busy, &mcp, &lsp}) ASSERT_TRUE(s->answer.ok) << s->answer.error;

  // The events are still read from this page after it has closed.
  h.page()->close();
  for (auto ch : {shell.channel, busy.channel}) {
    auto ex = exit_event(wait_exit(h, ch));
    EXPECT_EQ(ex["cancelled"], true) << "ended as shell_cancel ends it";
    EXPECT_TRUE(ex["code"].is_null());
  }
  // For the servers just the missing exit code is checked, which shows that a signal ended them.
  for (auto ch : {mcp.channel, lsp.channel}) {
    auto msgs = wait_exit(h, ch);
    EXPECT_TRUE(exit_event(msgs)["code"].is_null()) << "killed";
  }
  // A child started for a page that is already gone is ended at once.
  auto late = start(h, "shell_exec", ojson{{"program", "sleep"}, {"args", {"1000"}}, {"cwd", cwd}});
  // The start itself still succeeds and gives an id; the end is reported through the exit event,
  // as for a cancelled command.
  ASSERT_TRUE(late.answer.ok);
  EXPECT_EQ(exit_event(wait_exit(h, late.channel))["cancelled"], true);
}

}  // namespace
}  // namespace kelvro::test
