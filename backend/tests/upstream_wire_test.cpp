// Configured models against fakes of the OpenAI-compatible wire format as services send it:
// the stream shapes the stand-in must read, the failures it must tell the user about in one
// sentence, the key it must never relay, and the bounds on what a service may send.
#include "models_suite.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <thread>

namespace kbt {
// Named, so that a unity batch with the other upstream tests keeps the helpers apart.
namespace wire {
namespace {

namespace fs = std::filesystem;

// Used in three places that must agree: the models file names it as apiKeyEnv, modelsFile sets it
// in the environment, and the 401 case expects to read it in the message. The variable's name may
// reach the user, its value may not.
const char* kKeyEnv = "KELVRO_TEST_WIRE_KEY";
// 46 characters, like the keys of hosted services.
const std::string kKey = "sk-live-4f0c9e27b18d63a5c0e7f19b2d84a6c3e5f7aa";

// A port that accepts connections and answers anything with bytes that are no TLS: an https
// address pointing there fails its handshake.
class NotTls {
 public:
  // Leaves sin_port at zero, so the kernel picks a free port, and getsockname reads the choice
  // back into port_. The thread starts last, once fd_ is listening and port_ is known.
  NotTls() {
    // SOCK_CLOEXEC here and in accept4 keeps a program started from the test process from
    // inheriting these sockets.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Two ways out: accept4 fails because the destructor shut the listener down, or a
        // connection slips in after stop_ was set and has to be closed here before the thread
        // ends.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        // Plain HTTP where a TLS client expects a handshake record. The send below uses sizeof
        // reply - 1 to leave off the terminating NUL, and MSG_NOSIGNAL so that a client already
        // gone doesn't raise SIGPIPE in the test process.
        const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        ssize_t n = ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        (void)n;
        ::close(c);
      }
    });
  }
  // The order matters: stop_ is set before shutdown wakes the blocked accept4, and the descriptor
  // is closed after the join. Closed earlier, its number could be reused while the thread still
  // accepts on it.
  ~NotTls() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the destroying thread and read by the accept loop, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Builds the configuration for four models. wire-chat and wire-vision share the fake's address,
// while wire-down and wire-tls point at ports that can't give a proper answer. wire-chat is the
// one with a key and with reasoningContent switched on, which the key and reasoning tests depend
// on. The trailing "vision" entry refers to a model by its id, so the two strings must stay equal.
json modelsFile(const std::string& base, int downPort, int tlsPort) {
  json chat = {{"baseUrl", base}, {"model", "fake-chat-1"}, {"apiKeyEnv", kKeyEnv}, {"reasoningContent", true}};
  return {{"models",
           {{{"id", "wire-chat"},
             {"displayName", "线上模型"},
             {"supportsTools", true},
             {"supportsReasoning", true},
             {"contextWindow", 32000},
             {"upstream", chat}},
            {{"id", "wire-down"},
             {"displayName", "本地模型"},
             {"upstream", {{"baseUrl", "http://127.0.0.1:" + std::to_string(downPort) + "/v1"}, {"model", "x"}}}},
            {{"id", "wire-tls"},
             {"displayName", "加密模型"},
             {"upstream", {{"baseUrl", "https://127.0.0.1:" + std::to_string(tlsPort) + "/v1"}, {"model", "x"}}}},
            {{"id", "wire-vision"},
             {"displayName", "看图模型"},
             {"supportsVision", true},
             {"upstream", {{"baseUrl", base}, {"model", "fake-vision"}}}}}},
          {"vision", "wire-vision"}};
}

// Passes itself to its base as the template argument and supplies the static modelsFile for the
// suite. Tests then set a handler on the shared fake and put a question through ask(); since the
// handler stays in place until replaced, each test installs its own before asking.
class UpstreamWireTest : public ModelsSuiteTest<UpstreamWireTest> {
 public:
  static json modelsFile(const std::string& base) {
    // Set before the configuration that refers to the variable is returned; the last argument
    // overwrites a value that may already be in the environment.
    setenv(kKeyEnv, kKey.c_str(), 1);
    // The listener must exist before its port can be written into the configuration.
    notTls = new NotTls();
    // The wire:: qualifier is needed: inside the class, the one-parameter member hides the
    // namespace function of the same name.
    return wire::modelsFile(base, closedPort(), notTls->port());
  }
  // The base is torn down first, so the port named in the configuration stays open until that has
  // ended.
  static void TearDownTestSuite() {
    ModelsSuiteTest::TearDownTestSuite();
    delete notTls;
  }

