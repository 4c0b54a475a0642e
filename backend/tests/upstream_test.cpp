// Configured models: the stand-in against a small OpenAI-compatible service on loopback. The
// requests it sends, the page's events it makes of the streamed answers, the failures, the
// page's stop reaching the service, embeddings and images, and the key staying inside.
#include "models_suite.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace kbt {
namespace {

namespace fs = std::filesystem;

// The variable's name goes into the models file and its value into the environment, so the tests
// can look for the two separately: an error message must contain the name and must not contain the
// value.
const char* kKeyEnv = "KELVRO_TEST_UPSTREAM_KEY";
const char* kKey = "sk-test-7f3a9c1e55d2-SECRET";

// Binary mode and stream-buffer iterators keep whitespace and line ends as they are. A file that
// cannot be opened gives an empty string and no error, so a caller that searches the text for
// something absent has to check first that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The search goes on one character after a hit, not after its end, so overlapping matches count
// too: "aa" is found twice in "aaa". No hit gives 0.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The entries differ on purpose. real-chat has a base URL ending in a slash, a key, an extra
// header and an effort map; real-vision has a bare URL, no key and no map; real-down points at the
// port given by the caller. Their order matters as well: the catalog is compared in it, and a
// request for an unknown model is expected to go to the first entry.
json modelsFile(const std::string& base, int downPort) {
  // In these nested braces the JSON library makes an object of a list whose elements are all pairs
  // starting with a string, and an array of other lists. So {"off", "high", "max"} is an array,
  // while the braces around one entry's pairs make an object; dropping a level can silently change
  // the kind.
  return {
      {"models",
       {{{"id", "real-chat"},
         {"provider", "local"},
         {"vendorModel", "fake-chat-1"},
         {"displayName", "真模型"},
         {"tokenCostMultiplier", 2},
         {"supportsTools", true},
         {"supportsReasoning", true},
         {"supportedReasoningEfforts", {"off", "high", "max"}},
         {"contextWindow", 32000},
         {"upstream",
          {{"baseUrl", base + "/"},
           {"model", "fake-chat-1"},
           {"apiKeyEnv", kKeyEnv},
           {"headers", {{"X-Extra", "yes"}}},
           {"reasoningEffort", {{"high", "medium"}, {"max", "high"}}}}}},
        {{"id", "real-vision"}, {"supportsVision", true}, {"upstream", {{"baseUrl", base}, {"model", "fake-vision"}}}},
        {{"id", "real-down"},
         {"upstream", {{"baseUrl", "http://127.0.0.1:" + std::to_string(downPort) + "/v1"}, {"model", "x"}}}}}},
      {"embedding", {{"baseUrl", base}, {"model", "fake-embed"}, {"apiKeyEnv", kKeyEnv}, {"dimension", 8}}},
      {"vision", "real-vision"}};
}

// The fixture passes itself as the template argument, so the base can use the static functions
// declared here. They are static because the suite's backend is started before a test object
// exists, and public because they are reached by class name from the base.
class UpstreamTest : public ModelsSuiteTest<UpstreamTest> {
 public:
  // The key has to be in this process's environment before the backend is started, since a child
  // process gets its copy of the environment at that moment. The kbt:: is needed: inside the class
  // the plain name means this one-argument member, not the two-argument function above.
  static json modelsFile(const std::string& base) {
    setenv(kKeyEnv, kKey, 1);
    return kbt::modelsFile(base, closedPort());
  }
  // Puts the state file into the suite's directory under a fixed name, which
  // KeyNeverLeavesTheProcess later opens to search it for the key.
  static std::vector<std::string> backendArgs(const fs::path& dir) {
    return {"--state", (dir / "state.json").string()};
  }

