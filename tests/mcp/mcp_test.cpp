// mcp_spawn, mcp_write, mcp_get_stderr and mcp_close driven through the dispatcher, with a
// small MCP server written in Python.
#include "child_test_support.hpp"

#include "kelvro/fw/log.hpp"
#include "mcp/mcp.hpp"

#include <gmock/gmock.h>

#include <cstdlib>

namespace kelvro::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs its arguments as steps: out:HEX / err:HEX write bytes, pid prints its process id,
// serve answers each input line with "got:<hex of the line>" (and obeys "env NAME",
// "err TEXT", "exit N"), hold runs on whatever its input does, exit:N ends.
constexpr const char* kServer = R"PY(
import os, sys, time
out, err = sys.stdout.buffer, sys.stderr.buffer

def serve():
    while True:
        raw = sys.stdin.buffer.readline()
        if not raw:
            return
        out.write(b"got:" + raw.hex().encode() + b"\n")
        cmd, _, rest = raw.rstrip(b"\n").partition(b" ")
        if cmd == b"env":
            out.write(os.environ.get(rest.decode(), "<unset>").encode() + b"\n")
        elif cmd == b"err":
            err.write(rest + b"\n")
            err.flush()
        elif cmd == b"exit":
            out.flush()
            sys.exit(int(rest))
        out.flush()

for step in sys.argv[1:]:
    kind, _, val = step.partition(":")
    if kind == "out":
        out.write(bytes.fromhex(val)); out.flush()
    elif kind == "err":
        err.write(bytes.fromhex(val)); err.flush()
    elif kind == "pid":
        out.write(b"%d\n" % os.getpid()); out.flush()
    elif kind == "serve":
        serve()
    elif kind == "hold":
        while True:
            time.sleep(3600)
    elif kind == "exit":
        sys.exit(int(val))
)PY";

// Joins this Python server to the shared fixture, which supplies the harness h and the helpers for
// starting a server and collecting its events.
class McpTest : public ScriptedServerTest {
 protected:
  McpTest() : ScriptedServerTest(kServer) {}

  // The two required arguments of mcp_spawn. The env and path_prefix keys are left out, so a test
  // adds them when it needs them.
  ojson server(const std::vector<std::string>& steps) const {
    ojson a = ojson::object();
    a["command"] = "python3";
    a["args"] = script_args(steps);
    return a;
  }
  Started spawn(ojson args) { return start_server("mcp_spawn", std::move(args)); }
  // Returns the whole answer, so that a test can look at the error as well as the value.
  fw::Answer write(std::uint64_t id, const std::string& line) { return call_with_text("mcp_write", id, "line", line); }
};

TEST_F(McpTest, StandardOutputLinesBecomeMessages) {
  // The bytes hold every kind of line end. One CR before the LF is dropped, so "a\r\n" gives "a"
  // and "b\r\r\n" keeps its first CR; a lone LF gives an empty line; "last" has no LF and is still
  // delivered when the stream ends.
  auto s = spawn(server({"out:" + hex("a\r\n\n{\"x\":1}\nb\r\r\nlast"), "exit:0"}));
  // The exit alone would not be enough to wait for here, so the count of five lines is part of the
  // condition.
  auto msgs =
      wait_for(s.channel, [](const auto& v) { return has_type(v, "exit") && of_type(v, "message").size() >= 5; });
  EXPECT_THAT(fields(msgs, "message", "line"), ElementsAre("a", "", "{\"x\":1}", "b\r", "last"));
  EXPECT_EQ(exit_event(msgs).dump(), R"({"type":"exit","code":0})");
  EXPECT_EQ(h.call("mcp_close", id_args(s.id())).value, nullptr);
}