 protected:
  // Sends one question to the page's stream route and collects the reply. A null messages argument
  // stands for a single short user message; pass a list to send a history. Reasoning is disabled
  // in the request while showTrace is on, so reasoning the service sends anyway can still show up
  // as events.
  StreamReply ask(const std::string& model, json messages = nullptr, long timeoutMs = 20000) {
    if (messages.is_null()) messages = json::array({{{"role", "user"}, {"content", "你好"}}});
    json body = {{"modelId", model},
                 {"messages", messages},
                 {"systemPromptSections", {"身份"}},
                 {"reasoning", {{"enabled", false}, {"effort", "off"}, {"showTrace", true}}}};
    return stream(url("/api/aiproxy/stream"), body, auth(), timeoutMs);
  }
  // The service's answer: each item one chunk of the body, sent as it stands.
  static void serveChunks(std::vector<std::string> chunks) {
    // The chunks are captured by copy because the handler runs after serveChunks has returned and
    // its parameter is gone. No framing is added beyond the chunked transfer, so a case supplies
    // its own "data: " and blank lines and may cut them anywhere.
    fake->setHandler([chunks](const UpstreamRequest&, UpstreamConn& c) {
      c.head();
      for (const auto& ch : chunks) c.chunk(ch);
      c.endChunks();
    });
  }