 protected:
  // Signs the request with the suite's session. With stopAfter at 0 the tests get the complete
  // answer; the page's stop is played by passing 1, which leaves after the first event.
  StreamReply ask(const json& body, long timeoutMs = 15000, std::size_t stopAfter = 0) {
    return stream(url("/api/aiproxy/stream"), body, auth(), timeoutMs, stopAfter);
  }
  // A minimal one-message turn with reasoning switched off. A test that needs an effort, tools or
  // a longer conversation in the request writes its own body.
  static json turn(const std::string& model, const std::string& text) {
    return {{"modelId", model},
            {"messages", {{{"role", "user"}, {"content", text}}}},
            {"systemPromptSections", {"身份", "规则"}},
            {"reasoning", {{"enabled", false}, {"effort", "off"}, {"showTrace", true}}}};
  }
  // Answers every request with one text chunk, a stop and [DONE].
  static void answerWith(const std::string& text) {
    // The text is captured by value because the handler runs later, when a request arrives and
    // this function has already returned.
    fake->setHandler([text](const UpstreamRequest&, UpstreamConn& c) {
      c.head();
      c.event(deltaChunk({{"content", text}}));
      c.event(deltaChunk(json::object(), "stop"));
      c.done();
    });
  }
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. A wrong status
  // is therefore reported with the body, and the body is still parsed afterwards.
  json getJsonData(const std::string& fullUrl) const {
    HttpReply r = get(fullUrl, auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.bodyJson()["data"];
  }
  // Today's usage row of a model (zeros when it has none yet).
  json usageOf(const std::string& model) const {
    // The zero row has the same fields as a real one, so a caller can subtract before from after
    // even when the model had no calls yet. The backend and its account are shared by the suite,
    // so absolute counts would depend on which tests ran earlier.
    json row = {{"rawInputTokens", 0}, {"rawOutputTokens", 0}, {"cachedReadTokens", 0}, {"callCount", 0}};
    json rows = getJsonData(url("/api/usage/by-model?days=1"))["rows"];
    for (const auto& r : rows)
      if (r["model"] == model && r["source"] == "llm") row = r;
    return row;
  }
};

// Keeps the order of arrival and parses the payloads, so one comparison with an expected list
// checks names, contents and sequence together, whatever the key order in the JSON text.
std::vector<std::pair<std::string, json>> eventsOf(const StreamReply& r) {
  std::vector<std::pair<std::string, json>> out;
  for (const auto& e : r.events) out.emplace_back(e.name, e.dataJson());
  return out;
}

TEST_F(UpstreamTest, RequestCarriesTheConversationInTheServicesFormat) {
  answerWith("好");
  // The empty middle section must leave no trace: the expected system message has one blank line
  // between the two others, not two. The assistant's empty content beside a tool call is expected
  // as null, and the later system message stays at its place in the conversation.
  json body = {
      {"modelId", "real-chat"},
      {"systemPromptSections", {"第一节", "", "第二节"}},
      {"messages",
       {{{"role", "user"}, {"content", "读一下 a.txt"}},
        {{"role", "assistant"},
         {"content", ""},
         {"reasoningContent", "先读文件"},
         {"toolCalls", {{{"id", "call_a"}, {"name", "read_file"}, {"argumentsJson", "{\"path\":\"a.txt\"}"}}}}},
        {{"role", "tool"}, {"toolCallId", "call_a"}, {"content", "文件内容"}},
        {{"role", "system"}, {"content", "## 历史对话摘要"}},
        {{"role", "user"}, {"content", "继续"}}}},
      {"tools",
       {{{"name", "read_file"},
         {"description", "读取文件"},
         {"parametersJsonSchema",
          R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"}}}},
      {"temperature", 0.3},
      {"maxOutputTokens", 65536},
      {"reasoning", {{"enabled", true}, {"effort", "high"}, {"showTrace", true}}}};
  StreamReply r = ask(body);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(fake->waitForRequests(1), 1u);
  // A copy, because the recorded requests are cleared further down for the second half of the
  // test.
  UpstreamRequest req = fake->requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.headers["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(req.headers["x-extra"], "yes");
  json up = req.bodyJson();
  EXPECT_EQ(up["model"], "fake-chat-1");
  EXPECT_EQ(up["stream"], true);
  EXPECT_EQ(up["stream_options"]["include_usage"], true);
  EXPECT_EQ(up["temperature"], 0.3);
  EXPECT_EQ(up["max_tokens"], 65536);
  // The page's "high" goes through the entry's effort map and becomes "medium". The map is applied
  // once, from the page's word to the service's, and the page's own word must not get through.
  EXPECT_EQ(up["reasoning_effort"], "medium");
  json expected = json::parse(R"([
    {"role":"system","content":"第一节\n\n第二节"},
    {"role":"user","content":"读一下 a.txt"},
    {"role":"assistant","content":null,"reasoning_content":"先读文件",
     "tool_calls":[{"id":"call_a","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]},
    {"role":"tool","tool_call_id":"call_a","content":"文件内容"},
    {"role":"system","content":"## 历史对话摘要"},
    {"role":"user","content":"继续"}])");
  EXPECT_EQ(up["messages"], expected) << up["messages"].dump(1);
  json tool = up["tools"][0];
  EXPECT_EQ(tool["type"], "function");
  EXPECT_EQ(tool["function"]["name"], "read_file");
  // The schema came from the page as a string of JSON. Looking up "required" in it works only if
  // it was parsed and sent as an object, not passed on as text.
  EXPECT_EQ(tool["function"]["parameters"]["required"], json({"path"}));

  // A model that takes images gets the image as a data URL; without reasoning, no effort is sent.
  fake->clear();
  json image = {
      {"modelId", "real-vision"},
      {"messages",
       {{{"role", "user"},
         {"contentBlocks",
          {{{"type", "text"}, {"text", "这是什么"}},
           {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBOR"}}}}}}}}},
      {"reasoning", {{"enabled", false}, {"effort", "off"}, {"showTrace", true}}}};
  ask(image);
  ASSERT_EQ(fake->waitForRequests(1), 1u);
  json vision = fake->requests()[0].bodyJson();
  EXPECT_EQ(vision["model"], "fake-vision");
  EXPECT_EQ(vision["messages"][0]["content"], json::parse(R"([{"type":"text","text":"这是什么"},
    {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR"}}])"));
  // The request has reasoning disabled, and real-vision's entry names no key variable, so both the
  // field and the header must be missing rather than empty. count() looks without inserting a
  // header.
  EXPECT_FALSE(vision.contains("reasoning_effort"));
  EXPECT_FALSE(fake->requests()[0].headers.count("authorization"));
}

TEST_F(UpstreamTest, AnswerStreamsBackAsThePagesEvents) {
  fake->setHandler([](const UpstreamRequest&, UpstreamConn& c) {
    c.head();
    // This opening chunk with empty text must not become an event: the expected list begins with
    // the reasoning.
    c.event(deltaChunk({{"role", "assistant"}, {"content", ""}}));
    c.event(deltaChunk({{"reasoning_content", "想一想"}}));
    c.event(deltaChunk({{"content", "我来"}}));
    c.event(deltaChunk({{"content", "读取。"}}));
    // Two calls at once; the first one's arguments over several chunks, the name only at first.
    c.event(deltaChunk({{"tool_calls",
                         {{{"index", 0},
                           {"id", "call_x"},
                           {"type", "function"},
                           {"function", {{"name", "read_file"}, {"arguments", ""}}}}}}}));
    // From here on the chunks for the first call carry just the index. The backend has to remember
    // that index 0 is call_x and put that id on the event for the page.
    c.event(deltaChunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "{\"pa"}}}}}}}));
    // The second call opens while the first one's arguments are still incomplete, so the pieces
    // must be kept apart by index and not added to the latest call. It has no arguments field at
    // all, the first had an empty one, and neither yields an argumentsPartial.
    c.event(deltaChunk({{"tool_calls", {{{"index", 1}, {"id", "call_y"}, {"function", {{"name", "list_files"}}}}}}}));
    c.event(deltaChunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "th\":\"a.txt\"}"}}}}}}}));
    c.event(deltaChunk({{"tool_calls", {{{"index", 1}, {"function", {{"arguments", "{}"}}}}}}}));
    c.event(deltaChunk(json::object(), "tool_calls"));
    // The usage comes after the finish reason, in a chunk with no choices. The page is expected to
    // get usage first and stop last, so the stop cannot be sent on as soon as the reason is seen,
    // and an empty choices array must be accepted.
    c.event(
        {{"choices", json::array()},
         {"usage",
          {{"prompt_tokens", 1200}, {"completion_tokens", 35}, {"prompt_tokens_details", {{"cached_tokens", 800}}}}}});
    c.done();
  });
  // Taken before the call, so that charges from earlier tests of the suite drop out of the
  // difference.
  json before = usageOf("real-chat");
  StreamReply r = ask(turn("real-chat", "读 a.txt"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::pair<std::string, json>> expected = {
      {"reasoning", {{"text", "想一想"}}},
      {"text", {{"text", "我来"}}},
      {"text", {{"text", "读取。"}}},
      {"tool_call", {{"id", "call_x"}, {"name", "read_file"}}},
      {"tool_call", {{"id", "call_x"}, {"argumentsPartial", "{\"pa"}}},
      {"tool_call", {{"id", "call_y"}, {"name", "list_files"}}},
      {"tool_call", {{"id", "call_x"}, {"argumentsPartial", "th\":\"a.txt\"}"}}},
      {"tool_call", {{"id", "call_y"}, {"argumentsPartial", "{}"}}},
      {"usage", {{"inputTokens", 1200}, {"outputTokens", 35}, {"cacheReadTokens", 800}}},
      {"stop", {{"reason", "tool_calls"}}}};
  EXPECT_EQ(eventsOf(r), expected) << r.body;

  // The account is charged the service's own counts.
  json after = usageOf("real-chat");
  for (const char* key : {"rawInputTokens", "rawOutputTokens", "cachedReadTokens", "callCount"}) {
    SCOPED_TRACE(key);
    // The cached tokens are part of the input and are not subtracted: 1200 in and 800 cached must
    // add 1200 to rawInputTokens, not 400. callCount grows by 1 for the whole exchange, however
    // many chunks it had.
    EXPECT_EQ(
        after[key].get<long long>() - before[key].get<long long>(),
        json({{"rawInputTokens", 1200}, {"rawOutputTokens", 35}, {"cachedReadTokens", 800}, {"callCount", 1}})[key]);
  }
}

TEST_F(UpstreamTest, ToolCallsWithoutIdsGetOneIdPerIndexAndTheReasonOfTheService) {
  // Neither chunk gives an id, so the backend has to make one up at the first and use it again for
  // the same index.
  fake->setHandler([](const UpstreamRequest&, UpstreamConn& c) {
    c.head();
    c.event(deltaChunk({{"tool_calls", {{{"index", 0}, {"function", {{"name", "a"}, {"arguments", "{\"x\""}}}}}}}));
    c.event(deltaChunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", ":1}"}}}}}}}));
    c.event(deltaChunk({{"content", "截断了"}}, "length"));
    c.done();
  });
  StreamReply r = ask(turn("real-chat", "x"));
  auto events = eventsOf(r);
  // Two tool call pieces, one text and the stop. The count is asserted because the lines below
  // index into the list.
  ASSERT_EQ(events.size(), 4u) << r.body;
  std::string id = events[0].second["id"];
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(events[1].second["id"], id);
  // The pieces are passed on as they came, and only joined do they form valid JSON: {"x" and :1}
  // give {"x":1}.
  EXPECT_EQ(
      events[0].second["argumentsPartial"].get<std::string>() + events[1].second["argumentsPartial"].get<std::string>(),
      "{\"x\":1}");
  EXPECT_EQ(events[2].second["text"], "截断了");
  // The service's own reason is kept: tool calls were seen, yet the stop says "length" and not
  // "tool_calls".
  EXPECT_EQ(events[3], (std::pair<std::string, json>{"stop", {{"reason", "length"}}}));  // no usage from the service
}

TEST_F(UpstreamTest, EventsReachThePageBeforeTheServiceFinishes) {
  // The service holds the rest of its answer back until the stand-in has written the first
  // event to the page: an answer buffered whole would never get there.
  Backend* b = backend;
  // Written by the handler and read after ask() returns. The handler sets it before it sends the
  // last chunk, and ask() waits for that chunk, so the value is settled by then.
  bool sawFirstEventFirst = false;
  fake->setHandler([b, &sawFirstEventFirst](const UpstreamRequest&, UpstreamConn& c) {
    c.head();
    c.event(deltaChunk({{"content", "第一段"}}));
    // This wait of 10 seconds is shorter than ask()'s 15, so a backend that buffers the answer
    // fails on the flag below and not on a client timeout that would hide the cause.
    json rec = waitForRequest(
        *b, "/api/aiproxy/stream", [](const json& j) { return j["eventsWritten"].get<int>() >= 1; }, 10000);
    // The condition is tested again on the returned record, so the flag tells whether it held and
    // not merely that the wait is over.
    sawFirstEventFirst = rec["eventsWritten"].get<int>() >= 1;
    c.event(deltaChunk({{"content", "第二段"}}, "stop"));
    c.done();
  });
  StreamReply r = ask(turn("real-chat", "x"));
  EXPECT_EQ(r.text(), "第一段第二段");
  EXPECT_TRUE(sawFirstEventFirst);
}

TEST_F(UpstreamTest, RejectedKeyIsAnErrorEventNamingTheKeysVariable) {
  for (auto [status, code] : {std::pair<int, const char*>{401, "upstream_auth"}, {403, "upstream_forbidden"}}) {
    SCOPED_TRACE(status);
    // The service echoes the key it got; the page must see neither a 401 nor the key.
    fake->setHandler([status](const UpstreamRequest& req, UpstreamConn& conn) {
      // The request is const, so the header is read with at(), which throws if it is missing;
      // operator[] would need a map it may insert into.
      conn.whole(
          status,
          json{{"error", {{"message", "Incorrect API key provided: " + req.headers.at("authorization")}}}}.dump());
    });
    StreamReply r = ask(turn("real-chat", "x"));
    // The service's 401 or 403 must not become the page's own HTTP status. The page gets a normal
    // 200 stream whose single event is the error.
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.events.size(), 1u) << r.body;
    EXPECT_EQ(r.events[0].name, "error");
    json e = r.events[0].dataJson();
    EXPECT_EQ(e["code"], code);
    // The three searches belong together: the message names the variable to look at, keeps the
    // service's explanation, and has the key taken out of it. Dropping the service's text
    // altogether would hide the key too, but fail the second search.
    std::string message = e["message"];
    EXPECT_NE(message.find(kKeyEnv), std::string::npos) << message;
    EXPECT_NE(message.find("Incorrect API key provided"), std::string::npos) << message;
    EXPECT_EQ(message.find(kKey), std::string::npos) << message;
  }
}

TEST_F(UpstreamTest, StreamCutMidAnswerEndsWithAnErrorAfterWhatArrived) {
  struct Case {
    const char* name;
    std::function<void(UpstreamConn&)> end;
  };
  // One connection breaks, the other ends its body in good order. Neither sent [DONE] or a finish
  // reason, so both must count as interrupted; a clean end of the body alone is no proof of a
  // complete answer.
  std::vector<Case> cases = {{"reset", [](UpstreamConn& c) { c.reset(); }},
                             {"closed without [DONE] or a finish reason", [](UpstreamConn& c) { c.endChunks(); }}};
  for (const auto& kase : cases) {
    SCOPED_TRACE(kase.name);
    // The handler gets its own copy of the ending, as it is kept by the service beyond this pass
    // of the loop.
    auto end = kase.end;
    fake->setHandler([end](const UpstreamRequest&, UpstreamConn& c) {
      c.head();
      c.event(deltaChunk({{"content", "前半句"}}));
      end(c);
    });
    StreamReply r = ask(turn("real-chat", "x"));
    ASSERT_EQ(r.status, 200);
    auto events = eventsOf(r);
    // The text that arrived before the cut is kept, and one error follows it in place of a stop.
    ASSERT_EQ(events.size(), 2u) << r.body;
    EXPECT_EQ(events[0], (std::pair<std::string, json>{"text", {{"text", "前半句"}}}));
    EXPECT_EQ(events[1].first, "error");
    EXPECT_EQ(events[1].second["code"], "upstream_interrupted");
  }
}

TEST_F(UpstreamTest, ErrorChunkOfTheServiceBecomesAnErrorEvent) {
  fake->setHandler([](const UpstreamRequest&, UpstreamConn& c) {
    c.head();
    c.event(deltaChunk({{"content", "开头"}}));
    // The stream has begun with a success status, so an error inside it is all the service can
    // still send. Its code is passed on unchanged.
    c.event({{"error", {{"code", "context_length_exceeded"}, {"message", "maximum context length exceeded"}}}});
    c.endChunks();
  });
  StreamReply r = ask(turn("real-chat", "x"));
  auto events = eventsOf(r);
  // Text and one error, no more: the body ends without [DONE] here as well, but after a reported
  // error this must not add a second one for the interruption.
  ASSERT_EQ(events.size(), 2u) << r.body;
  EXPECT_EQ(events[1].first, "error");
  EXPECT_EQ(events[1].second["code"], "context_length_exceeded");
  EXPECT_NE(events[1].second["message"].get<std::string>().find("maximum context length exceeded"), std::string::npos);
}

TEST_F(UpstreamTest, SlowFirstByteIsWaitedFor) {
  fake->setHandler([](const UpstreamRequest&, UpstreamConn& c) {
    // Not even the response head is sent during these 2.5 seconds, so the backend must not take a
    // silent service for a failed one. The page's limit below is raised to 30 seconds to leave
    // ample room.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    c.head();
    c.event(deltaChunk({{"content", "终于"}}, "stop"));
    c.done();
  });
  StreamReply r = ask(turn("real-chat", "x"), 30000);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.text(), "终于");
}