TEST_F(McpTest, InvalidUtf8EndsOnlyTheStandardOutputReader) {
  // The exit event waits for both readers to end (here with no time limit to cut the wait
  // short), so every line they sent came before it.
  h.app().manage(std::make_shared<McpServerTable>(MCP_STDERR_CAP_BYTES, MCP_BACKLOG_LIMIT_BYTES, MCP_LINE_CAP_BYTES,
                                                  std::chrono::milliseconds(600000)));
  // The second output line is the single byte FF, which is not UTF-8. Reading of standard output
  // stops there, so "after" is not reported, while both lines of standard error are.
  auto s = spawn(server({"out:" + hex("ok\n\xff\nafter\n"), "err:" + hex("e1\ne2\n"), "exit:3"}));
  // Waiting for the exit event is enough in this test, because with the long limit set above it
  // comes after everything the readers sent.
  auto msgs = wait_for(s.channel, [](const auto& v) { return has_type(v, "exit"); });
  EXPECT_THAT(fields(msgs, "message", "line"), ElementsAre("ok"));
  EXPECT_THAT(fields(msgs, "stderr", "line"), ElementsAre("e1", "e2"));
  EXPECT_EQ(exit_event(msgs)["code"], 3);
  h.call("mcp_close", id_args(s.id()));
}

TEST_F(McpTest, StandardErrorIsKeptUpToTheCap) {
  // A buffer one byte below the cap takes the next line whole, and nothing after it.
  h.app().manage(std::make_shared<McpServerTable>(10));
  // The cap is 10. "12345678" and its LF fill 9 bytes, which is still below it, so "abc" is added
  // whole and brings the text to 13; "zzz" then finds the buffer over the cap and is left out.
  auto s = spawn(server({"err:" + hex("12345678\nabc\r\nzzz\n"), "exit:0"}));
  auto msgs =
      wait_for(s.channel, [](const auto& v) { return has_type(v, "exit") && of_type(v, "stderr").size() >= 3; });
  // The cap limits the kept text, not the events: all three lines reach the page.
  EXPECT_THAT(fields(msgs, "stderr", "line"), ElementsAre("12345678", "abc", "zzz"));
  // The server has exited but is not closed: its text is still there.
  auto a = h.call("mcp_get_stderr", id_args(s.id()));
  ASSERT_TRUE(a.ok) << a.error;
  // The kept text has one LF per line; the CR that ended "abc" is gone, as it is in the event.
  EXPECT_EQ(a.value, "12345678\nabc\n");
  h.call("mcp_close", id_args(s.id()));
}

TEST_F(McpTest, WriteEndsEachLineWithOneLineFeed) {
  auto s = spawn(server({"serve"}));
  // Five writes that arrive as six lines. An LF is added only where the text does not already end
  // with one, so "abc" and "abc\n" arrive the same. The CR of "x\r\n" is kept, and the LF inside
  // "two\nlines" is not escaped, so the server reads two lines.
  for (const char* line : {"", "abc", "abc\n", "x\r\n", "two\nlines"}) EXPECT_EQ(write(s.id(), line).value, nullptr);
  auto msgs = wait_for(s.channel, [](const auto& v) { return of_type(v, "message").size() >= 6; });
  // The server answers with the hex of each raw line including its end, which makes a doubled or
  // missing 0a visible.
  EXPECT_THAT(fields(msgs, "message", "line"),
              ElementsAre("got:0a", "got:6162630a", "got:6162630a", "got:780d0a", "got:74776f0a", "got:6c696e65730a"));
  EXPECT_EQ(h.call("mcp_close", id_args(s.id())).value, nullptr);
  wait_exit(h, s.channel);
}

