// The model stream: scripted event timing, stalls, disconnects, resets, and the
// built-in answers for every request kind.
#include "suite_backend.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kbt {
namespace {

// Posts chat turns to the model stream and checks both ends of the exchange: the events the client
// received, with their arrival times, and the backend's own record of the request. Tests first
// queue scripts, each with a path, optional filters and a list of steps; a matching request uses
// one up and plays its steps. Requests that match no script get a built-in answer, which depends
// on the kind the backend reads from the body. The control state is reset before each test, as
// leftover scripts or records would spoil the next one. Records are waited for, since they can
// change after the client has its reply.
const char* kChatBase =
    "你是 AI "
    "助手,既能帮普通用户处理日常工作,也能给程序员提供代码与工程支持。回答简洁,用中文,涉及代码或公式时正确格式化。";

// Builds a full chat turn, with a tool list and two system sections, which the backend logs as
// kind "main". Tests that filter or check by kind depend on that shape, so changing these fields
// may move the requests to another kind.
json mainTurn(const std::string& userText) {
  return {{"modelId", "deepseek-v4-flash"},
          {"messages", {{{"role", "user"}, {"content", userText}}}},
          {"tools", {{{"name", "read_file"}, {"description", "read"}, {"parametersJsonSchema", "{}"}}}},
          {"systemPromptSections", {"身份", kChatBase}},
          {"reasoning", {{"enabled", false}, {"effort", "off"}, {"showTrace", true}}}};
}

// Builds a bare request without tools or system sections. Entries in extra are set last, so they
// add fields such as temperature and would also replace modelId or messages if they carried those
// keys.
json oneUser(const std::string& text, json extra = json::object()) {
  json body = {{"modelId", "deepseek-v4-flash"}, {"messages", {{{"role", "user"}, {"content", text}}}}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  return body;
}

class StreamTest : public SignedInSuiteTest<StreamTest> {
 protected:
  void SetUp() override { control(*backend, "POST", "/__control/reset"); }
  std::string streamUrl() const { return backend->url() + "/api/aiproxy/stream"; }
  // Must be called before the request it is meant for. Scripts queue up, so several can wait for
  // several requests.
  void script(const json& def) { control(*backend, "POST", "/__control/scripts", def); }
};

TEST_F(StreamTest, ScriptedEventsArriveInOrderAtTheScriptedTimes) {
  script({{"path", "/api/aiproxy/stream"},
          {"kind", "main"},
          {"steps",
           {{{"text", "第一段"}},
            {{"sleep", 300}},
            {{"event", "reasoning"}, {"data", {{"text", "想一想"}}}},
            {{"sleep", 600}},
            {{"usage", {{"inputTokens", 7000}, {"outputTokens", 5}}}},
            {{"stop", "stop"}}}}});
  StreamReply r = stream(streamUrl(), mainTurn("你好"), auth());
  ASSERT_EQ(r.status, 200);
  // Six steps make four events, because the two sleeps send nothing themselves.
  ASSERT_EQ(r.events.size(), 4u) << r.body;
  EXPECT_EQ(r.events[0].name, "text");
  EXPECT_EQ(r.events[0].dataJson()["text"], "第一段");
  EXPECT_EQ(r.events[1].name, "reasoning");
  EXPECT_EQ(r.events[2].name, "usage");
  EXPECT_EQ(r.events[2].dataJson()["inputTokens"], 7000);
  EXPECT_EQ(r.events[3].dataJson()["reason"], "stop");
  // The scripted sleeps hold the events back at least that long.
  EXPECT_GE(r.events[1].atMs - r.events[0].atMs, 250);
  // The limit is below the scripted 600 ms because a late arrival of the earlier event shortens
  // the measured gap. There is no upper limit, so a slow machine does not fail the test.
  EXPECT_GE(r.events[2].atMs - r.events[1].atMs, 500);
  // The client can see the end of the reply before the record is finished, hence the wait for the
  // completed mark.
  json rec = waitForRequest(*backend, "/api/aiproxy/stream", [](const json& j) { return j["completed"] == true; });
  EXPECT_EQ(rec["kind"], "main");
  EXPECT_EQ(rec["eventsWritten"], 4);
  EXPECT_EQ(rec["disconnected"], false);
}

TEST_F(StreamTest, RawStepsAreSentByteForByte) {
  // Mixes both kinds of line ending, a comment line and data that is not JSON. Any parsing and
  // rewriting on the server's side would alter it.
  std::string raw = "event: text\r\ndata: {\"text\":\"a\"}\r\n\r\n: keep-alive\n\ndata: not json\n\n";
  script(
      {{"path", "/api/aiproxy/stream"}, {"steps", {{{"raw", raw}}, {{"rawBase64", "ZXZlbnQ6IHN0b3AKZGF0YToKCg=="}}}}});
  StreamReply r = stream(streamUrl(), mainTurn("x"), auth());
  // Compares the whole body instead of parsed events. The second step is given in Base64 and must
  // arrive decoded, directly after the first.
  EXPECT_EQ(r.body, raw + "event: stop\ndata:\n\n");
}

TEST_F(StreamTest, AHoldWaitsForItsReleaseAndAReleaseBeforeTheHoldCounts) {
  script({{"path", "/api/aiproxy/stream"}, {"steps", {{{"text", "之前"}}, {{"hold", "h1"}}, {{"text", "之后"}}}}});
  StreamReply held;
  // The request runs in its own thread because it blocks until the hold is released, and the
  // release has to come from this one.
  std::thread client([&] { held = stream(streamUrl(), mainTurn("你好"), auth()); });
  // The first event is out and the reply waits: nothing ends it but the release.
  json rec = waitForRequest(*backend, "/api/aiproxy/stream", [](const json& j) { return j["eventsWritten"] == 1; });
  // One event is written and the request is not complete, which shows the reply is waiting at the
  // hold.
  EXPECT_EQ(rec["completed"], false);
  control(*backend, "POST", "/__control/holds/h1");
  // The thread writes the reply object, so it may be read only after the join.
  client.join();
  ASSERT_EQ(held.events.size(), 2u) << held.body;
  EXPECT_EQ(held.events[1].dataJson()["text"], "之后");

  // Let go before any request reaches it: the step does not wait at all.
  control(*backend, "POST", "/__control/holds/h2");
  // This hold was released before the script even existed. If that release were forgotten, the
  // request below would be stuck.
  script({{"path", "/api/aiproxy/stream"}, {"steps", {{{"hold", "h2"}}, {{"text", "放行了"}}}}});
  StreamReply early = stream(streamUrl(), mainTurn("你好"), auth());
  ASSERT_EQ(early.events.size(), 1u) << early.body;
  EXPECT_EQ(early.events[0].dataJson()["text"], "放行了");
}

TEST_F(StreamTest, StallSendsNothingAfterTheHead) {
  // The head step sends status and headers at once, and the hang step then keeps the connection
  // open without a body.
  script({{"path", "/api/aiproxy/stream"}, {"steps", {{{"head", json::object()}}, {{"hang", true}}}}});
  // The client gives up after 800 ms; nothing in the script would end the reply.
  StreamReply r = stream(streamUrl(), mainTurn("你好"), auth(), 800);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty()) << r.body;
  EXPECT_NE(r.curlCode, 0);  // the client gave up
  // The server notices the departure only after the client has returned, so the record is polled
  // for it.
  json rec = waitForRequest(*backend, "/api/aiproxy/stream", [](const json& j) { return j["disconnected"] == true; });
  EXPECT_EQ(rec["disconnected"], true);
  // Just the body is counted: the client received a status, yet the number of bytes is 0.
  EXPECT_EQ(rec["bytesWritten"], 0);
  EXPECT_EQ(rec["completed"], false);
}

TEST_F(StreamTest, DelayBeforeTheHeadSendsNoStatus) {
  // Unlike a sleep after the first text, this delay comes before the head, so not even a status
  // goes out.
  script({{"path", "/api/aiproxy/stream"}, {"steps", {{{"delay", 10000}}, {{"text", "太晚了"}}}}});
  StreamReply r = stream(streamUrl(), mainTurn("你好"), auth(), 600);
  // Status 0 means that no status line arrived within the 600 ms, far less than the scripted 10
  // seconds.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.body.empty());
  json rec = waitForRequest(*backend, "/api/aiproxy/stream", [](const json& j) { return j["disconnected"] == true; });
  EXPECT_EQ(rec["disconnected"], true);
  // The server's record agrees that it never sent a status.
  EXPECT_EQ(rec["status"], 0);
}

TEST_F(StreamTest, DisconnectingClientIsRecordedAndTheServerCarriesOn) {
  // Several clients walk away mid-stream, during a sleep far longer than the wait below: the server
  // must notice while it sleeps, or the five disconnects are never seen in time.
  for (int i = 0; i < 5; ++i) {
    // One script per client, because each request uses one up.
    script({{"path", "/api/aiproxy/stream"}, {"steps", {{{"text", "开头"}}, {{"sleep", 120000}}, {{"text", "结尾"}}}}});
  }
  std::vector<std::thread> clients;
  // The vector has its full size before the threads start, so each writes to its own element and
  // nothing is moved. No lock is needed.
  std::vector<StreamReply> replies(5);
  for (int i = 0; i < 5; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The last
    // argument makes the client leave after one event.
    clients.emplace_back([&, i] { replies[i] = stream(streamUrl(), mainTurn("你好"), auth(), 10000, 1); });
  }
  for (auto& t : clients) t.join();
  for (const auto& r : replies) {
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].dataJson()["text"], "开头");
  }
  auto t0 = std::chrono::steady_clock::now();
  json reqs;
  for (;;) {
    reqs = control(*backend, "GET", "/__control/requests?path=/api/aiproxy/stream")["requests"];
    int gone = 0;
    for (const auto& j : reqs) gone += j["disconnected"] == true;
    // Gives up after 60 seconds, half of the scripted sleep, so the five disconnects cannot be put
    // down to the sleep having ended. On a timeout the checks below fail instead of the loop
    // running on.
    if (gone == 5 || std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& j : reqs) {
    EXPECT_EQ(j["disconnected"], true);
    EXPECT_EQ(j["completed"], false);
    // Just the opening text was written; the closing text after the sleep must never be counted.
    EXPECT_EQ(j["eventsWritten"], 1);
    EXPECT_TRUE(j["disconnectedAt"].is_string());
  }
  EXPECT_TRUE(backend->alive());
  // A further request shows that the server still answers, not merely that its process exists.
  EXPECT_EQ(get(backend->url() + "/api/me", auth()).status, 200);
}

