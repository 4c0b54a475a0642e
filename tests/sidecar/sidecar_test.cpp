// The seven sidecar commands driven through the command routing, against the scriptable fake
// sidecar (fake_sidecar.py), which records every byte it receives.
#include "harness.hpp"
#include "kelvro/fw/json.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

namespace kelvro::sidecar_test {
namespace {

const std::string kPython = SIDECAR_TEST_PYTHON;
const std::string kFake = SIDECAR_FAKE_SCRIPT;
const std::string kNotStarted = "sidecar 未启动";
// The error for a call whose reply can no longer come because the sidecar or its output has ended.
const std::string kDead = "sidecar 进程已死,等不到响应";
// Error 32 is what Linux gives for writing to a pipe that has no reader left, so this text marks a
// write that failed, as opposed to a reply that never came.
const std::string kBrokenPipe = "sidecar IO 错误: Broken pipe (os error 32)";

std::string dump(const ojson& v) { return fw::dump_compact(v); }

// Turns whole event lists into texts, so one comparison checks their number, order and content
// together.
std::vector<std::string> dumps(const std::vector<ojson>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(dump(v));
  return out;
}

// Builds the complete arguments of a "script" call, ready for stream() or call_async. The call()
// helper takes only the extra part, so tests using it pass {"steps":...} themselves.
ojson script(const std::string& steps_json) {
  ojson a = ojson::object();
  a["method"] = "script";
  a["extra"] = ojson::object();
  a["extra"]["steps"] = ojson::parse(steps_json);
  return a;
}

// Each test has its own host and its own record folder for the fake. Tests start the fake through
// the command routing, steer it with script steps and marker files, and check three sides: the
// answers, the events on the page, and the bytes and log lines.
class SidecarTest : public ::testing::Test {
 protected:
  // The grace is handed on to the host; SidecarExitTest passes a shorter one.
  explicit SidecarTest(std::chrono::milliseconds grace = 2s)
      : host_(std::make_unique<Host>(grace)), fake_(host_->root() / "fake") {
    // The folder and the variable naming it must be in place before the first start, because the
    // fake gets its environment from this process when it is started.
    stdfs::create_directories(fake_.dir());
    ::setenv("FAKE_SIDECAR_DIR", fake_.dir().c_str(), 1);
  }

  // Every sidecar this test started has ended and its output has been read to the end, so
  // nothing of it reaches the next test's diagnostics.
  ~SidecarTest() override {
    (void)host().call("sidecar_stop", ojson::object(), 10s);
    for (int pid : fake_.starts()) EXPECT_TRUE(wait_gone(pid)) << "sidecar " << pid << " is still running";
    auto ended = [&] {
      // A reader logs one of two endings, end of output or a read error, so both are counted
      // against the number of processes started.
      return logs_.count_prefix("[sidecar] stdout EOF") + logs_.count_prefix("[sidecar] stdout 读错误") >=
             fake_.starts().size();
    };
    EXPECT_TRUE(wait_until(ended)) << "a sidecar of this test is still running";
  }

  Host& host() { return *host_; }

  // The calls waiting in the running sidecar (the diagnostics answer nothing while a lock is
  // busy for a moment).
  std::optional<std::size_t> pending_calls() {
    std::optional<std::size_t> n;
    // The lambda stores each attempt in n and is done at the first one that holds a count. If none
    // does within 2 s, nullopt comes back, which equals no expected count and so fails the
    // comparison.
    wait_until([&] { return (n = sidecar_pending_calls(host().slot())).has_value(); }, 2s);
    return n;
  }

  // Waits until the process has ended and been reaped: from then on nothing reads its input.
  static bool wait_gone(int pid) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but
    // was not reaped still exists in this sense.
    return wait_until([pid] { return ::kill(pid, 0) != 0; });
  }

  fw::Answer start(ojson more = ojson::object()) {
    ojson a = ojson::object();
    a["pythonExe"] = kPython;
    a["hostMain"] = kFake;
    // Given members are laid over the defaults, so a test can add options or replace the
    // interpreter and the script.
    for (auto& [k, v] : more.items()) a[k] = v;
    return host().call("sidecar_start", a);
  }

  // Starts the fake and answers its pid (the n-th start so far).
  int start_fake(std::size_t n = 1) {
    // The number must match how many fakes this test has started by now: after a stop and a second
    // start it is 2, and 1 would give the pid of the old process.
    auto a = start();
    // ASSERT_TRUE cannot be used in a function that returns a value, so after a failed start the
    // code goes on and the pid check fails as well.
    EXPECT_TRUE(a.ok) << a.error;
    int pid = fake_.wait_start(n);
    EXPECT_GT(pid, 0);
    return pid;
  }

  fw::Answer call(const std::string& method, std::optional<ojson> extra = std::nullopt) {
    ojson a = ojson::object();
    a["method"] = method;
    // Leaving out extra and passing null are different inputs; the member is set only if the test
    // gave one.
    if (extra) a["extra"] = *extra;
    return host().call("sidecar_call", a);
  }

  // One streaming call in progress: the channel collects its events and the future holds the
  // command's own answer. Tests check the two apart, since a call may answer ok and still end in
  // an error event.
  struct Streaming {
    std::uint64_t channel = 0;
    std::future<fw::Answer> answer;
  };
  Streaming stream(ojson args) {
    Streaming s;
    // The channel has to be in the arguments before the call goes out, because the first event,
    // "started", is sent to it.
    args["onEvent"] = host().channel(s.channel);
    s.answer = host().call_async("sidecar_call_streaming", std::move(args));
    return s;
  }
  std::vector<ojson> events(const Streaming& s, std::size_t n) { return host().page().wait_count(s.channel, n); }

  static fw::Answer get(std::future<fw::Answer>& f) {
    // Bounds the wait, so a call that never ends fails its test with a recognisable text instead
    // of hanging the run.
    if (f.wait_for(30s) != std::future_status::ready) return fw::Answer::failure("<test: no answer in time>");
    return f.get();
  }

  // The order matters: the log capture is destroyed last, and fake_ is built from the root folder
  // of host_, which must exist first.
  LogCapture logs_;
  std::unique_ptr<Host> host_;
  FakeRecords fake_;
};

// ---- the exact bytes the sidecar receives

TEST_F(SidecarTest, WritesEveryLineExactly) {
  int pid = start_fake();
  // Grows in step with the calls, so it pins the ids too. Calls and cancels draw from one counter,
  // while host responses draw nothing.
  std::vector<std::string> expected;

  auto a = call("list_tools");  // extra left out
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(dump(a.value), "[]");
  expected.push_back("{\"id\":1,\"method\":\"list_tools\"}\n");

  // The parsed text holds a real line feed. It must go out escaped, since a raw one would split
  // the request into two lines.
  a = call("echo", ojson::parse(R"({"text":"第一行\n第二行","ctl":"\u0001\u001f\t"})"));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value["text"], "第一行\n第二行");
  expected.push_back("{\"ctl\":\"\\u0001\\u001f\\t\",\"id\":2,\"method\":\"echo\",\"text\":\"第一行\\n第二行\"}\n");