TEST_F(McpTest, UnknownIds) {
  auto s = spawn(server({"serve"}));
  const auto id = s.id();
  EXPECT_EQ(h.call("mcp_close", id_args(id)).value, nullptr);
  // Closing again must answer null like the first time, so a caller does not have to know whether
  // the server is still in the table.
  EXPECT_EQ(h.call("mcp_close", id_args(id)).value, nullptr);
  const std::string missing = "McpServer id=" + std::to_string(id) + " 不存在";
  // Writing and reading the kept text do report an unknown id, and the message is the same for a
  // closed server as for an id that was never used.
  EXPECT_EQ(write(id, "x").error, missing);
  EXPECT_EQ(h.call("mcp_get_stderr", id_args(id)).error, missing);
  EXPECT_EQ(h.call("mcp_get_stderr", id_args(4242)).error, "McpServer id=4242 不存在");
  EXPECT_EQ(h.call("mcp_close", id_args(4242)).value, nullptr);
  wait_exit(h, s.channel);
  // Ids that are not unsigned integers are refused before anything runs.
  for (const char* cmd : {"mcp_write", "mcp_get_stderr", "mcp_close"}) {
    // One object serves all three commands. The line key is needed by mcp_write alone, and the
    // error expected below concerns the id in each case.
    ojson a = ojson::object();
    a["id"] = -1;
    a["line"] = "x";
    EXPECT_THAT(h.call(cmd, a).error, StartsWith(std::string("invalid args `id` for command `") + cmd + "`"));
  }
}

// A write to a server that has gone counts as success for the caller, unlike lsp_send, which
// answers the same broken pipe with an error. The log line is the one sign of it, so the test
// captures the log.
TEST_F(McpTest, WriteToAnExitedServerIsLoggedAndAnsweredNull) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink may be called from another thread, hence the mutex. It refers to local variables, so
  // the previous sink has to be back in place before this function returns.
  auto old = fw::set_log_sink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  auto s = spawn(server({"exit:0"}));
  // The write must come after the exit, or the pipe could still have a reader and take the text
  // without an error.
  wait_exit(h, s.channel);
  auto a = write(s.id(), "{}");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, nullptr);
  // Restored before the first assertion that can leave the test early; otherwise the log would
  // keep a sink whose variables no longer exist.
  fw::set_log_sink(old);
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[mcp] write_all 失败(进程已退出?): Broken pipe (os error 32)");
  h.call("mcp_close", id_args(s.id()));
}