TEST_F(StreamTest, ClientLeavingTheBuiltInAnswerDoesNotHurtTheServer) {
  // A backend of its own, with a pause between chunks, keeps the built-in answer running when the
  // client leaves after two events.
  Backend slow({"--chunk-delay-ms", "40"});
  Session s = signIn(slow);
  StreamReply r = stream(slow.url() + "/api/aiproxy/stream", mainTurn("讲个故事"), {bearer(s.accessToken)}, 10000, 2);
  EXPECT_EQ(r.events.size(), 2u);
  json rec = waitForRequest(slow, "/api/aiproxy/stream", [](const json& j) { return j["disconnected"] == true; });
  EXPECT_EQ(rec["disconnected"], true);
  // The same server must then deliver a complete answer to its last event.
  StreamReply full = stream(slow.url() + "/api/aiproxy/stream", oneUser("随便"), {bearer(s.accessToken)});
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.events.back().name, "stop");
}

TEST_F(StreamTest, DestroyResetsTheConnectionMidBody) {
  // Here the server breaks the connection, after the first text has gone out.
  script({{"path", "/api/aiproxy/stream"}, {"steps", {{{"text", "半句"}}, {{"destroy", true}}}}});
  StreamReply r = stream(streamUrl(), mainTurn("你好"), auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.text(), "半句");
  // Status and text did arrive, so the transfer error is the client's sign that the reply was cut
  // short.
  EXPECT_NE(r.curlCode, 0);
  json rec = waitForRequest(*backend, "/api/aiproxy/stream", [](const json& j) { return j["destroyed"] == true; });
  EXPECT_EQ(rec["destroyed"], true);
  // The record tells the two endings apart: destroyed is the server's doing, disconnected the
  // client's.
  EXPECT_EQ(rec["disconnected"], false);
  EXPECT_EQ(get(backend->url() + "/api/me", auth()).status, 200);
}

