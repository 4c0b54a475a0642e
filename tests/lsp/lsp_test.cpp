// lsp_start, lsp_send and lsp_stop driven through the dispatcher, with a small language server
// written in Python.
#include "child_test_support.hpp"

#include "lsp/lsp.hpp"

#include <gmock/gmock.h>

namespace kelvro::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Runs its arguments as steps: out:HEX / err:HEX write bytes, pause sleeps 50 ms, pid writes a
// frame with its process id, child starts a long sleep in the background and writes a frame
// with its process id, cwd and env:NAME write a frame with the folder or the variable,
// record:PATH copies its input to a file until the input ends, wait-eof reads its input to
// the end, hold runs on whatever its input does, exit:N ends.
constexpr const char* kServer = R"PY(
import json, os, subprocess, sys, time
out, err = sys.stdout.buffer, sys.stderr.buffer

def frame(value):
    body = json.dumps(value).encode()
    out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    out.flush()

for step in sys.argv[1:]:
    kind, _, val = step.partition(":")
    if kind == "out":
        out.write(bytes.fromhex(val)); out.flush()
    elif kind == "err":
        err.write(bytes.fromhex(val)); err.flush()
    elif kind == "pause":
        time.sleep(0.05)
    elif kind == "pid":
        frame(os.getpid())
    elif kind == "child":
        frame(subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).pid)
    elif kind == "cwd":
        frame(os.getcwd())
    elif kind == "env":
        frame(os.environ.get(val))
    elif kind == "record":
        with open(val, "wb") as f:
            while True:
                chunk = os.read(0, 65536)
                if not chunk:
                    break
                f.write(chunk)
    elif kind == "wait-eof":
        while os.read(0, 65536):
            pass
    elif kind == "hold":
        while True:
            time.sleep(3600)
    elif kind == "exit":
        sys.exit(int(val))
)PY";

// Builds a frame from the byte length of the body, so text such as 你好 counts 6, not 2.
std::string frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Joins the Python server above to the shared fixture, which supplies the dispatcher harness h and
// the helpers that start a server and collect its events. Each test describes its server as a list
// of steps.
class LspTest : public ScriptedServerTest {
 protected:
  LspTest() : ScriptedServerTest(kServer) {}

  // Arguments for lsp_start that run the script with these steps in the harness's folder. The env
  // key is left out; tests that need it, or a different folder, change the returned object before
  // launching.
  ojson server(const std::vector<std::string>& steps) const {
    ojson a = ojson::object();
    a["program"] = "python3";
    a["args"] = script_args(steps);
    a["cwd"] = h.root().string();
    return a;
  }
  Started launch(ojson args) { return start_server("lsp_start", std::move(args)); }
  // Returns the whole answer, not just its value, because several tests look at the error text of
  // a failed send.
  fw::Answer send(std::uint64_t id, const std::string& json) { return call_with_text("lsp_send", id, "json", json); }
};

TEST_F(LspTest, FramesSplitAcrossWritesAndSeveralInOneWrite) {
  const std::string first = frame("{\"id\":1,\"result\":\"你好\"}");
  // Two frames in one write. The second has a Content-Type line before its length, so the reader
  // must go from the end of one body straight into a header with an extra line.
  const std::string both = frame("{}") + "Content-Type: application/vscode-jsonrpc\r\n" + frame("{\"id\":3}");
  // The first frame has a 22-byte header and a 26-byte body. The cut at 10 falls inside the name
  // Content-Length, and the cut at 27 falls five bytes into the body. The pauses give the reader
  // time to see the pieces separately.
  auto s = launch(server({"out:" + hex(first.substr(0, 10)), "pause", "out:" + hex(first.substr(10, 17)), "pause",
                          "out:" + hex(first.substr(27)), "out:" + hex(both), "exit:0"}));
  // Waits for the exit and for all three messages, so the check does not depend on which of them
  // arrives last.
  auto msgs =
      wait_for(s.channel, [](const auto& v) { return has_type(v, "exit") && of_type(v, "message").size() >= 3; });
  EXPECT_THAT(fields(msgs, "message", "json"), ElementsAre("{\"id\":1,\"result\":\"你好\"}", "{}", "{\"id\":3}"));
  EXPECT_EQ(exit_event(msgs).dump(), R"({"type":"exit","code":0})");
  EXPECT_TRUE(of_type(msgs, "stderr").empty());
  // Exited by itself: the entry stays until lsp_stop, and writing to it fails.
  EXPECT_EQ(send(s.id(), "{}").error, "写 header 失败: Broken pipe (os error 32)");
  EXPECT_EQ(h.call("lsp_stop", id_args(s.id())).value, nullptr);
}