TEST_F(McpTest, CloseKillsAServerThatIgnoresTheEndOfItsInput) {
  // The process id is printed first, so that the test can follow the process itself; after that
  // the server never reads its input and cannot notice that it was closed.
  auto s = spawn(server({"pid", "hold"}));
  auto msgs = wait_for(s.channel, [](const auto& v) { return !of_type(v, "message").empty(); });
  const long pid = std::stol(fields(msgs, "message", "line")[0]);
  // The process must be alive at this point, or its absence after the close would prove nothing.
  EXPECT_FALSE(process_gone(pid));
  EXPECT_EQ(h.call("mcp_close", id_args(s.id())).value, nullptr);
  msgs = wait_exit(h, s.channel);
  // Killed by a signal: no exit code.
  EXPECT_EQ(exit_event(msgs).dump(), R"({"type":"exit","code":null})");
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(McpTest, PathPrefixAndEnvironment) {
  auto bin = h.root() / "bin";
  std::filesystem::create_directories(bin);
  // The tool prints the PATH it was given and then one variable, so each run yields exactly two
  // lines. An unset variable still prints an empty line.
  write_text(bin / "kelvro-mcp-tool", "#!/bin/sh\necho \"$PATH\"\necho \"$KELVRO_MCP_T\"\n", true);
  // The variable may be unset, and a std::string must not be built from a null pointer.
  const std::string host_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  struct Case {
    const char* name;
    ojson env;
    std::string expected_path;
    std::string expected_var;
  };
  // The prefix goes in front of whichever PATH applies. A PATH in env takes the place of the
  // host's, so the second row ends in /opt/x:/usr/bin:/bin and nothing of the host's value is
  // left.
  const std::vector<Case> cases = {
      {"host PATH", nullptr, bin.string() + ":" + host_path, ""},
      {"env PATH", ojson{{"PATH", "/opt/x:/usr/bin:/bin"}, {"KELVRO_MCP_T", "v"}},
       bin.string() + ":/opt/x:/usr/bin:/bin", "v"},
      // No separator after the prefix: an empty entry would search the current folder.
      {"empty PATH", ojson{{"PATH", ""}}, bin.string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ojson a = ojson::object();
    a["command"] = "kelvro-mcp-tool";
    a["args"] = ojson::array();
    a["env"] = c.env;
    // The tool exists in this folder alone, under a bare name, so a spawn that succeeds shows that
    // the prefix is used to find the program and not just handed on to it.
    a["path_prefix"] = bin.string();
    auto s = spawn(a);
    auto msgs =
        wait_for(s.channel, [](const auto& v) { return has_type(v, "exit") && of_type(v, "message").size() >= 2; });
    EXPECT_THAT(fields(msgs, "message", "line"), ElementsAre(c.expected_path, c.expected_var));
    h.call("mcp_close", id_args(s.id()));
  }

  // Without the prefix (absent, null or empty) the tool is not found and PATH is untouched.
  for (ojson prefix : {ojson(nullptr), ojson("")}) {
    ojson a = ojson::object();
    a["command"] = "kelvro-mcp-tool";
    a["args"] = ojson::array();
    a["path_prefix"] = prefix;
    // Uses start and reads its answer directly, since this spawn has to fail.
    EXPECT_EQ(start(h, "mcp_spawn", a).answer.error, "spawn 失败:No such file or directory (os error 2)");
  }
  ojson a = ojson::object();
  a["command"] = "/bin/sh";
  // The shell is given by its full path, so it starts without a search and prints PATH as it
  // received it. With no prefix and no env, that must equal the host's value.
  a["args"] = ojson::array({"-c", "echo \"$PATH\""});
  auto s = spawn(a);
  auto msgs = wait_for(s.channel, [](const auto& v) { return !of_type(v, "message").empty(); });
  EXPECT_THAT(fields(msgs, "message", "line"), ElementsAre(host_path));
  h.call("mcp_close", id_args(s.id()));
}

TEST_F(McpTest, EnvEntriesOverrideTheHosts) {
  auto a = server({"serve"});
  a["env"] = ojson{{"HOME", "/elsewhere"}};
  auto s = spawn(a);
  // The server answers this with two lines, the echo and the value of the variable, and the next
  // write with one echo, which makes the three messages awaited below. The value is therefore the
  // message at index 1.
  write(s.id(), "env HOME");
  write(s.id(), "err to stderr");
  auto msgs =
      wait_for(s.channel, [](const auto& v) { return of_type(v, "message").size() >= 3 && has_type(v, "stderr"); });
  EXPECT_EQ(fields(msgs, "message", "line")[1], "/elsewhere");
  EXPECT_THAT(fields(msgs, "stderr", "line"), ElementsAre("to stderr"));
  // The same text is available twice: as an event without its line end, and in the kept text with
  // it.
  EXPECT_EQ(h.call("mcp_get_stderr", id_args(s.id())).value, "to stderr\n");
  // The server can still be written to after the checks above, and the code it is told to leave
  // with must reach the exit event unchanged.
  write(s.id(), "exit 7");
  msgs = wait_exit(h, s.channel);
  EXPECT_EQ(exit_event(msgs)["code"], 7);
  h.call("mcp_close", id_args(s.id()));
}

TEST_F(McpTest, RecordForms) {
  const std::string prefix = "invalid args `args` for command `mcp_spawn`: ";
  struct Case {
    const char* name;
    ojson args;
    std::string error;  // empty: the spawn succeeds
  };
  // Where two fields are missing, command is reported, not args. The array form needs all four
  // positions, even if the last two are null: three entries are refused and four start a server.
  // An undeclared key such as cwd is ignored, so its folder need not exist.
  const std::vector<Case> cases = {
      {"args missing", ojson{{"command", "/bin/true"}}, prefix + "missing field `args`"},
      {"both missing", ojson{{"env", nullptr}}, prefix + "missing field `command`"},
      {"args null", ojson{{"command", "/bin/true"}, {"args", nullptr}},
       prefix + "invalid type: null, expected a sequence"},
      {"env value not a string", ojson{{"command", "/bin/true"}, {"args", ojson::array()}, {"env", ojson{{"A", true}}}},
       prefix + "invalid type: boolean `true`, expected a string"},
      {"short array", ojson::array({"/bin/true", ojson::array(), nullptr}),
       prefix + "invalid length 3, expected struct McpSpawnArgs with 4 elements"},
      {"array of four", ojson::array({"/bin/true", ojson::array(), nullptr, nullptr}), ""},
      {"env null and an undeclared key",
       ojson{{"command", "/bin/true"}, {"args", ojson::array()}, {"env", nullptr}, {"cwd", "/nope"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start(h, "mcp_spawn", c.args);
    // Rows that succeed leave a real server behind, which has to end and be closed before the next
    // row.
    if (c.error.empty()) {
      ASSERT_TRUE(s.answer.ok) << s.answer.error;
      wait_exit(h, s.channel);
      h.call("mcp_close", id_args(s.id()));
    } else {
      EXPECT_EQ(s.answer.error, c.error);
    }
  }
  // The args are valid here, so the missing channel is the one thing that can be refused.
  ojson no_channel = ojson::object();
  no_channel["args"] = server({});
  EXPECT_EQ(h.call("mcp_spawn", no_channel).error,
            "invalid args `onEvent` for command `mcp_spawn`: command mcp_spawn missing required key onEvent");
}

// A page that does not keep up must stop the reader from sending more, and nothing may be lost
// once it catches up.
TEST_F(McpTest, SlowPageHoldsTheReadersBack) {
  std::string text;
  // 3000 numbered lines, so that the last one can be recognised at the end.
  for (int i = 0; i < 3000; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
  // One stream at a time, so that the looks at the backlog are that stream's reader's.
  for (const char* stream : {"out", "err"}) {
    SCOPED_TRACE(stream);
    const char* type = std::string(stream) == "out" ? "message" : "stderr";
    auto page = std::make_shared<VolumePage>();
    // One byte over the limit, set before the server starts, so the reader finds the page behind
    // at its very first look.
    page->set_backlog(MCP_BACKLOG_LIMIT_BYTES + 1);
    auto s = start_for_page(h, page, "mcp_spawn", server({std::string(stream) + ":" + hex(text), "exit:0"}));
    ASSERT_TRUE(s.answer.ok) << s.answer.error;
    // One line and the exit; the reader looks at the backlog after its line, and looks again
    // only when the first look held it back.
    page->wait_count(s.channel, 2);
    // The second look proves that the reader is waiting, not merely slow. The count after it must
    // still be two. One of these is the exit, which therefore arrives while the reader is being
    // held back.
    ASSERT_TRUE(page->wait_looks(2));
    EXPECT_EQ(page->count(s.channel), 2u);
    // With an empty backlog the held reader goes on and delivers the rest, although the server has
    // already exited.
    page->set_backlog(0);
    // 3000 lines and the exit event sent earlier.
    auto msgs = page->wait_count(s.channel, 3001);
    EXPECT_EQ(of_type(msgs, type).size(), 3000u);
    EXPECT_EQ(of_type(msgs, type).back()["line"], "{\"n\":2999}");
    h.call("mcp_close", id_args(s.id()));
  }
}

TEST_F(McpTest, FailedSpawnTakesNoId) {
  auto first = spawn(server({"exit:0"}));
  // The failing spawn stands between two good ones, so a lost id would show as a gap: the second
  // server would get 3 instead of 2.
  ojson bad = ojson::object();
  bad["command"] = "kelvro-no-such-server";
  bad["args"] = ojson::array();
  EXPECT_EQ(start(h, "mcp_spawn", bad).answer.error, "spawn 失败:No such file or directory (os error 2)");
  auto second = spawn(server({"exit:0"}));
  EXPECT_EQ(first.id(), 1u);
  EXPECT_EQ(second.id(), 2u);
  wait_exit(h, first.channel);
  wait_exit(h, second.channel);
  h.call("mcp_close", id_args(1));
  h.call("mcp_close", id_args(2));
}

}  // namespace
}  // namespace kelvro::test