TEST_F(StreamTest, ScriptedHttpFailuresOnTheStream) {
  struct Case {
    int status;
    json body;
  };
  // The bodies come in two forms: a plain text and objects, which are sent as JSON.
  for (const Case& c : {Case{503, "upstream busy"}, Case{400, {{"message", "maximum context length exceeded"}}},
                        Case{401, {{"message", "未登录或登录已过期"}}}}) {
    script({{"path", "/api/aiproxy/stream"}, {"steps", {{{"status", c.status}, {"body", c.body}}}}});
    StreamReply r = stream(streamUrl(), mainTurn("你好"), auth());
    EXPECT_EQ(r.status, c.status);
    // A string body must arrive without JSON quotes, while an object is compared in its serialized
    // form.
    EXPECT_EQ(r.body, c.body.is_string() ? c.body.get<std::string>() : c.body.dump());
  }
  // 204 without a body.
  script({{"path", "/api/aiproxy/stream"}, {"steps", {{{"status", 204}}}}});
  StreamReply empty = stream(streamUrl(), mainTurn("你好"), auth());
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(empty.body.empty());
}

TEST_F(StreamTest, ScriptsSelectByKindAndLeaveOtherKindsAlone) {
  script({{"path", "/api/aiproxy/stream"},
          {"kind", "title"},
          {"steps", {{{"text", "{\"title\":\"脚本标题\"}"}}, {{"stop", "stop"}}}}});
  // The title script is already queued, yet a main turn has to pass it by and get the built-in
  // answer.
  StreamReply main = stream(streamUrl(), mainTurn("你好"), auth());
  EXPECT_NE(main.text().find("本地演示后端"), std::string::npos);
  // The demo answer's hint names a tool that every chat turn offers.
  EXPECT_NE(main.text().find("`/tool get_current_time {\"format\":\"human\"}`"), std::string::npos);
  // It shows the rich rendering: a diagram, a formula between backslash parentheses, a task list.
  EXPECT_NE(main.text().find("```mermaid\ngraph LR\n"), std::string::npos);
  EXPECT_NE(main.text().find("\\(a^2 + b^2 = c^2\\)"), std::string::npos);
  EXPECT_NE(main.text().find("- [x] "), std::string::npos);
  // The framing of the conversation and the request for one line of JSON make this a title
  // request. The body has no field that says so.
  std::string titlePrompt = "为对话起标题。\n──── 对话内容 ────\n用户:你好\n──── 对话结束 ────\n只输出一行 JSON:";
  StreamReply title = stream(streamUrl(), oneUser(titlePrompt, {{"temperature", 0.3}}), auth());
  EXPECT_EQ(title.text(), "{\"title\":\"脚本标题\"}");
  // An empty queue confirms that the title request used the script up.
  EXPECT_TRUE(control(*backend, "GET", "/__control/scripts")["scripts"].empty());
}