  // The "method" inside extra replaces "ignored", so the fake receives an echo. Sorting reaches
  // into the object within the array, turning d, c into c, d.
  a = call("ignored", ojson::parse(R"({"method":"echo","b":{"z":1,"y":[{"d":1,"c":2}]},"a":"前"})"));
  ASSERT_TRUE(a.ok) << a.error;
  expected.push_back("{\"a\":\"前\",\"b\":{\"y\":[{\"c\":2,\"d\":1}],\"z\":1},\"id\":3,\"method\":\"echo\"}\n");

  int id = 4;
  // Five values that are not objects, drawing ids 4 to 8; each gives the same bare request as a
  // call without extra.
  for (const char* extra : {"[1,2]", "\"text\"", "7", "true", "null"}) {
    a = call("echo", ojson::parse(extra));
    ASSERT_TRUE(a.ok) << a.error;
    expected.push_back("{\"id\":" + std::to_string(id++) + ",\"method\":\"echo\"}\n");
  }

  // The text extractor's call, drawing id 9, through the streaming command.
  auto s = stream(ojson::parse(
      R"({"method":"call","extra":{"tool":"docx_get_outline","args":{"path":"/文档/报告.docx","max_paragraph_chars":9999}}})"));
  // Only the written line is of interest here, so the events of this call are not looked at.
  EXPECT_TRUE(get(s.answer).ok);
  expected.push_back(
      "{\"args\":{\"max_paragraph_chars\":9999,\"path\":\"/文档/"
      "报告.docx\"},\"id\":9,\"method\":\"call\",\"tool\":\"docx_get_outline\"}\n");

  // A call with id 10, a cancel for it (id 11), then the next call gets 12.
  auto held = stream(script(R"([{"wait_cancel":true},{"result":"done"}])"));
  // The cancel below needs the id of the held call, and the started event is where the page learns
  // it.
  ASSERT_EQ(dump(events(held, 1).at(0)), R"({"type":"started","id":10})");
  // The held request is not in the list yet, hence one more than the nine lines expected so far.
  fake_.wait_lines(pid, expected.size() + 1);  // the request before its cancel
  a = host().call("sidecar_send_cancel", ojson::parse(R"({"targetId":10})"));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(get(held.answer).ok);
  // Added only now, but in the order written: the request with id 10 goes before its cancel with
  // id 11.
  expected.push_back("{\"id\":10,\"method\":\"script\",\"steps\":[{\"wait_cancel\":true},{\"result\":\"done\"}]}\n");
  expected.push_back("{\"id\":11,\"method\":\"cancel\",\"target\":10}\n");
  a = call("echo");
  EXPECT_EQ(a.value["id"], 12);
  expected.push_back("{\"id\":12,\"method\":\"echo\"}\n");

  // Host responses: object form, array form, null result, a req_id nobody asked with.
  for (const char* input :
       {R"({"req_id":"r-1","result":{"reason":"好","granted":true}})", R"(["r-1",{"granted":true,"reason":"好"}])",
        R"({"req_id":"没人问过","result":null,"other":1})"}) {
    ojson args = ojson::object();
    args["input"] = ojson::parse(input);
    a = host().call("sidecar_send_host_response", args);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(a.value.is_null());
  }
  expected.push_back(
      "{\"req_id\":\"r-1\",\"result\":{\"granted\":true,\"reason\":\"好\"},\"type\":\"host_response\"}\n");
  // The array form must give the very same bytes as the object form before it. A vector accepts
  // one of its own elements as the argument of push_back.
  expected.push_back(expected.back());
  // The extra member "other" is dropped, and a req_id that no sidecar asked with is still passed
  // on.
  expected.push_back("{\"req_id\":\"没人问过\",\"result\":null,\"type\":\"host_response\"}\n");
  // A cancel of an id that was never issued is written all the same.
  a = host().call("sidecar_send_cancel", ojson::parse(R"({"targetId":18446744073709551615})"));
  EXPECT_TRUE(a.ok) << a.error;
  // The id is 13, one after the echo's 12, because the three host responses drew none. The target
  // is the largest 64-bit number and must arrive without rounding.
  expected.push_back("{\"id\":13,\"method\":\"cancel\",\"target\":18446744073709551615}\n");

  std::string all;
  for (const auto& l : expected) all += l;
  // Compares the whole stream of sixteen lines, so bytes between or after the expected lines would
  // show as well.
  EXPECT_EQ(fake_.wait_lines(pid, expected.size()), all);
  // The same content line by line, which points at the line that differs.
  EXPECT_EQ(split_lines(fake_.received(pid)), expected);
}