TEST_F(UpstreamTest, StopInThePageClosesTheServicesRequest) {
  // Carries the handler's result to the test. The handler refers to it, so the test must not
  // return before the value is set; seen.get() waits for that. A promise can be set once, so the
  // handler is good for a single request.
  std::promise<bool> closed;
  auto seen = closed.get_future();
  fake->setHandler([&closed](const UpstreamRequest&, UpstreamConn& c) {
    c.head();
    c.event(deltaChunk({{"content", "一段很长的回答的开头"}}));
    // Nothing more until the stand-in lets go of the connection (or a minute passes).
    closed.set_value(c.waitForClose(60000));
  });
  // Leaves after one event, as the page's stop does, while the service is still holding its answer
  // open.
  StreamReply r = ask(turn("real-chat", "x"), 15000, 1);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_TRUE(seen.get());
  // The backend notes the disconnect on its own time, so its record is polled for and not read
  // once.
  json rec = waitForRequest(*backend, "/api/aiproxy/stream", [](const json& j) { return j["disconnected"] == true; });
  EXPECT_EQ(rec["disconnected"], true);
}

TEST_F(UpstreamTest, MalformedLinesAreSkippedAndLoggedOncePerRequest) {
  // The process id sets this marker apart from other output in the log, which the whole suite
  // shares and where the occurrences are counted.
  std::string marker = "BROKEN-" + std::to_string(getpid());
  // 500 characters of filler make the line well longer than the 200 at which the log is expected
  // to cut it. The unclosed brace makes it invalid JSON.
  std::string longLine = "{" + marker + std::string(500, 'x');
  fake->setHandler([longLine](const UpstreamRequest&, UpstreamConn& c) {
    c.head();
    c.chunk("data: " + longLine + "\n\n");
    // Valid JSON, but an array and not an object, so parsing alone does not catch it and its kind
    // has to be checked as well.
    c.chunk("data: [1,2]\n\n");
    c.event(deltaChunk({{"content", "仍然"}}));
    c.chunk("data: " + longLine + "\n\n");
    c.event(deltaChunk({{"content", "完整"}}, "stop"));
    c.done();
  });
  for (int i = 0; i < 2; ++i) {
    StreamReply r = ask(turn("real-chat", "x"));
    EXPECT_EQ(r.text(), "仍然完整");
    ASSERT_FALSE(r.events.empty());
    // Bad lines are skipped and do not end the answer: the good chunks around them still arrive
    // and the last event is a normal stop.
    EXPECT_EQ(r.events.back().name, "stop");
  }
  ASSERT_TRUE(backend->alive());
  std::string log = stderrText();
  // The two requests send the marked line four times in all, twice each, and it may appear in the
  // log only twice.
  EXPECT_EQ(occurrences(log, marker), 2u) << log;  // once per request
  auto at = log.find(marker);
  auto lineEnd = log.find('\n', at);
  EXPECT_EQ(lineEnd - at, 200u - 1u);  // the line cut to 200 characters, its "{" before the marker
}