TEST_F(StreamTest, ScriptsMatchOnRequestContent) {
  script({{"path", "/api/aiproxy/stream"},
          {"match", {{"hasMaxOutputTokens", true}, {"lastUserContains", "继续"}}},
          {"steps", {{{"error", {{"code", "length"}, {"message", "max_output_tokens"}}}}}}});
  // The text matches but no output limit is set. Both conditions must hold, so the script stays
  // queued and the built-in answer is sent.
  StreamReply plain = stream(streamUrl(), mainTurn("请继续"), auth());
  EXPECT_EQ(plain.events.back().name, "stop");
  json raised = mainTurn("请继续");
  raised["maxOutputTokens"] = 65536;
  StreamReply r = stream(streamUrl(), raised, auth());
  // The error is the only event: a script that ends in an error gets no stop event added.
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].name, "error");
  EXPECT_EQ(r.events[0].dataJson()["code"], "length");
}

TEST_F(StreamTest, ScriptsScopedToAnAccountServeOnlyThatAccount) {
  Session first = signIn(*backend, "13800138001");
  Session second = signIn(*backend, "13900139002");
  const std::vector<std::string> firstAuth{bearer(first.accessToken)}, secondAuth{bearer(second.accessToken)};
  script({{"path", "/api/aiproxy/stream"},
          {"phone", "13800138001"},
          {"steps", {{{"text", "甲的回复"}}, {{"stop", "stop"}}}}});
  script({{"path", "/api/aiproxy/stream"},
          {"phone", "13900139002"},
          {"steps", {{{"text", "乙的回复"}}, {{"stop", "stop"}}}}});
  script({{"path", "/api/aiproxy/stream"}, {"steps", {{{"text", "谁都可以"}}, {{"stop", "stop"}}}}});

  // The second account is served its own script although the first one's is queued ahead.
  EXPECT_EQ(stream(streamUrl(), mainTurn("你好"), secondAuth).text(), "乙的回复");
  // The default account has no script of its own: it takes the unscoped one.
  EXPECT_EQ(stream(streamUrl(), mainTurn("你好"), auth()).text(), "谁都可以");
  // Taken last, although this script was queued first: the two other accounts did not use it up.
  EXPECT_EQ(stream(streamUrl(), mainTurn("你好"), firstAuth).text(), "甲的回复");
  // The second account's own script and the unscoped one are both spent by now, so it falls back
  // to the built-in answer.
  EXPECT_NE(stream(streamUrl(), mainTurn("你好"), secondAuth).text().find("本地演示后端"), std::string::npos);

  // An expired token still names its account, so a scripted renewal reaches the right one.
  control(*backend, "POST", "/__control/auth/expire-access", {{"phone", "13800138001"}});
  script({{"path", "/api/me"}, {"phone", "13800138001"}, {"steps", {{{"status", 418}, {"body", "甲"}}}}});
  // Another account asks for the same path first and must neither get the scripted reply nor use
  // it up.
  EXPECT_EQ(get(backend->url() + "/api/me", secondAuth).status, 200);
  // The unusual status can come only from the script, so the expired token was still matched to
  // its account.
  EXPECT_EQ(get(backend->url() + "/api/me", firstAuth).status, 418);

  // Before sign-in the request's phone field names the account; a refresh its token's owner.
  script(
      {{"path", "/api/auth/send-sms"}, {"phone", "13700137003"}, {"steps", {{{"status", 429}, {"body", "稍后再试"}}}}});
  script({{"path", "/api/auth/refresh"}, {"phone", "13900139002"}, {"steps", {{{"status", 503}, {"body", "忙"}}}}});
  // A different number goes through normally and leaves the script for the next request.
  EXPECT_EQ(postJson(backend->url() + "/api/auth/send-sms", {{"phone", "13600136004"}}).status, 200);
  EXPECT_EQ(postJson(backend->url() + "/api/auth/send-sms", {{"phone", "13700137003"}}).status, 429);
  EXPECT_EQ(postJson(backend->url() + "/api/auth/refresh", {{"refreshToken", first.refreshToken}}).status, 200);
  EXPECT_EQ(postJson(backend->url() + "/api/auth/refresh", {{"refreshToken", second.refreshToken}}).status, 503);
  // All scripts of this test have found their account by now.
  EXPECT_TRUE(control(*backend, "GET", "/__control/scripts")["scripts"].empty());

  // The request log can be read for one account.
  json mine = control(*backend, "GET", "/__control/requests?path=/api/aiproxy/stream&phone=13900139002")["requests"];
  // The second account made two stream requests, one scripted and one built-in; those of the other
  // accounts are filtered out.
  ASSERT_EQ(mine.size(), 2u);
  for (const auto& r : mine) EXPECT_EQ(r["phone"], "13900139002");

  // A number, an empty string and null are refused, so a mistyped filter cannot quietly become a
  // script for everyone. The request is posted directly because its status is what matters here.
  for (const json& bad : {json(13800138001LL), json(""), json(nullptr)}) {
    HttpReply r =
        postJson(backend->url() + "/__control/scripts", {{"path", "/api/me"}, {"phone", bad}, {"steps", json::array()}},
                 {std::string("X-Kelvro-Control-Token: ") + kControlToken});
    EXPECT_EQ(r.status, 400) << bad.dump();
  }
}