// No sidecar is running, so the two kinds of refusal show the order of the checks: good arguments
// reach the "not started" answer, while bad ones are refused before the slot matters. A targetId
// must be written as a plain whole number, so 1e2 is refused like 1.5, -1 and the text "3".
TEST_F(SidecarTest, ArgumentsAreCheckedFirstAndNothingRunsWithoutASidecar) {
  struct Case {
    const char* cmd;
    const char* args;
    // Only the beginning is compared, which lets a row leave the decoder's detailed wording open.
    std::string error_prefix;
  };
  const Case cases[] = {
      {"sidecar_call", R"({"method":"x"})", kNotStarted},
      {"sidecar_send_cancel", R"({"targetId":1})", kNotStarted},
      {"sidecar_send_host_response", R"({"input":{"req_id":"a","result":1}})", kNotStarted},
      {"sidecar_stop", "{}", kNotStarted},
      {"sidecar_call", "{}",
       "invalid args `method` for command `sidecar_call`: command sidecar_call missing required key method"},
      {"sidecar_call", R"({"method":1})", "invalid args `method` for command `sidecar_call`"},
      {"sidecar_call_streaming", R"({"method":"x"})", "invalid args `onEvent` for command `sidecar_call_streaming`"},
      {"sidecar_send_cancel", "{}",
       "invalid args `targetId` for command `sidecar_send_cancel`: command sidecar_send_cancel missing required key "
       "targetId"},
      {"sidecar_send_cancel", R"({"targetId":-1})", "invalid args `targetId`"},
      {"sidecar_send_cancel", R"({"targetId":1.5})", "invalid args `targetId`"},
      {"sidecar_send_cancel", R"({"targetId":1e2})", "invalid args `targetId`"},
      {"sidecar_send_cancel", R"({"targetId":"3"})", "invalid args `targetId`"},
      {"sidecar_send_host_response", R"({"input":["a"]})",
       "invalid args `input` for command `sidecar_send_host_response`: invalid length 1"},
      {"sidecar_send_host_response", R"({"input":["a",1,2]})", "invalid args `input`"},
      {"sidecar_send_host_response", R"({"input":{"req_id":"a"}})",
       "invalid args `input` for command `sidecar_send_host_response`: missing field `result`"},
      {"sidecar_send_host_response", R"({"input":{"req_id":5,"result":1}})", "invalid args `input`"},
      {"sidecar_subscribe_host_requests", "{}", "invalid args `onEvent`"},
      {"sidecar_start", R"({"hostMain":"m"})", "invalid args `pythonExe` for command `sidecar_start`"},
      {"sidecar_start", R"({"pythonExe":"p","hostMain":"m","packagesBase":3})", "invalid args `packagesBase`"},
  };
  for (const auto& c : cases) {
    auto a = host().call(c.cmd, ojson::parse(c.args));
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.args;
    // substr cuts at the end of a shorter error, so an answer that is too short fails the
    // comparison without throwing.
    EXPECT_EQ(a.error.substr(0, c.error_prefix.size()), c.error_prefix) << c.cmd << " " << c.args << ": " << a.error;
  }
  // Streaming and subscribing without a sidecar: refused, and the channel gets nothing.
  auto s = stream(ojson::parse(R"({"method":"call"})"));
  EXPECT_EQ(get(s.answer).error, kNotStarted);
  std::uint64_t ch;
  ojson sub = ojson::object();
  sub["onEvent"] = host().channel(ch);
  EXPECT_EQ(host().call("sidecar_subscribe_host_requests", sub).error, kNotStarted);
  // Not even a "started" event is sent when the call is refused.
  EXPECT_TRUE(host().page().messages(s.channel).empty());
  // A subscription made without a sidecar is not remembered.
  start_fake();
  EXPECT_TRUE(
      call("script", ojson::parse(R"({"steps":[{"host_request":{"kind":"k","req_id":"early"}},{"result":1}]})")).ok);
  EXPECT_TRUE(logs_.wait_for("[sidecar] 收到 host_request 但 JS 未订阅(req_id=early)"));
  // Checked after the log line has appeared, so the request has been handled by then and could
  // have reached the channel.
  EXPECT_TRUE(host().page().messages(ch).empty());
}

// ---- starting and stopping

TEST_F(SidecarTest, TwoStartsAtOnceMakeOneProcess) {
  ojson a = ojson::object();
  a["pythonExe"] = kPython;
  a["hostMain"] = kFake;
  auto f1 = host().call_async("sidecar_start", a);
  auto f2 = host().call_async("sidecar_start", a);
  // Either call may win, so the two answers are collected and sorted instead of being tied to one
  // of them.
  auto r1 = get(f1), r2 = get(f2);
  // A successful value is shown as JSON text with its quotes and an error as it is, which puts
  // "ok" first after sorting.
  std::vector<std::string> answers = {r1.ok ? dump(r1.value) : r1.error, r2.ok ? dump(r2.value) : r2.error};
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"\"ok\"", "sidecar 已在运行,先 stop"}));
  // The number of processes means something only once the first one has reported its start.
  ASSERT_GT(fake_.wait_start(1), 0);
  EXPECT_TRUE(call("echo").ok);  // the process answers, and it is the only one
  EXPECT_EQ(fake_.starts().size(), 1u);
}

TEST_F(SidecarTest, EnvironmentAndCommandLine) {
  ::setenv("KELVRO_PACKAGES_BASE", "/inherited/base", 1);
  ::setenv("KELVRO_PACKAGES_EXTRA", "/inherited/extra", 1);
  // Tries three forms: null keeps what the host inherited, empty text sets the variable to empty,
  // and a value sets that value. The two inherited variables are removed again after the start, so
  // later tests do not see them; the child keeps its own copy.
  auto a = start(ojson::parse(R"({"packagesBase":null,"packagesExtra":"","conversationsRoot":"/会话/根"})"));
  ::unsetenv("KELVRO_PACKAGES_BASE");
  ::unsetenv("KELVRO_PACKAGES_EXTRA");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, "ok");
  int pid = fake_.wait_start(1);
  auto rec = fake_.env(pid);
  // The script's path is the only argument; the options travel through the environment.
  EXPECT_EQ(dump(rec["argv"]), dump(ojson::array({kFake})));
  auto& env = rec["env"];
  EXPECT_EQ(env["KELVRO_SIDECAR"], "1");
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(env["PYTHONUTF8"], "1");
  EXPECT_EQ(env["KELVRO_PACKAGES_BASE"], "/inherited/base");  // not given: the host's own stays
  EXPECT_EQ(env["KELVRO_PACKAGES_EXTRA"], "");                // given empty: set empty
  EXPECT_EQ(env["YQ_CONVERSATIONS_ROOT"], "/会话/根");
  EXPECT_EQ(env["FAKE_SIDECAR_DIR"], fake_.dir().string());  // the rest is inherited

  // A second start is refused while a sidecar is in the slot.
  ASSERT_TRUE(host().call("sidecar_stop").ok);
  a = start(ojson::parse(R"({"packagesBase":"/b","packagesExtra":"/e"})"));
  ASSERT_TRUE(a.ok) << a.error;
  auto env2 = fake_.env(fake_.wait_start(2))["env"];
  EXPECT_EQ(env2["KELVRO_PACKAGES_BASE"], "/b");
  EXPECT_EQ(env2["KELVRO_PACKAGES_EXTRA"], "/e");
  // Left out of this start, the variable is missing altogether rather than empty, and nothing
  // remains from the first start.
  EXPECT_FALSE(env2.contains("YQ_CONVERSATIONS_ROOT"));
}

// If the process cannot be created, the start reports the system's error and the slot stays free.
// Otherwise the next call would not answer "not started", and the second start would be refused.
TEST_F(SidecarTest, MissingInterpreterLeavesTheSlotEmpty) {
  ojson a = ojson::object();
  a["pythonExe"] = (host().root() / "no-such-python").string();
  a["hostMain"] = kFake;
  auto r = host().call("sidecar_start", a);
  EXPECT_EQ(r.error, "sidecar IO 错误: No such file or directory (os error 2)");
  EXPECT_EQ(call("echo").error, kNotStarted);
  start_fake();
  EXPECT_TRUE(call("echo").ok);
}

// A stop empties the slot at once, so a second stop and a call are refused straight away. The
// process itself ends because its input closes, which the fake records in a marker file.
TEST_F(SidecarTest, StopTwiceAndTheSidecarEndsOnItsOwn) {
  int pid = start_fake();
  auto r = host().call("sidecar_stop");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "stopped");
  EXPECT_EQ(host().call("sidecar_stop").error, kNotStarted);
  EXPECT_EQ(call("echo").error, kNotStarted);
  EXPECT_TRUE(fake_.wait_file("eof-" + std::to_string(pid)));  // its standard input closed
  EXPECT_TRUE(logs_.wait_for("[sidecar] stdout EOF — 进程退出"));
}