TEST_F(UpstreamTest, CatalogListsOnlyTheConfiguredModels) {
  json models = getJsonData(url("/api/models"));
  ASSERT_TRUE(models.is_array());
  std::vector<std::string> ids;
  for (const auto& m : models) {
    ids.push_back(m["id"]);
    // The upstream part holds the service's address and the key variable's name, which are the
    // backend's own settings and do not belong in the page's catalog.
    EXPECT_FALSE(m.contains("upstream")) << m.dump();
  }
  // The order of the file is kept, and real-down is listed too: an entry need not be reachable to
  // appear.
  EXPECT_EQ(ids, (std::vector<std::string>{"real-chat", "real-vision", "real-down"}));
  EXPECT_EQ(models[0]["displayName"], "真模型");
  EXPECT_EQ(models[0]["contextWindow"], 32000);
}

TEST_F(UpstreamTest, UnknownModelIsAnsweredByTheFirstEntry) {
  answerWith("由第一个模型回答");
  StreamReply r = ask(turn("deepseek-v4-flash", "起个标题"));
  EXPECT_EQ(r.text(), "由第一个模型回答");
  ASSERT_EQ(fake->waitForRequests(1), 1u);
  // The service sees the first entry's model name, not the unknown id the page asked for.
  EXPECT_EQ(fake->requests()[0].bodyJson()["model"], "fake-chat-1");
}