// Pairs a request body with the kind the backend should log for it and a check on the joined text
// of the reply.
struct KindCase {
  std::string kind;
  json body;
  std::function<void(const std::string& text)> check;
};

// The table covers each kind with a typical body. One loop then checks the parts they share: the
// closing events, the logged kind and the case's own test of the text.
TEST_F(StreamTest, EveryRequestKindGetsAParsableDefaultAnswer) {
  std::vector<KindCase> cases = {
      {"main", mainTurn("你好"),
       [](const std::string& t) {
         EXPECT_NE(t.find("## "), std::string::npos);
         EXPECT_NE(t.find("```"), std::string::npos);
       }},
      {"subagent",
       {{"modelId", "deepseek-v4-flash"},
        {"messages", {{{"role", "user"}, {"content", "查一下目录"}}}},
        {"systemPromptSections", {"你是 云雀阁AI 的子 agent。完成任务后用最后一段文本输出结论。"}},
        {"tools", {{{"name", "glob"}}}},
        {"reasoning", {{"enabled", false}, {"effort", "off"}, {"showTrace", true}}}},
       [](const std::string& t) { EXPECT_NE(t.find("查一下目录"), std::string::npos); }},
      {"title",
       oneUser("给对话起标题。\n──── 对话内容 ────\n用户:帮我写一份周报\nAI:好的\n──── 对话结束 ────\n只输出一行 JSON:",
               {{"temperature", 0.3}}),
       [](const std::string& t) {
         // Text that is not valid JSON throws here and fails the test. The title expected is the
         // user's first message in the framed conversation.
         json j = json::parse(t);
         std::string title = j["title"];
         EXPECT_EQ(title, "帮我写一份周报");
       }},
      {"summary",
       {{"modelId", "deepseek-v4-flash"},
        {"systemPromptSections", {"总结格式说明"}},
        {"messages", {{{"role", "user"}, {"content", "请按上面给的格式总结以下对话历史：\n\n### [1] user\n你好"}}}}},
       [](const std::string& t) {
         // The size is in bytes, and a Chinese character takes three in UTF-8, so 100 bytes are
         // about 33 characters.
         EXPECT_GE(t.size(), 100u);
         for (const char* h : {"## 主题", "## 关键决策", "## 已完成", "## 待办 / 阻塞", "## 重要事实 / 数据"})
           EXPECT_NE(t.find(h), std::string::npos) << h;
       }},
      {"memory_extraction",
       oneUser("根据以下用户与 AI 的对话,提取值得长期记住的事实。\n规则:\n── 对话内容 ──\n用户: 我喜欢蓝色\n── "
               "对话结束 ──\n\nJSON 数组:",
               {{"temperature", 0}}),
       [](const std::string& t) { EXPECT_EQ(t, "[]"); }},
      {"consolidation",
       oneUser(
           "你是记忆整理助手。去重合并。\n── 记忆列表 ──\n[1] name:a | type:user\ncontent:b\n── 结束 ──\n\nJSON 数组:",
           {{"temperature", 0}}),
       [](const std::string& t) { EXPECT_EQ(t, "[]"); }},
      {"library_summary",
       oneUser("请为下面这份资料写一段简短摘要(80-150 "
               "字),让老师快速判断它讲的是什么、能用在什么场景。\n要求:\n文件名:光合作用.pdf\n正文:\n植物……",
               {{"temperature", 0.3}, {"maxOutputTokens", 300}}),
       [](const std::string& t) { EXPECT_NE(t.find("光合作用.pdf"), std::string::npos); }},
      {"web_extraction",
       {{"modelId", "deepseek-v4-flash"},
        {"systemPrompt", "你是中文网页内容摘要助手。\n任务:……"},
        {"temperature", 0.3},
        {"messages",
         {{{"role", "user"},
           {"content", "目标 URL: https://example.com/a\n用户 prompt: 价格\n网页正文(markdown):\n# 标题\n正文"}}}}},
       [](const std::string& t) {
         // The heading must open the answer, not merely occur in it.
         EXPECT_EQ(t.rfind("## 摘要", 0), 0u);
         EXPECT_NE(t.find("https://example.com/a"), std::string::npos);
       }},
      {"animation_writer",
       {{"modelId", "deepseek-v4-flash"},
        {"systemPrompt", "你是一个概念可视化动画编剧。"},
        {"temperature", 0.4},
        {"messages",
         {{{"role", "user"},
           {"content", "请为以下主题生成动画剧本:\n\n主题:勾股定理\n期望总时长:约 30 秒(你可微调)"}}}}},
       [](const std::string& t) {
         json j = json::parse(t);
         EXPECT_EQ(j["topic"], "勾股定理");
         // On failure this leaves only the lambda, which keeps the size and loop below from
         // working on something that is not an array.
         ASSERT_TRUE(j["scenes"].is_array());
         EXPECT_EQ(j["scenes"].size(), 2u);
         for (const auto& s : j["scenes"]) {
           for (const char* k : {"title", "narration", "visualHint"}) EXPECT_TRUE(s[k].is_string()) << k;
           EXPECT_TRUE(s["durationSec"].is_number());
         }
       }},
      {"animation_director",
       {{"modelId", "deepseek-v4-flash"},
        {"systemPrompt", "你是一个 HTML/CSS/JS 动画导演。"},
        {"temperature", 0.5},
        {"messages", {{{"role", "user"}, {"content", "# 动画剧本\n主题:<勾股>\n总时长:30 秒"}}}}},
       [](const std::string& t) {
         EXPECT_NE(t.find("<html"), std::string::npos);
         // The topic contains angle brackets on purpose: placed in the page unescaped, they would
         // be read as a tag.
         EXPECT_NE(t.find("&lt;勾股&gt;"), std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    StreamReply r = stream(streamUrl(), c.body, auth());
    ASSERT_EQ(r.status, 200) << r.body;
    // Needed before the access to the second-last event below, whose index would wrap around with
    // fewer than two.
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_EQ(r.events.back().name, "stop");
    EXPECT_EQ(r.events.back().dataJson()["reason"], "stop");
    // The end of each reply is fixed: usage comes directly before stop.
    EXPECT_EQ(r.events[r.events.size() - 2].name, "usage");
    c.check(r.text());
    json rec = waitForRequest(*backend, "/api/aiproxy/stream", [](const json& j) { return j["completed"] == true; });
    // None of the bodies names its kind, so the backend must have worked it out from prompts,
    // tools and other fields.
    EXPECT_EQ(rec["kind"], c.kind);
  }
}

// First has two slash commands in the user's text turned into tool calls, then sends a tool result
// back and expects a final answer that uses it.
TEST_F(StreamTest, DemoToolCallsAndTheFollowUpStep) {
  json body = mainTurn("帮我读文件\n/tool read_file {\"path\":\"笔记.txt\"}\n/tool glob {\"pattern\":\"*.md\"}");
  body["reasoning"] = {{"enabled", true}, {"effort", "high"}, {"showTrace", true}};
  StreamReply r = stream(streamUrl(), body, auth());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.events.front().name, "reasoning");
  std::map<std::string, std::string> args, names;
  std::vector<std::string> order;
  for (const auto& e : r.events) {
    if (e.name != "tool_call") continue;
    json d = e.dataJson();
    std::string id = d["id"];
    // The id is noted before the next statement adds it to the map, so each call enters the order
    // once, at its first fragment.
    if (!args.count(id)) order.push_back(id);
    // Arguments can arrive in pieces under the same id and are valid JSON only once joined:
    // {"path": and then "a.txt"} make one object. An event without a piece adds nothing.
    args[id] += d.value("argumentsPartial", "");
    // The name is taken from whichever events carry it; later fragments may leave it out.
    if (d.contains("name")) names[id] = d["name"];
  }
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(names[order[0]], "read_file");
  EXPECT_EQ(json::parse(args[order[0]]), (json{{"path", "笔记.txt"}}));
  // The turn offers only read_file, so the demo command also works for a tool that is not in the
  // list.
  EXPECT_EQ(names[order[1]], "glob");
  // This reason tells the client to run the tools and continue, where a finished answer ends with
  // "stop".
  EXPECT_EQ(r.events.back().dataJson()["reason"], "tool_calls");

  json step2 = mainTurn("帮我读文件");
  // The follow-up repeats the call with the id from the first reply, and the tool message refers
  // to that same id. This link joins the result to its call.
  step2["messages"].push_back(
      {{"role", "assistant"},
       {"content", "好的"},
       {"toolCalls", {{{"id", order[0]}, {"name", "read_file"}, {"argumentsJson", args[order[0]]}}}}});
  step2["messages"].push_back({{"role", "tool"}, {"toolCallId", order[0]}, {"content", "文件内容：今天天气很好"}});
  StreamReply r2 = stream(streamUrl(), step2, auth());
  // The answer must quote the tool's result and name the tool, which a fixed text could not do.
  EXPECT_NE(r2.text().find("今天天气很好"), std::string::npos);
  EXPECT_NE(r2.text().find("read_file"), std::string::npos);
  EXPECT_EQ(r2.events.back().dataJson()["reason"], "stop");
}

TEST_F(StreamTest, DemoErrorCommandSendsAnErrorEvent) {
  // The first word after the command becomes the error code and the rest its message.
  StreamReply r = stream(streamUrl(), mainTurn("/error overloaded 服务繁忙"), auth());
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.back().name, "error");
  EXPECT_EQ(r.events.back().dataJson()["code"], "overloaded");
  EXPECT_EQ(r.events.back().dataJson()["message"], "服务繁忙");
}

TEST_F(StreamTest, StreamNeedsSignInAndAMessageList) {
  // No token is passed here, so the request stops at the sign-in check.
  EXPECT_EQ(stream(streamUrl(), mainTurn("你好")).status, 401);
  // With a valid sign-in, a text in place of the message list gives an ordinary JSON error with
  // status 400, not an event in a stream.
  StreamReply bad = stream(streamUrl(), {{"modelId", "x"}, {"messages", "不是数组"}}, auth());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["message"], "messages 必须是数组");
}

}  // namespace
}  // namespace kbt