TEST_F(SidecarTest, DeadSidecarStaysInTheSlotUntilStopped) {
  int pid = start_fake();
  // The fake exits in the middle of the call, so the reply never comes and the call ends with the
  // dead-process error.
  EXPECT_EQ(call("script", ojson::parse(R"({"steps":[{"exit":0}]})")).error, kDead);
  EXPECT_TRUE(logs_.wait_for("[sidecar] stdout EOF — 进程退出"));
  // The writes below must meet a pipe without a reader; before the process is gone one could still
  // succeed.
  ASSERT_TRUE(wait_gone(pid));
  // The start looks at whether the slot is taken, not at whether the process lives, so a stop is
  // needed first.
  EXPECT_EQ(start().error, "sidecar 已在运行,先 stop");

  // Writing to the ended process fails: the streaming call reports it and answers null.
  auto s = stream(ojson::parse(R"({"method":"echo"})"));
  auto answer = get(s.answer);
  // A request that could not be written is reported as an event, and the command itself succeeds
  // with null. The plain call further down has no events and returns the same failure as its
  // error.
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.value.is_null());
  // "started" comes before the failed write and already has id 2, as the script call took 1.
  EXPECT_EQ(dumps(host().page().messages(s.channel)),
            (std::vector<std::string>{
                R"({"type":"started","id":2})",
                R"({"type":"error","code":"PROTOCOL","message":"send 失败: )" + kBrokenPipe + R"(","data":null})"}));
  // A call is registered as waiting until its reply comes, so a failed write has to take it out
  // again or the count would stay at 1.
  EXPECT_EQ(pending_calls(), 0u);
  EXPECT_EQ(call("echo").error, kBrokenPipe);
  EXPECT_EQ(pending_calls(), 0u);
  EXPECT_EQ(host().call("sidecar_send_cancel", ojson::parse(R"({"targetId":1})")).error, kBrokenPipe);

  EXPECT_EQ(host().call("sidecar_stop").value, "stopped");
  int pid2 = start_fake(2);
  EXPECT_NE(pid, pid2);
  // The counter belongs to one sidecar, not to the host, so ids are unique only within one
  // process.
  EXPECT_EQ(call("echo").value["id"], 1);  // ids start again at 1
}

TEST_F(SidecarTest, StopDuringACallKeepsTheOldProcessUntilTheCallEnds) {
  int pid1 = start_fake();
  auto s = stream(script(R"([{"touch":"in-call"},{"wait_file":"release"},{"result":"late"}])"));
  // The marker shows that the fake is inside the call, so the stop really happens while a reply is
  // awaited.
  ASSERT_TRUE(fake_.wait_file("in-call"));
  auto r = host().call("sidecar_stop");
  EXPECT_EQ(r.value, "stopped");
  // The stop has already answered, although the old process still has work to finish.
  EXPECT_FALSE(fake_.exists("eof-" + std::to_string(pid1)));  // its input stays open for the call

  int pid2 = start_fake(2);
  EXPECT_NE(pid1, pid2);
  auto a = call("echo");
  // Both processes now have a call with id 1. The late result below must still reach the old
  // call's channel.
  EXPECT_EQ(a.value["id"], 1);
  EXPECT_FALSE(fake_.exists("eof-" + std::to_string(pid1)));

  // Both fakes share the folder, but only the script of the first one waits for this file.
  fake_.touch("release");
  EXPECT_TRUE(get(s.answer).ok);
  EXPECT_EQ(dumps(events(s, 2)),
            (std::vector<std::string>{R"({"type":"started","id":1})", R"({"type":"result","result":"late"})"}));
  EXPECT_TRUE(fake_.wait_file("eof-" + std::to_string(pid1)));  // the call's reference was the last
  // Letting go of the old process must not close the input of the new one.
  EXPECT_FALSE(fake_.exists("eof-" + std::to_string(pid2)));
}

// ---- replies

TEST_F(SidecarTest, ProgressThenResult) {
  start_fake();
  auto s = stream(script(
      R"([{"progress":{"phase":"exec_start"}},{"progress":null},{"progress":{"phase":"stdout","text":"中文\n"}},{"result":{"ok":true}}])"));
  auto answer = get(s.answer);
  ASSERT_TRUE(answer.ok) << answer.error;
  // The result of a streaming call travels only as an event; the command's own answer is null.
  EXPECT_TRUE(answer.value.is_null());
  // The events must keep the order of the output, and a null progress is an event like the others.
  EXPECT_EQ(dumps(events(s, 5)), (std::vector<std::string>{
                                     R"({"type":"started","id":1})",
                                     R"({"type":"progress","progress":{"phase":"exec_start"}})",
                                     R"({"type":"progress","progress":null})",
                                     R"({"type":"progress","progress":{"phase":"stdout","text":"中文\n"}})",
                                     R"({"type":"result","result":{"ok":true}})",
                                 }));

  // The plain call drops progress and answers the final value.
  auto a = call(
      "script",
      ojson::parse(R"({"steps":[{"progress":1},{"progress":2},{"progress":3},{"result":[1,"二",{"b":1,"a":2}]}]})"));
  ASSERT_TRUE(a.ok) << a.error;
  // Arrays keep their order, while the keys of the object come back sorted: b, a is answered as a,
  // b.
  EXPECT_EQ(dump(a.value), R"([1,"二",{"a":2,"b":1}])");

  // A final reply without "result" is null, for both kinds of call.
  a = call("script", ojson::parse(R"({"steps":[{"reply":{}}]})"));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.value.is_null());
  auto s2 = stream(script(R"([{"reply":{"other":1}}])"));
  EXPECT_TRUE(get(s2.answer).ok);
  EXPECT_EQ(dump(events(s2, 2).at(1)), R"({"type":"result","result":null})");
}