  // Static because modelsFile and TearDownTestSuite, which create and delete it, are static too.
  static inline NotTls* notTls = nullptr;
};

// One server-sent event: a data line closed by a blank line. dump() without indentation keeps the
// JSON on a single line, which this framing requires.
std::string sse(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// Puts one fragment into a tool_calls list and adds nothing to it, so a case decides for itself
// whether index, id or name are missing.
json toolChunk(const json& fragment) { return deltaChunk({{"tool_calls", json::array({fragment})}}); }

// The page's events, with the ids the stand-in made up replaced by their order of appearance.
std::vector<std::pair<std::string, json>> normalized(const StreamReply& r) {
  std::vector<std::pair<std::string, json>> out;
  std::map<std::string, std::string> made;
  for (const auto& e : r.events) {
    json d = e.dataJson();
    // Made-up ids are told apart by their length: "call_a" has 6 characters and stays as it is,
    // while an id that starts with call_ and is longer than 8 is replaced. Ids written into the
    // cases must therefore stay at 8 characters or fewer.
    if (e.name == "tool_call" && d["id"].get<std::string>().rfind("call_", 0) == 0 &&
        d["id"].get<std::string>().size() > 8) {
      std::string id = d["id"];
      // Since C++17 the right side of an assignment is evaluated first, so size() is read before
      // made[id] inserts: the first id becomes made-1, the second made-2. An id seen again keeps
      // its replacement, so fragments of one call still compare as one call.
      if (!made.count(id)) made[id] = "made-" + std::to_string(made.size() + 1);
      d["id"] = made[id];
    }
    out.emplace_back(e.name, d);
  }
  return out;
}

// Plays each case's chunks through the fake and compares the complete list of events, in order. An
// extra, missing or reordered event fails the case.
TEST_F(UpstreamWireTest, StreamShapesOfTheServicesBecomeThePagesEvents) {
  struct Case {
    std::string name;
    // Transport pieces, not events: in the CRLF case one piece ends in "del" and the next begins
    // with "ta", so a reader that parsed piece by piece would fail there.
    std::vector<std::string> chunks;
    std::vector<std::pair<std::string, json>> events;
  };
  // Closes the tool call cases: an empty delta that carries just the finish reason.
  const json stop = deltaChunk(json::object(), "tool_calls");
  // The tool call cases fix how fragments are joined. A new id starts a new call, even under an
  // index already in use; without index and id, a new name does; a fragment with neither id nor
  // name continues the call before it. Arguments sent as an object come out as text with sorted
  // keys, "n" before "path". Stop comes after usage, even where the service finishes first and
  // sends usage in a later chunk. Counts are held between 0 and 100000000: 1e300 becomes the upper
  // bound, -5 becomes 0.
  std::vector<Case> cases = {
      {"two whole calls without index, each with its own id",
       {sse(toolChunk({{"id", "call_a"}, {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"a\"}"}}}})),
        sse(toolChunk({{"id", "call_b"}, {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"b\"}"}}}})),
        sse(stop), "data: [DONE]\n\n"},
       {{"tool_call", {{"id", "call_a"}, {"name", "read_file"}, {"argumentsPartial", "{\"path\":\"a\"}"}}},
        {"tool_call", {{"id", "call_b"}, {"name", "read_file"}, {"argumentsPartial", "{\"path\":\"b\"}"}}},
        {"stop", {{"reason", "tool_calls"}}}}},
      {"two whole calls without index or id: a second name starts a second call",
       {sse(toolChunk({{"function", {{"name", "list_files"}, {"arguments", "{}"}}}})),
        sse(toolChunk({{"function", {{"name", "get_current_time"}, {"arguments", "{\"format\":\"iso\"}"}}}})),
        sse(stop), "data: [DONE]\n\n"},
       {{"tool_call", {{"id", "made-1"}, {"name", "list_files"}, {"argumentsPartial", "{}"}}},
        {"tool_call", {{"id", "made-2"}, {"name", "get_current_time"}, {"argumentsPartial", "{\"format\":\"iso\"}"}}},
        {"stop", {{"reason", "tool_calls"}}}}},
      {"a call without index continued by fragments without id or name",
       {sse(toolChunk({{"id", "call_c"}, {"function", {{"name", "read_file"}, {"arguments", "{\"pa"}}}})),
        sse(toolChunk({{"function", {{"arguments", "th\":\"c\"}"}}}})), sse(stop), "data: [DONE]\n\n"},
       {{"tool_call", {{"id", "call_c"}, {"name", "read_file"}, {"argumentsPartial", "{\"pa"}}},
        {"tool_call", {{"id", "call_c"}, {"argumentsPartial", "th\":\"c\"}"}}},
        {"stop", {{"reason", "tool_calls"}}}}},
      {"one index reused by two calls with their own ids",
       {sse(toolChunk({{"index", 0}, {"id", "call_d"}, {"function", {{"name", "a"}, {"arguments", "{}"}}}})),
        sse(toolChunk({{"index", 0}, {"id", "call_e"}, {"function", {{"name", "b"}, {"arguments", "{}"}}}})), sse(stop),
        "data: [DONE]\n\n"},
       {{"tool_call", {{"id", "call_d"}, {"name", "a"}, {"argumentsPartial", "{}"}}},
        {"tool_call", {{"id", "call_e"}, {"name", "b"}, {"argumentsPartial", "{}"}}},
        {"stop", {{"reason", "tool_calls"}}}}},
      {"arguments sent as a JSON object",
       {sse(toolChunk({{"index", 0},
                       {"id", "call_f"},
                       {"function", {{"name", "read_file"}, {"arguments", {{"path", "f.txt"}, {"n", 2}}}}}})),
        sse(stop), "data: [DONE]\n\n"},
       {{"tool_call", {{"id", "call_f"}, {"name", "read_file"}, {"argumentsPartial", "{\"n\":2,\"path\":\"f.txt\"}"}}},
        {"stop", {{"reason", "tool_calls"}}}}},
      {"usage inside the choice",
       {sse({{"choices",
              {{{"index", 0},
                {"delta", {{"content", "好"}}},
                {"finish_reason", "stop"},
                {"usage", {{"prompt_tokens", 321}, {"completion_tokens", 7}}}}}}}),
        "data: [DONE]\n\n"},
       {{"text", {{"text", "好"}}},
        {"usage", {{"inputTokens", 321}, {"outputTokens", 7}, {"cacheReadTokens", 0}}},
        {"stop", {{"reason", "stop"}}}}},
      {"lines cut between chunks, CRLF line ends, a comment",
       {": keep-alive\r\n\r\ndata: {\"choices\":[{\"index\":0,\"del", "ta\":{\"content\":\"半\"}}]}\r\n\r\nda",
        "ta: " + deltaChunk({{"content", "句"}}, "stop").dump() + "\r\n\r\ndata: [DONE]\r\n\r\n"},
       {{"text", {{"text", "半"}}}, {"text", {{"text", "句"}}}, {"stop", {{"reason", "stop"}}}}},
      {"a whole answer although a stream was asked for",
       {R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"整段回答"},)"
        R"("finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":3}})"},
       {{"text", {{"text", "整段回答"}}},
        {"usage", {{"inputTokens", 10}, {"outputTokens", 3}, {"cacheReadTokens", 0}}},
        {"stop", {{"reason", "stop"}}}}},
      {"usage claims past any sane count",
       {sse(deltaChunk({{"content", "好"}}, "stop")),
        sse({{"choices", json::array()},
             {"usage",
              {{"prompt_tokens", 9.2e18},
               {"completion_tokens", 1e300},
               {"prompt_tokens_details", {{"cached_tokens", -5}}}}}}),
        "data: [DONE]\n\n"},
       {{"text", {{"text", "好"}}},
        {"usage", {{"inputTokens", 100000000}, {"outputTokens", 100000000}, {"cacheReadTokens", 0}}},
        {"stop", {{"reason", "stop"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveChunks(c.chunks);
    StreamReply r = ask("wire-chat");
    // A wrong status ends the test here, whereas a mismatch in the events below is recorded and
    // the next case still runs.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(normalized(r), c.events) << r.body;
  }
}

// Checks the two forms a failure can take. With 503 the body is a JSON envelope holding message,
// errorCode and perhaps retryAfterSeconds, and there are no events; with 200 the stream holds
// exactly one error event. The message is taken from either form and then held to the same rules.
TEST_F(UpstreamWireTest, FailuresReadAsOneSentenceNamingTheModelAndWhatToDo) {
  struct Case {
    std::string name;
    std::string model;
    int status;  // the service's; 0: no reply at all
    std::string body;
    std::string contentType;
    std::string extraHead;
    long pageStatus;                // 503: the page retries; 200: one error event
    std::string code;               // the envelope's errorCode, or the error event's code
    std::vector<std::string> said;  // parts of what the user reads
    // Empty means the envelope must not contain retryAfterSeconds at all, not that its value is
    // zero.
    std::optional<double> retryAfter;
  };
  // The title is the part expected in the message; the tags around it must be gone.
  const std::string html502 =
      "<!DOCTYPE html>\r\n<html><head><title>502 Bad Gateway</title></head>\r\n<body><center><h1>502 Bad "
      "Gateway</h1></center><hr><center>nginx</center></body></html>\r\n";
  const std::string html413 =
      "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>too large</body>\r\n</html>";
  // 1001 characters: one x, then y's. The case expects the x, 199 y's and an ellipsis, so the cut
  // keeps the first 200 characters, and the x shows that they come from the start.
  const std::string longMessage = "x" + std::string(1000, 'y');
  // Some expectations show rewriting, not mere quoting. "HTTP 401" inside a 503 body must come out
  // as "HTTP-401", because the loop below rejects the form with a space. A Retry-After of 60 stays
  // 60 in the sentence but becomes 10 in the envelope. In the 422 case the loc list is joined with
  // dots, giving body.messages.0.content, and the line break in "bad \"role\"\r\nsee" shrinks to
  // one space.
  std::vector<Case> cases = {
      {"429 with Retry-After",
       "wire-chat",
       429,
       R"j({"error":{"message":"Rate limit reached for requests (HTTP 429)","type":"requests","code":"rate_limit_exceeded"}})j",
       "application/json",
       "Retry-After: 7\r\n",
       503,
       "UpstreamRateLimited",
       {"「线上模型」", "限制了请求频率", "约 7 秒后再试", "Rate limit reached for requests"},
       7},
      {"429 asking for a minute: the page waits at most 10 s, the user reads the minute",
       "wire-chat",
       429,
       R"({"error":{"message":"Too many requests"}})",
       "application/json",
       "Retry-After: 60\r\n",
       503,
       "UpstreamRateLimited",
       {"约 60 秒后再试", "Too many requests"},
       10},
      {"500",
       "wire-chat",
       500,
       R"({"error":{"message":"internal boom"}})",
       "application/json",
       "",
       503,
       "UpstreamUnavailable",
       {"「线上模型」", "暂时出错", "请稍后再试", "internal boom"},
       std::nullopt},
      {"502 with an HTML page",
       "wire-chat",
       502,
       html502,
       "text/html",
       "",
       503,
       "UpstreamUnavailable",
       {"暂时出错", "502 Bad Gateway"},
       std::nullopt},
      {"503 whose text names a 401",
       "wire-chat",
       503,
       "upstream said HTTP 401 Unauthorized",
       "text/plain",
       "",
       503,
       "UpstreamUnavailable",
       {"暂时出错", "HTTP-401 Unauthorized"},
       std::nullopt},
      {"402 Insufficient Balance",
       "wire-chat",
       402,
       R"({"error":{"message":"Insufficient Balance","type":"unknown_error","param":null,"code":"invalid_request_error"}})",
       "application/json",
       "",
       200,
       "upstream_balance",
       {"「线上模型」", "余额不足", "充值", "Insufficient Balance"},
       std::nullopt},
      {"403 region",
       "wire-chat",
       403,
       R"({"error":{"code":"unsupported_country_region_territory","message":"Country, region, or territory not supported","type":"request_forbidden"}})",
       "application/json",
       "",
       200,
       "upstream_forbidden",
       {"拒绝了访问", "Country, region, or territory not supported"},
       std::nullopt},
      {"401",
       "wire-chat",
       401,
       R"({"error":{"message":"Incorrect API key provided"}})",
       "application/json",
       "",
       200,
       "upstream_auth",
       {"不接受密钥", kKeyEnv, "Incorrect API key provided"},
       std::nullopt},
      {"400 context length",
       "wire-chat",
       400,
       R"({"error":{"message":"This model's maximum context length is 32000 tokens. However, you requested 40000 tokens.","type":"invalid_request_error","code":"context_length_exceeded"}})",
       "application/json",
       "",
       200,
       "context_length_exceeded",
       {"超出了模型「线上模型」的上下文长度", "压缩对话", "maximum context length is 32000"},
       std::nullopt},
      {"404 model not found",
       "wire-chat",
       404,
       R"({"error":{"message":"The model `fake-chat-1` does not exist","type":"invalid_request_error","code":"model_not_found"}})",
       "application/json",
       "",
       200,
       "upstream_not_found",
       {"找不到", "fake-chat-1", "baseUrl", "does not exist"},
       std::nullopt},
      {"413 with an HTML page",
       "wire-chat",
       413,
       html413,
       "text/html",
       "",
       200,
       "upstream_too_large",
       {"请求太大", "缩短或压缩对话", "413 Request Entity Too Large"},
       std::nullopt},
      {"422 with detail",
       "wire-chat",
       422,
       R"({"detail":[{"loc":["body","messages",0,"content"],"msg":"field required","type":"value_error.missing"}]})",
       "application/json",
       "",
       200,
       "upstream_rejected",
       {"拒绝了这次请求", "body.messages.0.content: field required"},
       std::nullopt},
      {"400 with quotes and line breaks",
       "wire-chat",
       400,
       json{{"error", {{"message", "bad \"role\"\r\nsee the docs"}}}}.dump(),
       "application/json",
       "",
       200,
       "upstream_rejected",
       {"bad \"role\" see the docs"},
       std::nullopt},
      {"400 with a long message",
       "wire-chat",
       400,
       json{{"error", {{"message", longMessage}}}}.dump(),
       "application/json",
       "",
       200,
       "upstream_rejected",
       {longMessage.substr(0, 200) + "…"},
       std::nullopt},
      {"200 with a JSON error and no stream",
       "wire-chat",
       200,
       R"({"error":{"message":"Invalid model id","code":"invalid_model"}})",
       "application/json",
       "",
       200,
       "invalid_model",
       {"「线上模型」", "Invalid model id"},
       std::nullopt},
      {"connection refused",
       "wire-down",
       0,
       "",
       "",
       "",
       503,
       "UpstreamUnavailable",
       {"「本地模型」", "连不上", "已经启动", "baseUrl"},
       std::nullopt},
      {"TLS failure",
       "wire-tls",
       0,
       "",
       "",
       "",
       200,
       "upstream_tls",
       {"「加密模型」", "安全连接", "baseUrl"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler copies the case, since it stays installed after this pass of the loop. It is set
    // for wire-down and wire-tls as well, but their addresses lead elsewhere, so their status of 0
    // isn't sent.
    fake->setHandler(
        [c](const UpstreamRequest&, UpstreamConn& conn) { conn.whole(c.status, c.body, c.contentType, c.extraHead); });
    StreamReply r = ask(c.model);
    ASSERT_EQ(r.status, c.pageStatus) << r.body;
    std::string message;
    if (c.pageStatus == 503) {
      // With exceptions switched off, a body that is no JSON gives a discarded value, which fails
      // the is_object check and prints the body instead of throwing.
      json reply = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(reply.is_object()) << r.body;
      message = reply["message"];
      EXPECT_EQ(reply["data"]["errorCode"], c.code);
      if (c.retryAfter)
        EXPECT_EQ(reply["data"]["retryAfterSeconds"], *c.retryAfter);
      else
        EXPECT_FALSE(reply["data"].contains("retryAfterSeconds"));
      EXPECT_TRUE(r.events.empty());
    } else {
      // Asserted before events[0] is read: an empty list would otherwise be indexed out of range.
      ASSERT_EQ(r.events.size(), 1u) << r.body;
      EXPECT_EQ(r.events[0].name, "error");
      json e = r.events[0].dataJson();
      EXPECT_EQ(e["code"], c.code);
      message = e["message"];
    }
    for (const auto& part : c.said) EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
    // One line of text: no envelope, no markup, no escapes, no status the page would misread.
    for (const char* never : {"{", "<", "\\\"", "\r", "\n"})
      EXPECT_EQ(message.find(never), std::string::npos) << never << " in " << message;
    // Ignores case and matches any 4xx after "http" and one space, so "HTTP 429" quoted from the
    // service would fail while "HTTP-401" passes. The 5xx codes are not matched.
    EXPECT_FALSE(std::regex_search(message, std::regex("http 4[0-9][0-9]", std::regex::icase))) << message;
  }
}

// One refusal must cost one extra request, once. The first question is sent with the reasoning,
// refused, and repeated without it; the second question, with the same history, must leave it off
// from the start. This relies on the backend remembering the refusal between the two questions.
TEST_F(UpstreamWireTest, ReasoningSentBackThatTheServiceRefusesIsLeftOffForTheRun) {
  fake->setHandler([](const UpstreamRequest& req, UpstreamConn& c) {
    // Decides by the request's content instead of counting requests, so the same handler serves
    // both questions.
    if (req.body.find("reasoning_content") != std::string::npos) {
      c.whole(400, R"({"error":{"message":"Unrecognized request argument supplied: reasoning_content"}})");
      return;
    }
    c.head();
    c.event(deltaChunk({{"content", "第二步"}}, "stop"));
    c.done();
  });
  // The assistant turn holds reasoning together with a tool call, and the tool's result follows
  // under the same id, c1. The reasoning here is what should turn into reasoning_content in the
  // first request.
  json history = {{{"role", "user"}, {"content", "读 a"}},
                  {{"role", "assistant"},
                   {"content", ""},
                   {"reasoningContent", "先读文件"},
                   {"toolCalls", {{{"id", "c1"}, {"name", "read_file"}, {"argumentsJson", "{}"}}}}},
                  {{"role", "tool"}, {"toolCallId", "c1"}, {"content", "内容"}}};
  StreamReply r = ask("wire-chat", history);
  EXPECT_EQ(r.text(), "第二步") << r.body;
  // Asserted because the next two lines index both requests.
  ASSERT_EQ(fake->waitForRequests(2), 2u);
  EXPECT_NE(fake->requests()[0].body.find("reasoning_content"), std::string::npos);
  EXPECT_EQ(fake->requests()[1].body.find("reasoning_content"), std::string::npos);

  // Forgets the recorded requests, so that index 0 below is the second question's first request.
  fake->clear();
  r = ask("wire-chat", history);
  EXPECT_EQ(r.text(), "第二步") << r.body;
  ASSERT_EQ(fake->waitForRequests(1), 1u);
  EXPECT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].body.find("reasoning_content"), std::string::npos);
}

// Sends the key through the fields a stream can carry it in: reasoning, text, a call's id, name
// and arguments, and an error's code and message. Failure bodies and the log follow.
TEST_F(UpstreamWireTest, KeyIsReplacedInEverythingRelayedEvenSplitOverChunks) {
  const std::string k = kKey;
  // The halves are 20 and 26 characters. The text further down is cut at 30 and 40 instead, giving
  // pieces of 30, 10 and 6, so the middle chunk is nothing but key and can be recognised only
  // together with its neighbours.
  const std::string half1 = k.substr(0, 20), half2 = k.substr(20);
  serveChunks({
      sse(deltaChunk({{"reasoning_content", "我看到 " + half1}})),
      sse(deltaChunk({{"reasoning_content", half2 + " 了"}})),
      sse(deltaChunk({{"content", "密钥是 " + k.substr(0, 30)}})),
      sse(deltaChunk({{"content", k.substr(30, 10)}})),
      sse(deltaChunk({{"content", k.substr(40) + "。"}})),
      sse(toolChunk(
          {{"index", 0}, {"id", "call_" + k}, {"function", {{"name", "x" + k}, {"arguments", "{\"k\":\"" + half1}}}})),
      sse(toolChunk({{"index", 0}, {"function", {{"arguments", half2 + "\"}"}}}})),
      sse({{"error", {{"code", "bad_" + k}, {"message", "echo " + k}}}}),
  });
  StreamReply r = ask("wire-chat");
  ASSERT_EQ(r.status, 200);
  // Collects the raw bodies of the replies for the search at the end, which also covers ids, names
  // and error fields not compared one by one.
  std::string seen = r.body;
  std::string text, reasoning, args;
  for (const auto& e : r.events) {
    json d = e.dataJson();
    // Pieces are joined before comparing, because the test doesn't fix which event carries the
    // replacement, just that the joined text holds a single *** for the whole key.
    if (e.name == "text") text += d["text"].get<std::string>();
    if (e.name == "reasoning") reasoning += d["text"].get<std::string>();
    if (e.name == "tool_call" && d.contains("argumentsPartial")) args += d["argumentsPartial"].get<std::string>();
  }
  EXPECT_EQ(reasoning, "我看到 *** 了");
  EXPECT_EQ(text, "密钥是 ***。");
  EXPECT_EQ(args, "{\"k\":\"***\"}");

  // Failure bodies with the key late in a long text: replaced before the message is cut.
  for (int status : {400, 401, 500}) {
    fake->setHandler([status, k](const UpstreamRequest&, UpstreamConn& c) {
      // 180 m's and " key " put 185 characters before the key. A cut at 200, as in the long
      // message case above, would fall 15 characters into it and leave a piece that no longer
      // matches the whole key, which is why the replacement has to come first.
      c.whole(status, json{{"error", {{"message", std::string(180, 'm') + " key " + k + " end"}}}}.dump());
    });
    seen += ask("wire-chat").body;
  }
  // The log: a line that is no JSON, with the key at the cut.
  serveChunks({"data: {" + std::string(170, 'z') + k + "\n\n", sse(deltaChunk({{"content", "好"}}, "stop")),
               "data: [DONE]\n\n"});
  seen += ask("wire-chat").body;
  // Read after the last question, so it includes what the malformed line caused to be logged.
  std::string log = stderrText();
  // Searches for pieces of 12 characters, since a search for the whole key would miss one passed
  // on in parts. They cover positions 8 to 19, 20 to 31 and 32 to 43; none straddles the split at
  // 20, so either half relayed by itself would be found.
  for (const std::string& part : {k.substr(8, 12), k.substr(20, 12), k.substr(32, 12)}) {
    EXPECT_EQ(seen.find(part), std::string::npos) << part << " in " << seen;
    EXPECT_EQ(log.find(part), std::string::npos) << part;
  }
}

// Three limits in turn: a stream line without an end, a failure body without an end, and a
// complete answer that is too large. The backend must still be running after them.
TEST_F(UpstreamWireTest, WhatAServiceSendsIsBounded) {
  // An endless data line: the answer ends with an error, the connection to the service closes.
  std::promise<bool> closed;
  // The handler holds the promise by reference and sets it when it finishes, so seen.get() below
  // also waits for the handler. It must run once per promise: a second set_value would throw.
  auto seen = closed.get_future();
  fake->setHandler([&closed](const UpstreamRequest&, UpstreamConn& c) {
    c.head();
    // Opens a JSON string and sends no line end, so the reader has no complete line to parse
    // however much arrives.
    c.chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"");
    std::string block(64 << 10, 'a');
    bool open = true;
    // 64 blocks of 64 KiB. chunk() returning false means the other side has closed, which ends the
    // loop early.
    for (int i = 0; i < 64 && open; ++i) open = c.chunk(block);  // 4 MiB, or until the stand-in lets go
    // A failed send already proves the close; otherwise the handler waits up to 30 seconds for it.
    // The question's own limit of 60 seconds leaves room for that wait.
    closed.set_value(!open || c.waitForClose(30000));
  });
  StreamReply r = ask("wire-chat", nullptr, 60000);
  ASSERT_EQ(r.status, 200);
  ASSERT_FALSE(r.events.empty()) << r.body;
  // Looks at the last event, as others may come before the error.
  EXPECT_EQ(r.events.back().name, "error");
  EXPECT_EQ(r.events.back().dataJson()["code"], "upstream_too_long");
  EXPECT_TRUE(seen.get());

  // A failure reply whose body never ends: the stand-in reads its start and answers at once.
  std::promise<bool> errorClosed;
  auto errorSeen = errorClosed.get_future();
  fake->setHandler([&errorClosed](const UpstreamRequest&, UpstreamConn& c) {
    // Announces 1 GiB but sends about 100 KiB and then stays silent, so a reader that insisted on
    // the full length would hang until its timeout.
    c.headWithLength(500, std::size_t(1) << 30);
    c.raw(R"({"error":{"message":"boom )" + std::string(100 << 10, 'b'));
    errorClosed.set_value(c.waitForClose(30000));
  });
  r = ask("wire-chat", nullptr, 60000);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_TRUE(errorSeen.get());

  // A whole answer past its cap (an image question: 4 MiB).
  fake->setHandler([](const UpstreamRequest&, UpstreamConn& c) {
    // 5 MiB of content, 1 MiB above the cap. Unlike the cases before, the JSON is complete and
    // valid, so size alone is the reason to refuse it.
    std::string body = R"({"choices":[{"index":0,"message":{"content":")" + std::string(5 << 20, 'c') + "\"}}]}";
    c.whole(200, body);
  });
  std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  HttpReply v = postJson(url("/api/vision/analyze"), {{"imageBase64", png}, {"mediaType", "image/png"}}, auth());
  // This route reports the failure with its own status, 424, and not with the stream's 503 or
  // error event; the message must name the limit.
  EXPECT_EQ(v.status, 424) << v.body.substr(0, 300);
  EXPECT_NE(v.bodyJson()["message"].get<std::string>().find("4 MiB"), std::string::npos) << v.body.substr(0, 300);
  ASSERT_TRUE(backend->alive());
}

// Repeats the absurd usage claims often enough to strain the running totals, then reads both
// windows back. The replies themselves are not checked.
TEST_F(UpstreamWireTest, UsageAServiceClaimsNeverBreaksTheQuota) {
  fake->setHandler([](const UpstreamRequest&, UpstreamConn& c) {
    c.head();
    c.event(deltaChunk({{"content", "好"}}, "stop"));
    c.event({{"choices", json::array()}, {"usage", {{"prompt_tokens", 9.2e18}, {"completion_tokens", 1e300}}}});
    c.done();
  });
  // With each count held at 100000000, one answer claims 200000000 tokens in and out. Eleven make
  // 2200000000, just above 2147483647, the largest signed 32-bit number; ten would stay below it.
  for (int i = 0; i < 11; ++i) ask("wire-chat");
  HttpReply u = get(url("/api/usage"), auth());
  ASSERT_EQ(u.status, 200);
  for (const char* w : {"window5h", "window7d"}) {
    SCOPED_TRACE(w);
    json win = u.bodyJson()["data"][w];
    // A total that wrapped to a negative number, or claims that were dropped altogether, would
    // fail here.
    EXPECT_GT(win["used"].get<long long>(), 0);
    // Use beyond the quota must show as nothing left, not as a negative remainder. The upper check
    // catches the opposite: a negative use would push the remainder above the quota.
    EXPECT_GE(win["remaining"].get<long long>(), 0);
    EXPECT_LE(win["remaining"].get<long long>(), win["quota"].get<long long>());
  }
}

}  // namespace
}  // namespace wire
}  // namespace kbt