TEST_F(LspTest, BadHeaderEndsOnlyTheFrameReader) {
  // The lower-case name makes the first header invalid. The well-formed frame right behind it must
  // not be delivered, because the reader does not look for a new starting point after an error.
  auto s = launch(server({"out:" + hex("content-length: 2\r\n\r\n{}" + frame("{\"later\":1}")), "pause",
                          "err:" + hex("still here\n"), "exit:6"}));
  // Two stderr events are expected: the frame error, which is reported under that type, and the
  // server's own text. They come from different streams, so their order is left open below.
  auto msgs =
      wait_for(s.channel, [](const auto& v) { return has_type(v, "exit") && of_type(v, "stderr").size() >= 2; });
  EXPECT_THAT(fields(msgs, "stderr", "chunk"),
              UnorderedElementsAre("[lsp frame error] header 缺 Content-Length\n", "still here\n"));
  EXPECT_TRUE(of_type(msgs, "message").empty());
  // The exit code shows that the server ran through its remaining steps after the frame error
  // instead of being ended by it.
  EXPECT_EQ(exit_event(msgs)["code"], 6);
  h.call("lsp_stop", id_args(s.id()));
}

TEST_F(LspTest, OversizedLengthIsReportedAtOnceAndStopKillsAServerThatIgnoresItsInput) {
  // The process id goes out as a good frame before the bad header, since no frame is read after
  // it. The hold step never reads its input, so closing that input cannot end this server.
  auto s = launch(server({"pid", "out:" + hex("Content-Length: 16777217\r\n"), "hold"}));
  auto msgs =
      wait_for(s.channel, [](const auto& v) { return !of_type(v, "message").empty() && has_type(v, "stderr"); });
  EXPECT_THAT(fields(msgs, "stderr", "chunk"),
              ElementsAre("[lsp frame error] 消息过大（16777217 字节，上限 16777216）\n"));
  const long pid = std::stol(fields(msgs, "message", "json")[0]);
  // Checked before the stop: the frame error alone has neither ended the server nor produced an
  // exit event.
  EXPECT_FALSE(has_type(msgs, "exit"));
  EXPECT_FALSE(process_gone(pid));
  EXPECT_EQ(h.call("lsp_stop", id_args(s.id())).value, nullptr);
  msgs = wait_exit(h, s.channel);
  EXPECT_EQ(of_type(msgs, "exit").size(), 1u);
  // A process ended by a signal has no exit code, so the field is null. A server that had left by
  // itself would show a number here.
  EXPECT_EQ(exit_event(msgs)["code"], nullptr);
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(LspTest, StandardErrorArrivesInChunks) {
  // 10000 bytes with one that is invalid in UTF-8 at position 5000. It comes back as U+FFFD, three
  // bytes instead of one, so the complete text has 10000 - 1 + 3 = 10002 bytes, which is the sum
  // the wait below looks for.
  std::string bytes(10000, 'e');
  bytes[5000] = '\xFF';
  auto s = launch(server({"err:" + hex(bytes), "exit:0"}));
  auto msgs = wait_for(s.channel, [](const std::vector<ojson>& v) {
    std::size_t n = 0;
    for (const auto& m : of_type(v, "stderr")) n += m["chunk"].get<std::string>().size();
    return has_type(v, "exit") && n >= 10002;
  });
  auto chunks = fields(msgs, "stderr", "chunk");
  // The exact number of chunks depends on how the reads fall, so only a lower bound is checked.
  EXPECT_GE(chunks.size(), 3u);
  std::string all;
  for (const auto& c : chunks) {
    std::size_t replacements = 0;
    for (std::size_t p = c.find("\xEF\xBF\xBD"); p != std::string::npos; p = c.find("\xEF\xBF\xBD", p + 1))
      ++replacements;
    // The limit applies to the bytes read, not to the text made from them. Each replacement
    // character adds two bytes, so a chunk made from n bytes with one replacement is n + 2 long;
    // taking 2 off for each gives n again.
    EXPECT_LE(c.size() - 2 * replacements, LSP_STDERR_CHUNK_BYTES);
    all += c;
  }
  std::string expected = bytes;
  expected.replace(5000, 1, "\xEF\xBF\xBD");
  // Joined in order of arrival, the chunks must give the whole text, with nothing lost or doubled
  // at their borders.
  EXPECT_EQ(all, expected);
  h.call("lsp_stop", id_args(s.id()));
}

TEST_F(LspTest, SendWritesExactFramesAndStopEndsTheInput) {
  auto record = h.root() / "received.bin";
  // Three steps in a row: start a background process and report its id, copy the input to the file
  // until it ends, then leave with code 5. That code can therefore appear only if the stop closed
  // the input and let the server finish.
  auto s = launch(server({"child", "record:" + record.string(), "exit:5"}));
  // Wait until the interpreter runs, so that the grace is not spent on its start.
  auto started = wait_for(s.channel, [](const auto& v) { return !of_type(v, "message").empty(); });
  const long child = std::stol(fields(started, "message", "json")[0]);
  // The bodies are passed on as they are: an empty text and a bare é are not JSON, yet both are
  // sent, with lengths 0 and 2.
  for (const char* body : {"", "\xC3\xA9", "{\"a\":1}"}) {
    auto a = send(s.id(), body);
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, nullptr);
  }
  EXPECT_EQ(h.call("lsp_stop", id_args(s.id())).value, nullptr);
  // The server exits on the end of its input, within the grace: not killed.
  auto msgs = wait_exit(h, s.channel);
  EXPECT_EQ(exit_event(msgs)["code"], 5);
  // Compares the raw bytes the server received, so an extra line end or a length counted in
  // characters would show.
  EXPECT_EQ(read_text(record), "Content-Length: 0\r\n\r\nContent-Length: 2\r\n\r\n\xC3\xA9" + frame("{\"a\":1}"));
  // After the stop the id is unknown. A send then fails with the same text as for an id that was
  // never given out, whereas a further stop still answers null.
  EXPECT_EQ(send(s.id(), "{}").error, "LSP server " + std::to_string(s.id()) + " 不存在");
  EXPECT_EQ(h.call("lsp_stop", id_args(s.id())).value, nullptr);
  EXPECT_EQ(send(77777, "{}").error, "LSP server 77777 不存在");
  EXPECT_EQ(h.call("lsp_stop", id_args(77777)).value, nullptr);
  // The stop's last step, after the grace, ends what the server started; then nothing of the
  // server is left to report, and it reported its end once.
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
  // Takes the page's messages afresh, after the background process is gone, so that a second exit
  // event sent late would be counted.
  EXPECT_EQ(of_type(h.page()->messages(s.channel), "exit").size(), 1u);
}