// Each error is sent through both commands. The streaming call succeeds and delivers code, message
// and data as an event. The plain call fails with code and message in one text, and its data is
// not shown.
TEST_F(SidecarTest, ErrorsWithAndWithoutData) {
  start_fake();
  struct Case {
    const char* reply;
    std::string event;
    std::string plain_error;
  };
  const Case cases[] = {
      {R"({"error":{"code":"MISSING_DEPENDENCY","message":"缺少 Python 包: pypdf","data":{"missing":{"pip":["pypdf"]}}}})",
       R"({"type":"error","code":"MISSING_DEPENDENCY","message":"缺少 Python 包: pypdf","data":{"missing":{"pip":["pypdf"]}}})",
       "sidecar 返回业务错误 [MISSING_DEPENDENCY]: 缺少 Python 包: pypdf"},
      {R"({"error":{"code":"E1"}})", R"({"type":"error","code":"E1","message":"","data":null})",
       "sidecar 返回业务错误 [E1]: "},
      {R"({"error":7})", R"({"type":"error","code":"UNKNOWN","message":"","data":null})",
       "sidecar 返回业务错误 [UNKNOWN]: "},
      {R"({"error":null,"result":1})", R"({"type":"error","code":"UNKNOWN","message":"","data":null})",
       "sidecar 返回业务错误 [UNKNOWN]: "},
      {R"({"error":{"code":5,"message":"数字代码","data":[1]}})",
       R"({"type":"error","code":"UNKNOWN","message":"数字代码","data":[1]})",
       "sidecar 返回业务错误 [UNKNOWN]: 数字代码"},
  };
  for (const auto& c : cases) {
    // Wraps the reply as the only step of a script, so both calls below run exactly the same
    // thing.
    std::string steps = std::string(R"([{"reply":)") + c.reply + "}]";
    auto s = stream(script(steps));
    auto answer = get(s.answer);
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(dump(events(s, 2).at(1)), c.event);
    // call() adds the method itself and wants only the extra part, so the object that script()
    // builds does not fit here.
    ojson extra = ojson::object();
    extra["steps"] = ojson::parse(steps);
    EXPECT_EQ(call("script", extra).error, c.plain_error);
  }
}

// ---- host requests

TEST_F(SidecarTest, HostRequestRoundTrip) {
  start_fake();
  std::uint64_t first, second;
  ojson sub = ojson::object();
  sub["onEvent"] = host().channel(first);
  ASSERT_TRUE(host().call("sidecar_subscribe_host_requests", sub).ok);
  sub["onEvent"] = host().channel(second);
  // Subscribing again is no error: the newer channel takes the place of the older one, which must
  // stay empty to the end.
  auto r = host().call("sidecar_subscribe_host_requests", sub);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());

  auto s =
      stream(script(R"([{"host_request":{"kind":"net_grant","req_id":"r1","payload":{"url":"https://例子.cn/a","b":1}}},
                              {"wait_host_response":"r1"},{"result_from_response":true}])"));
  // The sidecar waits inside its call until it is answered, so the request has to be picked up
  // from the page before the call's own answer is awaited.
  auto req = host().page().wait_count(second, 1);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(dump(req[0]), R"({"kind":"net_grant","req_id":"r1","payload":{"b":1,"url":"https://例子.cn/a"}})");
  ojson resp = ojson::object();
  resp["input"] = ojson::parse(R"({"req_id":"r1","result":{"granted":true,"reason":"https + 公网"}})");
  r = host().call("sidecar_send_host_response", resp);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_TRUE(get(s.answer).ok);
  // The fake hands the answer it received back as its result, which shows that the whole result
  // object reached it.
  EXPECT_EQ(dump(events(s, 2).at(1)), R"({"type":"result","result":{"granted":true,"reason":"https + 公网"}})");

  // Missing and mistyped members read as empty texts and null.
  EXPECT_TRUE(
      call("script", ojson::parse(R"({"steps":[{"line":{"type":"host_request","req_id":5,"id":1}},{"result":1}]})"))
          .ok);
  // The count covers the channel since it was made, so the second request is waited for as two.
  req = host().page().wait_count(second, 2);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(dump(req[1]), R"({"kind":"","req_id":"","payload":null})");
  EXPECT_TRUE(host().page().messages(first).empty());

  // After a stop and a new start nobody is subscribed until the front end subscribes again.
  ASSERT_TRUE(host().call("sidecar_stop").ok);
  start_fake(2);
  EXPECT_TRUE(
      call("script", ojson::parse(R"({"steps":[{"host_request":{"kind":"net_grant","req_id":"r2"}},{"result":1}]})"))
          .ok);
  // With nobody subscribed the request is logged and dropped. The script goes on to its result,
  // because it does not wait for an answer.
  EXPECT_TRUE(logs_.wait_for("[sidecar] 收到 host_request 但 JS 未订阅(req_id=r2)"));
  std::uint64_t third;
  sub["onEvent"] = host().channel(third);
  ASSERT_TRUE(host().call("sidecar_subscribe_host_requests", sub).ok);
  EXPECT_TRUE(
      call("script",
           ojson::parse(R"({"steps":[{"host_request":{"kind":"x","req_id":"r3","payload":[1]}},{"result":1}]})"))
          .ok);
  req = host().page().wait_count(third, 1);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(dump(req[0]), R"({"kind":"x","req_id":"r3","payload":[1]})");
  // The channel from before the stop gets nothing from the new process; it keeps its two requests.
  EXPECT_EQ(host().page().messages(second).size(), 2u);

  // An answer after the process has ended (before a stop) is only logged.
  EXPECT_EQ(call("script", ojson::parse(R"({"steps":[{"exit":0}]})")).error, kDead);
  // The list counts from zero, so index 1 is the second fake, the one that has just exited.
  ASSERT_TRUE(wait_gone(fake_.starts().at(1)));
  resp["input"] = ojson::parse(R"(["r3",{"granted":false}])");
  r = host().call("sidecar_send_host_response", resp);
  // A failed write is hidden from the caller here and only logged, whereas sidecar_send_cancel
  // returns the broken pipe as its error.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_TRUE(logs_.contains("[sidecar] host_response 写回失败(进程已退出?): " + kBrokenPipe));
}

// ---- cancellation