TEST_F(UpstreamTest, EmbeddingsComeFromTheConfiguredModelWithItsDimension) {
  fake->setHandler([](const UpstreamRequest& req, UpstreamConn& c) {
    json input = req.bodyJson()["input"];
    json data = json::array();
    // Answered in reverse order: the index decides.
    for (std::size_t i = input.size(); i-- > 0;) {
      // The first component of a vector is the index of its text, so a mix-up shows at once: text
      // 2 gets 2.0, 2.1 and so on up to 2.7. The unsigned counter is tested before it is lowered,
      // so the loop runs 2, 1, 0 for three texts and not at all for none.
      json v = json::array();
      for (int k = 0; k < 8; ++k) v.push_back(static_cast<double>(i) + k / 10.0);
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", v}});
    }
    c.whole(200, json{{"data", data}, {"model", "fake-embed"}, {"usage", {{"prompt_tokens", 9}}}}.dump());
  });
  HttpReply reply = postJson(url("/api/embedding/batch"), {{"texts", {"甲", "乙", "丙"}}}, auth());
  ASSERT_EQ(reply.status, 200) << reply.body;
  json data = reply.bodyJson()["data"];
  EXPECT_EQ(data["dimension"], 8);
  EXPECT_EQ(data["model"], "fake-embed");
  ASSERT_EQ(data["vectors"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(data["vectors"][i].size(), 8u);
    // Vectors taken in order of arrival would fail here, with 2 in first place instead of 0.
    EXPECT_DOUBLE_EQ(data["vectors"][i][0].get<double>(), i);
  }
  // No wait is needed: the reply to the page could not exist before the service had received and
  // answered this request.
  UpstreamRequest req = fake->requests()[0];
  EXPECT_EQ(req.path, "/v1/embeddings");
  EXPECT_EQ(req.bodyJson()["model"], "fake-embed");
  EXPECT_EQ(req.bodyJson()["input"], json({"甲", "乙", "丙"}));
  EXPECT_EQ(req.headers["authorization"], std::string("Bearer ") + kKey);

  // Vectors of another length than configured are refused, not passed on.
  fake->setHandler(
      [](const UpstreamRequest&, UpstreamConn& c) { c.whole(200, R"({"data":[{"index":0,"embedding":[1,2,3]}]})"); });
  reply = postJson(url("/api/embedding/batch"), {{"texts", {"甲"}}}, auth());
  // The entry says dimension 8 and the service returns 3 numbers. The message must give the length
  // that was received, so that the setting can be corrected.
  EXPECT_EQ(reply.status, 424);
  EXPECT_NE(reply.bodyJson()["message"].get<std::string>().find("3 维"), std::string::npos) << reply.body;
}

TEST_F(UpstreamTest, VisionAsksTheVisionModel) {
  fake->setHandler([](const UpstreamRequest&, UpstreamConn& c) {
    c.whole(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"一只猫坐在窗台上。"},
      "finish_reason":"stop"}],"usage":{"prompt_tokens":300,"completion_tokens":12}})");
  });
  std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  // The page names no model here. The "vision" setting of the models file makes the choice, and it
  // points at real-vision.
  HttpReply reply = postJson(url("/api/vision/analyze"),
                             {{"imageBase64", png}, {"mediaType", "image/png"}, {"question", "图里有什么"}}, auth());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.bodyJson()["data"]["description"], "一只猫坐在窗台上。");
  json up = fake->requests()[0].bodyJson();
  EXPECT_EQ(up["model"], "fake-vision");
  // The question comes first and the image second, as parts of one user message, with the page's
  // base64 text put into the data URL unchanged.
  EXPECT_EQ(up["messages"][0]["content"][0]["text"], "图里有什么");
  EXPECT_EQ(up["messages"][0]["content"][1]["image_url"]["url"], "data:image/png;base64," + png);
}