TEST_F(LspTest, WorkingFolderAndEnvironment) {
  auto dir = h.root() / "work";
  std::filesystem::create_directories(dir);
  // Three frames: the working folder, a variable set by the call, and one the call does not
  // mention. The last must have the host's value, which shows that env adds to the inherited
  // environment and does not replace it.
  auto a = server({"cwd", "env:KELVRO_LSP_T", "env:HOME", "exit:0"});
  a["cwd"] = dir.string();
  a["env"] = ojson{{"KELVRO_LSP_T", "set"}};
  auto s = launch(a);
  auto msgs = wait_for(s.channel, [](const auto& v) { return of_type(v, "message").size() >= 3; });
  // HOME may be unset where the tests run. The server then reports None, which is null in JSON,
  // and the expected value follows suit.
  const char* home = std::getenv("HOME");
  EXPECT_THAT(fields(msgs, "message", "json"),
              ElementsAre(ojson(dir.string()).dump(), "\"set\"", home ? ojson(home).dump() : "null"));
  h.call("lsp_stop", id_args(s.id()));

  // A null env and an empty one must both leave the inherited variables in place.
  for (ojson env : {ojson(nullptr), ojson::object()}) {
    auto b = server({"env:HOME", "exit:0"});
    b["env"] = env;
    auto t = launch(b);
    auto m = wait_for(t.channel, [](const auto& v) { return !of_type(v, "message").empty(); });
    EXPECT_EQ(fields(m, "message", "json")[0], home ? ojson(home).dump() : "null");
    h.call("lsp_stop", id_args(t.id()));
  }
}