TEST_F(SidecarTest, CancelReachesTheSidecarAndTheCallWaitsForItsFinalReply) {
  // A cancel is only a message to the sidecar. The call stays open, still passes on progress, and
  // ends with whatever final reply the sidecar sends.
  int pid = start_fake();
  auto s = stream(script(
      R"([{"wait_cancel":true},{"progress":"after cancel"},{"reply":{"error":{"code":"CANCELLED","message":"已取消"}}}])"));
  ASSERT_EQ(dump(events(s, 1).at(0)), R"({"type":"started","id":1})");
  fake_.wait_lines(pid, 1);  // (a cancel may also overtake its request: the fake keeps it)
  auto r = host().call("sidecar_send_cancel", ojson::parse(R"({"targetId":1})"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_TRUE(get(s.answer).ok);
  EXPECT_EQ(dumps(events(s, 3)), (std::vector<std::string>{
                                     R"({"type":"started","id":1})", R"({"type":"progress","progress":"after cancel"})",
                                     R"({"type":"error","code":"CANCELLED","message":"已取消","data":null})"}));
  auto lines = split_lines(fake_.wait_lines(pid, 2));
  // The cancel drew id 2 for itself but registers no waiting call under it.
  EXPECT_EQ(lines.at(1), "{\"id\":2,\"method\":\"cancel\",\"target\":1}\n");

  // A reply to the cancel line's own id has no owner.
  EXPECT_TRUE(
      call("script", ojson::parse(R"({"steps":[{"line":{"id":2,"result":"for the cancel"}},{"result":1}]})")).ok);
  // No wait is needed: the ownerless line comes before the result in the same output, so it has
  // been handled by the time the call answers.
  EXPECT_TRUE(logs_.contains(R"([sidecar] 收到无主响应 id=2, 内容={"id":2,"result":"for the cancel"})"));
}

// Builds two sidecars that both have a call 1 and both wait for "q", the first kept alive after
// the stop by its unfinished call. Then each cancel and each answer is followed to the process
// that receives it, by the lines the two fakes record.
TEST_F(SidecarTest, CancelAndAnswerGoToTheRunningSidecarFirstAndElseToTheEarlierOneWaiting) {
  int old_pid = start_fake();
  std::uint64_t old_ch;
  ojson sub = ojson::object();
  sub["onEvent"] = host().channel(old_ch);
  ASSERT_TRUE(host().call("sidecar_subscribe_host_requests", sub).ok);
  auto old_call = stream(script(R"([{"host_request":{"kind":"net_grant","req_id":"q"}},{"wait_host_response":"q"},
                                     {"touch":"old-answered"},{"wait_cancel":true},{"reply":{"error":{"code":"CANCELLED","message":"旧"}}}])"));
  // Once the request is on the page, the old sidecar is known to have asked for "q", and the stop
  // can follow.
  ASSERT_EQ(host().page().wait_count(old_ch, 1).size(), 1u);

  ASSERT_TRUE(host().call("sidecar_stop").ok);
  int new_pid = start_fake(2);
  std::uint64_t new_ch;
  sub["onEvent"] = host().channel(new_ch);
  ASSERT_TRUE(host().call("sidecar_subscribe_host_requests", sub).ok);
  auto new_call = stream(script(R"([{"host_request":{"kind":"net_grant","req_id":"q"}},{"wait_host_response":"q"},
                                     {"touch":"new-answered"},{"wait_cancel":true},{"reply":{"error":{"code":"CANCELLED","message":"新"}}}])"));
  ASSERT_EQ(dump(events(new_call, 1).at(0)), R"({"type":"started","id":1})");
  ASSERT_EQ(host().page().wait_count(new_ch, 1).size(), 1u);

  // Both sidecars wait for an answer to "q" and both have a call 1: the running one gets them,
  // so the user's cancel of the call in front of them is not lost.
  ojson resp = ojson::object();
  resp["input"] = ojson::parse(R"({"req_id":"q","result":{"granted":false}})");
  ASSERT_TRUE(host().call("sidecar_send_host_response", resp).ok);
  // The marker shows that the answer arrived in the new process before the cancel is sent, which
  // fixes the order of its lines.
  ASSERT_TRUE(fake_.wait_file("new-answered"));
  ASSERT_TRUE(host().call("sidecar_send_cancel", ojson::parse(R"({"targetId":1})")).ok);
  EXPECT_TRUE(get(new_call.answer).ok);
  EXPECT_EQ(dump(events(new_call, 2).back()), R"({"type":"error","code":"CANCELLED","message":"新","data":null})");
  // Three lines by now: the request, the answer to "q" and the cancel.
  auto new_lines = split_lines(fake_.wait_lines(new_pid, 3));
  EXPECT_EQ(new_lines.at(1), "{\"req_id\":\"q\",\"result\":{\"granted\":false},\"type\":\"host_response\"}\n");
  EXPECT_EQ(new_lines.at(2), "{\"id\":2,\"method\":\"cancel\",\"target\":1}\n");
  EXPECT_EQ(split_lines(fake_.received(old_pid)).size(), 1u);  // only its own request

  // The running sidecar waits for neither any more: now id 1 and "q" go to the earlier one.
  ASSERT_TRUE(host().call("sidecar_send_host_response", resp).ok);
  ASSERT_TRUE(fake_.wait_file("old-answered"));
  ASSERT_TRUE(host().call("sidecar_send_cancel", ojson::parse(R"({"targetId":1})")).ok);
  EXPECT_TRUE(get(old_call.answer).ok);
  EXPECT_EQ(dump(events(old_call, 2).back()), R"({"type":"error","code":"CANCELLED","message":"旧","data":null})");
  auto old_lines = split_lines(fake_.wait_lines(old_pid, 3));
  EXPECT_EQ(old_lines.at(1), "{\"req_id\":\"q\",\"result\":{\"granted\":false},\"type\":\"host_response\"}\n");
  // The cancel takes its id from the process it goes to: the old sidecar had drawn only 1, so this
  // one is 2 again.
  EXPECT_EQ(old_lines.at(2), "{\"id\":2,\"method\":\"cancel\",\"target\":1}\n");
  // Still three lines, so neither message was also sent to the running sidecar.
  EXPECT_EQ(split_lines(fake_.received(new_pid)).size(), 3u);

  // Nobody waits: both go to the running sidecar.
  ASSERT_TRUE(host().call("sidecar_send_cancel", ojson::parse(R"({"targetId":1})")).ok);
  ASSERT_TRUE(host().call("sidecar_send_host_response", resp).ok);
  new_lines = split_lines(fake_.wait_lines(new_pid, 5));
  EXPECT_EQ(new_lines.at(3), "{\"id\":3,\"method\":\"cancel\",\"target\":1}\n");
  // The running sidecar has itself asked with "q", so this late answer is still written to it and
  // not dropped as in the next test.
  EXPECT_EQ(new_lines.at(4), "{\"req_id\":\"q\",\"result\":{\"granted\":false},\"type\":\"host_response\"}\n");
}

// An answer whose asker was stopped and is gone must not reach a new process that never asked.
// This differs from a req_id that no sidecar ever used, which is written all the same.
TEST_F(SidecarTest, AnswerForAStoppedSidecarThatIsGoneIsDropped) {
  int old_pid = start_fake();
  std::uint64_t ch;
  ojson sub = ojson::object();
  sub["onEvent"] = host().channel(ch);
  ASSERT_TRUE(host().call("sidecar_subscribe_host_requests", sub).ok);
  EXPECT_TRUE(
      call("script", ojson::parse(R"({"steps":[{"host_request":{"kind":"net_grant","req_id":"gone"}},{"result":1}]})"))
          .ok);
  ASSERT_EQ(host().page().wait_count(ch, 1).size(), 1u);
  ASSERT_TRUE(host().call("sidecar_stop").ok);
  // The request did not wait and its call is finished, so nothing keeps the old process and its
  // input closes with the stop.
  ASSERT_TRUE(fake_.wait_file("eof-" + std::to_string(old_pid)));
  int new_pid = start_fake(2);
  ojson resp = ojson::object();
  resp["input"] = ojson::parse(R"({"req_id":"gone","result":{"granted":true}})");
  auto r = host().call("sidecar_send_host_response", resp);
  // The caller is told ok although nothing was sent; the log line is the only trace.
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(logs_.contains("[sidecar] host_response 所属的 sidecar 已停止,不转给新进程(req_id=gone)"));
  EXPECT_TRUE(call("echo").ok);
  EXPECT_EQ(split_lines(fake_.received(new_pid)).size(), 1u);  // the echo only
}

// ---- the end of the sidecar

TEST_F(SidecarTest, DeathFailsEveryWaitingCall) {
  // Three calls wait side by side, two plain and one streaming, when a fourth makes the process
  // exit. All four must end, with nothing left registered.
  start_fake();
  auto p1 = host().call_async("sidecar_call", script(R"([{"touch":"a"},{"wait_file":"never"}])"));
  auto p2 = host().call_async("sidecar_call", script(R"([{"touch":"b"},{"wait_file":"never"}])"));
  auto s = stream(script(R"([{"progress":"p"},{"touch":"c"},{"wait_file":"never"}])"));
  // Each marker shows that the fake has begun that call, so all three are waiting when they are
  // counted.
  ASSERT_TRUE(fake_.wait_file("a") && fake_.wait_file("b") && fake_.wait_file("c"));
  EXPECT_EQ(pending_calls(), 3u);
  EXPECT_EQ(call("script", ojson::parse(R"({"steps":[{"exit":3}]})")).error, kDead);
  EXPECT_EQ(get(p1).error, kDead);
  EXPECT_EQ(get(p2).error, kDead);
  // The request had been sent, so the streaming command itself fails here, besides sending an
  // error event. When the write already fails, it answers null instead.
  EXPECT_EQ(get(s.answer).error, kDead);
  auto ev = host().page().messages(s.channel);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["type"], "started");  // the three calls drew ids 1 to 3 in some order
  EXPECT_EQ(dump(ev[1]), R"({"type":"progress","progress":"p"})");
  // The event has its own wording for the lost connection, different from the error the command
  // returns.
  EXPECT_EQ(dump(ev[2]),
            R"j({"type":"error","code":"PROTOCOL","message":"sidecar 通道关闭(进程可能已退出)","data":null})j");
  EXPECT_EQ(pending_calls(), 0u);
}

TEST_F(SidecarTest, BadLinesAreLoggedAndNeverResolveTheWrongCall) {
  start_fake();
  auto waiting = stream(script(R"([{"touch":"a"},{"wait_file":"go"},{"result":"A"}])"));  // id 1
  ASSERT_TRUE(fake_.wait_file("a"));
  // The noisy call is id 2; every line aimed at id 1 is malformed.
  auto a = call("script", ojson::parse(R"({"steps":[
      {"raw":"not json\n"}, {"raw":"   \t\u3000\n"}, {"raw":"\r\n"}, {"raw":"\n"},
      {"line":[1,2]}, {"line":5}, {"line":"str"}, {"line":{"result":"no id"}},
      {"raw":"{\"id\":-1,\"result\":\"wrong\"}\n"}, {"raw":"{\"id\":1.5,\"result\":\"wrong\"}\n"},
      {"raw":"{\"id\":\"1\",\"result\":\"wrong\"}\n"}, {"raw":"{\"id\":1e0,\"result\":\"wrong\"}\n"},
      {"raw":"{\"id\":-0,\"result\":\"wrong\"}\n"}, {"raw":"{\"id\":18446744073709551617,\"result\":\"wrong\"}\n"},
      {"line":{"id":77,"result":"x"}},
      {"raw":"{\"id\":2,\"progress\":\"crlf\"}\r\n"},
      {"raw":"{\"id\":2,\"result\":\"B\"}\r\n"}]})"));
  // The last line ends in a carriage return and line feed and must still be read as the result of
  // call 2.
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, "B");
  // Had one of the malformed ids been read as 1, the first call would be finished by now.
  EXPECT_EQ(pending_calls(), 1u);  // call 1 still waits
  // Only "started" is there, so none of the wrong results got through as an event either.
  EXPECT_EQ(host().page().messages(waiting.channel).size(), 1u);
  fake_.touch("go");
  EXPECT_TRUE(get(waiting.answer).ok);
  EXPECT_EQ(dumps(events(waiting, 2)),
            (std::vector<std::string>{R"({"type":"started","id":1})", R"({"type":"result","result":"A"})"}));

  std::vector<std::string> diag;
  // The space after the bracket keeps the echoed standard error lines, which begin with
  // "[sidecar:stderr]", out of the comparison.
  for (const auto& l : logs_.lines())
    if (l.rfind("[sidecar] ", 0) == 0) diag.push_back(l);
  // The list is exact and in order. Blank lines leave no entry, a line that is no JSON has a text
  // of its own, and the lines without a usable id are shown as they were sent, with 1e0 and -0
  // unchanged.
  EXPECT_EQ(diag, (std::vector<std::string>{
                      "[sidecar] stdout JSON 解析失败,原文=not json",
                      "[sidecar] 无 id 且非 host_request:[1,2]",
                      "[sidecar] 无 id 且非 host_request:5",
                      "[sidecar] 无 id 且非 host_request:\"str\"",
                      "[sidecar] 无 id 且非 host_request:{\"result\":\"no id\"}",
                      "[sidecar] 无 id 且非 host_request:{\"id\":-1,\"result\":\"wrong\"}",
                      "[sidecar] 无 id 且非 host_request:{\"id\":1.5,\"result\":\"wrong\"}",
                      "[sidecar] 无 id 且非 host_request:{\"id\":\"1\",\"result\":\"wrong\"}",
                      "[sidecar] 无 id 且非 host_request:{\"id\":1e0,\"result\":\"wrong\"}",
                      "[sidecar] 无 id 且非 host_request:{\"id\":-0,\"result\":\"wrong\"}",
                      "[sidecar] 无 id 且非 host_request:{\"id\":18446744073709551617,\"result\":\"wrong\"}",
                      "[sidecar] 收到无主响应 id=77, 内容={\"id\":77,\"result\":\"x\"}",
                  }));
}