TEST_F(UpstreamTest, KeyNeverLeavesTheProcess) {
  // Every road out: the page's answers, the request log, the state file and standard error,
  // after calls that succeed, fail with the key echoed back, and send it inside a broken line.
  fake->setHandler([](const UpstreamRequest& req, UpstreamConn& c) {
    // The path decides which failure is played: embeddings are refused with the key in the
    // message, while a chat answer carries the key in a broken line and then finishes normally.
    if (req.path == "/v1/embeddings") {
      c.whole(401, json{{"error", {{"message", "bad key " + req.headers.at("authorization")}}}}.dump());
      return;
    }
    c.head();
    c.chunk("data: {oops " + req.headers.at("authorization") + "\n\n");
    c.event(deltaChunk({{"content", "好"}}, "stop"));
    c.done();
  });
  // Collects what the page and the control interface can read, so that one search covers it. The
  // request log is fetched last, when the calls before it have been recorded.
  std::string seen;
  seen += ask(turn("real-chat", "x")).body;
  seen += postJson(url("/api/embedding/batch"), {{"texts", {"甲"}}}, auth()).body;
  seen += get(url("/api/models"), auth()).body;
  seen += get(url("/api/usage/by-model?days=1"), auth()).body;
  seen += control(*backend, "GET", "/__control/requests").dump();
  // Exactly two: the catalog and the usage are answered by the backend itself. The chat request
  // came first, so it is at index 0.
  ASSERT_EQ(fake->waitForRequests(2), 2u);
  // Without this the searches below would prove nothing, as a key that was not in use could not
  // turn up anywhere.
  EXPECT_EQ(fake->requests()[0].headers["authorization"], std::string("Bearer ") + kKey);  // it was sent
  EXPECT_EQ(seen.find(kKey), std::string::npos);
  std::string log = stderrText();
  EXPECT_NE(log.find("oops"), std::string::npos);  // the broken line was logged, without the key
  EXPECT_EQ(log.find(kKey), std::string::npos) << log;
  // Asserted first, because reading a missing file gives an empty string, in which the key would
  // not be found either.
  ASSERT_TRUE(fs::exists(*dir / "state.json"));
  EXPECT_EQ(readFile(*dir / "state.json").find(kKey), std::string::npos);
}