TEST_F(LspTest, StartFailuresAndIds) {
  const std::string prefix = "invalid args `args` for command `lsp_start`: ";
  // Takes valid arguments and spoils one key. A discarded value stands for removing the key, which
  // keeps "missing" apart from an explicit null; the two have different errors.
  auto with = [&](const char* key, ojson v) {
    auto a = server({"exit:0"});
    if (v.is_discarded())
      a.erase(key);
    else
      a[key] = std::move(v);
    return a;
  };
  struct Case {
    const char* name;
    ojson args;
    std::string error;
  };
  // The rows run from arguments that cannot be decoded to a process that cannot be started. The
  // array form is positional (program, args, cwd, env) and needs exactly four entries, so three
  // and five are both refused, with different texts. A missing folder gives the same system error
  // as a missing program, and the message names the program in both cases.
  const std::vector<Case> cases = {
      {"cwd missing", with("cwd", ojson(ojson::value_t::discarded)), prefix + "missing field `cwd`"},
      {"cwd null", with("cwd", nullptr), prefix + "invalid type: null, expected a string"},
      {"program missing", with("program", ojson(ojson::value_t::discarded)), prefix + "missing field `program`"},
      {"env value a number", with("env", ojson{{"A", 1}}), prefix + "invalid type: integer `1`, expected a string"},
      {"not a record", ojson("python3"), prefix + "invalid type: string \"python3\", expected struct LspStartArgs"},
      {"short array", ojson::array({"python3", ojson::array(), "/"}),
       prefix + "invalid length 3, expected struct LspStartArgs with 4 elements"},
      {"long array", ojson::array({"python3", ojson::array(), "/", nullptr, 1}),
       prefix + "invalid length 5, expected fewer elements in array"},
      {"no such program", with("program", "kelvro-no-such-server"),
       "LSP server spawn 失败(kelvro-no-such-server): No such file or directory (os error 2)"},
      {"no such folder", with("cwd", (h.root() / "missing").string()),
       "LSP server spawn 失败(python3): No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start(h, "lsp_start", c.args).answer.error, c.error);
  }
  // No failure took an id; the array form and empty args start as well.
  auto first = launch(ojson::array({"/bin/sh", ojson::array({"-c", "exit 0"}), "/", nullptr}));
  auto a = server({"exit:0"});
  // An undeclared key is ignored, not refused.
  a["extra"] = true;
  auto second = launch(a);
  auto third = launch(ojson{{"program", "/bin/true"}, {"args", ojson::array()}, {"cwd", "/"}});
  // Nine starts failed before these three, and the ids still begin at 1 without a gap. An id is
  // taken only by a start that succeeds.
  EXPECT_EQ(first.id(), 1u);
  EXPECT_EQ(second.id(), 2u);
  EXPECT_EQ(third.id(), 3u);
  // Each server ends by itself, so its exit is awaited before its entry is removed.
  for (const auto* s : {&first, &second, &third}) {
    wait_exit(h, s->channel);
    h.call("lsp_stop", id_args(s->id()));
  }
}

}  // namespace
}  // namespace kelvro::test