TEST_F(SidecarTest, ALineThatIsNotUtf8EndsTheReadingAndFailsTheCalls) {
  start_fake();
  auto waiting = host().call_async("sidecar_call", script(R"([{"touch":"a"},{"wait_file":"never"}])"));
  ASSERT_TRUE(fake_.wait_file("a"));
  // The steps are JSON themselves and cannot carry bytes that are not UTF-8, so those are given as
  // hex. The result after them is never read, because the reading has stopped by then.
  EXPECT_EQ(call("script",
                 ojson::parse(
                     R"({"steps":[{"raw_hex":"7b226964223a322c22726573756c74223a22ff227d0a"},{"result":"unread"}]})"))
                .error,
            kDead);
  EXPECT_EQ(get(waiting).error, kDead);
  // This reader ends with a read error instead of an end of output, which is why the fixture's
  // destructor counts both.
  EXPECT_TRUE(logs_.contains("[sidecar] stdout 读错误:stream did not contain valid UTF-8"));
  // The process still reads its input, but nothing reads its output: calls end at once.
  EXPECT_EQ(call("echo").error, kDead);
  auto s = stream(ojson::parse(R"({"method":"echo"})"));
  EXPECT_EQ(get(s.answer).error, kDead);
  // The id is 4: the waiting call, the script and the plain echo took the first three. The write
  // still succeeds, so the event reports a closed channel and not a failed send.
  EXPECT_EQ(dumps(host().page().messages(s.channel)),
            (std::vector<std::string>{
                R"({"type":"started","id":4})",
                R"j({"type":"error","code":"PROTOCOL","message":"sidecar 通道关闭(进程可能已退出)","data":null})j"}));
  // The sidecar is still in the slot after its reader has ended, so the stop is accepted.
  EXPECT_EQ(host().call("sidecar_stop").value, "stopped");
}