TEST(UpstreamConfigTest, UnusableModelsFilesStopTheStartNamingTheEntry) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kelvro-models-config-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // The caller's environment might have it set, and then the case that relies on its absence would
  // not be refused.
  unsetenv("KELVRO_TEST_MISSING_KEY");
  // text is the models file as written to disk; said is a piece of the message that must appear on
  // standard error.
  struct Case {
    std::string text;
    std::string said;
  };
  std::vector<Case> cases = {
      {"not json", "JSON"},
      {R"({"models":[]})", "models"},
      {R"({"models":[{"id":"a","upstream":{"baseUrl":"http://127.0.0.1:1/v1","model":"m",
          "apiKeyEnv":"KELVRO_TEST_MISSING_KEY"}}]})",
       "models[0]（\"a\"）.upstream：环境变量 KELVRO_TEST_MISSING_KEY 没有设置"},
      {R"({"models":[{"id":"a","upstream":{"baseUrl":"ftp://x","model":"m"}}]})", "baseUrl"},
      {R"({"models":[{"id":"a","upstream":{"baseUrl":"http://","model":"m"}}]})",
       "models[0]（\"a\"）.upstream：baseUrl"},
      {R"({"models":[{"id":"a","upstream":{"baseUrl":"http://x/v1\r\nX-Evil: 1","model":"m"}}]})",
       "models[0]（\"a\"）.upstream：baseUrl 里不能有"},
      {R"({"models":[{"id":"a","upstream":{"baseUrl":"http://x\n","model":"m"}}]})", "baseUrl 里不能有"},
      {R"({"models":[{"id":"a","upstream":{"baseUrl":"http://x","model":"m","headers":{"X-A":"v\u0000w"}}}]})",
       "headers 里的 X-A"},
      {R"({"models":[{"id":"a","upstream":{"baseUrl":"http://x","model":"m","headers":{"Host":"evil"}}}]})",
       "headers 里不能设置 Host"},
      {R"({"models":[{"id":"a","upstream":{"baseUrl":"http://x","model":"m","headers":{"authorization":"Bearer k"}}}]})",
       "headers 里不能设置 authorization"},
      {R"({"models":[{"id":"a","upstream":{"baseUrl":"http://x","model":"m","headers":{" ":"v"}}}]})",
       "不是合法的请求头名称"},
      {R"({"models":[{"id":"a","upstream":{"baseUrl":"http://x","model":"m","headers":{"":"v"}}}]})",
       "不是合法的请求头名称"},
      {R"({"models":[{"id":"a"}]})", "models[0]（\"a\"）：缺少 upstream"},
      {R"({"models":[{"id":"a","upstream":{"baseUrl":"http://x","model":"m"}},
          {"id":"a","upstream":{"baseUrl":"http://x","model":"m"}}]})",
       "重复"},
      {R"({"models":[{"id":"a","upstream":{"baseUrl":"http://x","model":"m"}}],
          "embedding":{"baseUrl":"http://x","model":"e"}})",
       "embedding：dimension"},
      {R"({"models":[{"id":"a","upstream":{"baseUrl":"http://x","model":"m"}}],"vision":"b"})", "vision"},
      {R"({"models":[{"id":"a","upstream":{"baseUrl":"http://x","model":"m"}}],"vision":"a"})", "supportsVision"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    fs::path file = dir / ("m" + std::to_string(i) + ".json");
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before the backend is started on it.
    std::ofstream(file) << cases[i].text;
    std::string err;
    EXPECT_EQ(runBackendExpectingExit({"--port", "0", "--models", file.string()}, &err), 2);
    EXPECT_NE(err.find(cases[i].said), std::string::npos) << err;
  }
  std::string err;
  // A file that is not there is refused like an unusable one, with exit code 2, and the message
  // must name it.
  EXPECT_EQ(runBackendExpectingExit({"--port", "0", "--models", (dir / "absent.json").string()}, &err), 2);
  EXPECT_NE(err.find("absent.json"), std::string::npos) << err;
  fs::remove_all(dir);
}