// A line longer than the cap is not gathered: the calls waiting end as too large, and the
// sidecar, whose line framing is lost, is ended. The sidecar is told the cap.
TEST_F(SidecarTest, ALineOverTheCapEndsTheCallsAsTooLargeAndTheSidecar) {
  host().app().set_option("headless", "1");
  // Set before the start, because the sidecar learns the cap from its environment.
  host().app().set_option("sidecar-line-cap", "100000");
  const int pid = start_fake();
  EXPECT_EQ(fake_.env(pid)["env"]["KELVRO_SIDECAR_LINE_CAP"], "100000");
  auto waiting = host().call_async("sidecar_call", script(R"([{"touch":"a"},{"wait_file":"never"}])"));
  ASSERT_TRUE(fake_.wait_file("a"));
  // The text names the cap in bytes, so it follows the option set above.
  const std::string too_large =
      "sidecar 返回业务错误 [RESULT_TOO_LARGE]: 结果过大:sidecar 的一行答复超过 100000 字节,调用已停止,sidecar 已结束";
  // 300000 characters are three times the cap. The step is put together in code because the line
  // would be unwieldy as a literal.
  ojson steps = ojson::array({ojson{{"raw", "{\"id\":2,\"result\":\"" + std::string(300000, 'x') + "\"}\n"}}});
  EXPECT_EQ(call("script", ojson{{"steps", steps}}).error, too_large);
  // This call had no part in the long line but ends with the same error, not with the one for a
  // dead process.
  EXPECT_EQ(get(waiting).error, too_large);
  // No stop was sent, so the host has ended the process by itself.
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_TRUE(logs_.contains("[sidecar] stdout 读错误:一行超过 100000 字节,等待中的调用按结果过大结束,sidecar 已结束"));
  EXPECT_FALSE(call("echo").ok);
}

TEST_F(SidecarTest, StandardErrorIsEchoed) {
  int pid = start_fake();
  // Standard error is sent as hex, so that carriage returns, empty lines and a line that is not
  // UTF-8 arrive exactly as meant.
  EXPECT_TRUE(
      call("script",
           ojson::parse(R"({"steps":[{"stderr_hex":"6162630d0a"},{"stderr_hex":"0a"},{"stderr_hex":"e4b8ad0d0d0a"},
      {"stderr_hex":"ff0a"},{"stderr_hex":"61667465720a"},{"result":1}]})"))
          .ok);
  // The last line that can still be echoed; once it is in the log, the ones before it are too.
  EXPECT_TRUE(logs_.wait_for("[sidecar:stderr] 中\r"));
  ASSERT_TRUE(host().call("sidecar_stop").ok);
  // The fake has seen its input close, so it has been through all its steps before the log is
  // copied.
  ASSERT_TRUE(fake_.wait_file("eof-" + std::to_string(pid)));
  auto lines = logs_.lines();
  // Only one "\r" goes with the line end; the line that is not UTF-8 ends the echo.
  auto abc = std::find(lines.begin(), lines.end(), "[sidecar:stderr] abc");
  ASSERT_NE(abc, lines.end());
  // Makes sure that two more entries follow the first one before they are read by index.
  ASSERT_GE(lines.end() - abc, 3);
  EXPECT_EQ(abc[1], "[sidecar:stderr] ");
  EXPECT_EQ(abc[2], "[sidecar:stderr] 中\r");
  // The text after the undecodable line must not turn up anywhere in the log.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("after") != std::string::npos; }),
            0);
}

// The same fixture with a grace of 150 ms instead of 2 s, for a sidecar that exits while its
// output stays open.
class SidecarExitTest : public SidecarTest {
 protected:
  SidecarExitTest() : SidecarTest(150ms) {}
};

// The script starts a second process, the holder, which keeps the output open after the sidecar
// has exited. The end of the output therefore cannot tell the host about the exit, and the waiting
// calls have to be failed because the process itself ended.
TEST_F(SidecarExitTest, CallsFailWhenTheSidecarExitsButItsOutputStaysOpen) {
  int pid = start_fake();
  auto waiting =
      host().call_async("sidecar_call", script(R"([{"spawn_holder":60},{"touch":"held"},{"wait_file":"never"}])"));
  // The steps run in order, so once this marker is there the holder has been started and its pid
  // can be read.
  ASSERT_TRUE(fake_.wait_file("held"));
  std::ifstream in(fake_.dir() / ("holder-" + std::to_string(pid)));
  // Stays 0 if the file cannot be opened.
  int holder = 0;
  in >> holder;
  // Must stop the test at 0: kill with pid 0 would signal the whole process group, the test itself
  // included.
  ASSERT_GT(holder, 0);
  auto last = host().call_async("sidecar_call", script(R"([{"exit":0}])"));
  EXPECT_EQ(get(waiting).error, kDead);
  EXPECT_EQ(get(last).error, kDead);
  EXPECT_TRUE(logs_.contains("[sidecar] 进程已退出(退出码 0),但 stdout 仍未关闭:等待中的调用按进程已死结束"));
  // The calls were failed while the output was still open, so the normal end-of-output line must
  // not be there yet.
  EXPECT_FALSE(logs_.contains("[sidecar] stdout EOF — 进程退出"));
  ::kill(holder, SIGKILL);
  // With the holder gone, nothing has the output open any more and the reader reaches its end. The
  // fixture's destructor also needs this line for its count.
  EXPECT_TRUE(logs_.wait_for("[sidecar] stdout EOF — 进程退出"));
}

}  // namespace
}  // namespace kelvro::sidecar_test