TEST(UpstreamConfigTest, MakeRunStopsWithTheStandInsMessageWhenItRefusesItsModelsFile) {
  char tmpl[] = "/tmp/kelvro-run-models-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "models.json") << R"({"models":[{"id":"a","upstream":{"baseUrl":"http://","model":"m"}}]})";
  // Two steps up from the backend's binary: the first gives its directory, the second the build
  // directory that the script takes as its argument.
  fs::path build = fs::path(KELVRO_BACKEND_BIN).parent_path().parent_path();
  // Without a display, a run that went on would start the headless host: the time limit ends it.
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY KELVRO_MODELS=" + (dir / "models.json").string() +
                        " timeout 60 " + std::string(KELVRO_SOURCE_DIR) + "/tools/run.sh " + build.string() + " 0 2>&1";
  // popen reads standard output alone, which is why the command ends in 2>&1: the message looked
  // for below may be written to standard error.
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads until the pipe ends, before pclose waits for the command. Waiting first could hang, with
  // the command blocked on a full pipe that nobody empties.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status));
  // The backend's own exit code must come through the script. It also tells a refusal from a run
  // that went on, since timeout exits with 124 when its limit is reached.
  EXPECT_EQ(WEXITSTATUS(status), 2) << out;
  EXPECT_NE(out.find("models[0]（\"a\"）.upstream：baseUrl"), std::string::npos) << out;
  EXPECT_EQ(out.find("headless"), std::string::npos) << out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kbt
