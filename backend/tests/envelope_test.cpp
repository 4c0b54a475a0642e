// Reply envelopes, scripted JSON failures, quota exhaustion and the control API's guard.
#include "suite_backend.hpp"

#include <gtest/gtest.h>

namespace kbt {
namespace {

// Checks status codes and JSON bodies over HTTP against a running backend. The tests arrange its
// state through /__control/ calls, send requests to the public endpoints, and in places read the
// request log or the script list back to see what was recorded. The fixture's tests share one
// backend, so the reset before each of them keeps scripts and quota settings from reaching the
// next. The last test needs a backend with other options and starts its own.
class EnvelopeTest : public SuiteBackendTest<EnvelopeTest> {
 protected:
  void SetUp() override { control(*backend, "POST", "/__control/reset"); }
};

TEST_F(EnvelopeTest, Scripted429CarriesErrorCodeAndRetryAfterSeconds) {
  Session s = signIn(*backend);
  // One step with `times` 2 answers two requests, so the script covers exactly the two rounds of
  // the loop below.
  control(*backend, "POST", "/__control/scripts",
          {{"path", "/api/usage"},
           {"times", 2},
           {"steps",
            {{{"status", 429},
              {"body",
               {{"message", "请求太频繁,请稍后再试"},
                {"data", {{"errorCode", "RateLimited"}, {"retryAfterSeconds", 0.01}}}}}}}}});
  for (int i = 0; i < 2; ++i) {
    HttpReply r = get(url() + "/api/usage", {bearer(s.accessToken)});
    EXPECT_EQ(r.status, 429);
    json body = r.bodyJson();
    EXPECT_EQ(body["message"], "请求太频繁,请稍后再试");
    EXPECT_EQ(body["data"]["errorCode"], "RateLimited");
    EXPECT_DOUBLE_EQ(body["data"]["retryAfterSeconds"].get<double>(), 0.01);
    EXPECT_NE(r.headers["content-type"].find("application/json"), std::string::npos);
  }
  // The script is used up; the normal answer follows.
  HttpReply after = get(url() + "/api/usage", {bearer(s.accessToken)});
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.bodyJson()["data"]["tier"]["code"], "free");

  // The path filter leaves the sign-in out of the log, so three entries remain: 0 and 1 answered
  // by the script, 2 by the normal handler, which is why its scriptId is null.
  json log = control(*backend, "GET", "/__control/requests?path=/api/usage")["requests"];
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(log[0]["scriptId"].is_null());
  EXPECT_TRUE(log[2]["scriptId"].is_null());
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer " + s.accessToken);
}

TEST_F(EnvelopeTest, ScriptsMatchOnMethodAndHeaders) {
  // The script is queued before the sign-in and applies only to a request that carries the retry
  // header.
  control(*backend, "POST", "/__control/scripts",
          {{"path", "/api/me"}, {"match", {{"retried", true}}}, {"steps", {{{"status", 503}, {"body", "busy"}}}}});
  Session s = signIn(*backend);
  // This request has the right path but no retry header. It must pass the script by without using
  // it up, or the next request would not get the 503.
  EXPECT_EQ(get(url() + "/api/me", {bearer(s.accessToken)}).status, 200);
  HttpReply r = get(url() + "/api/me", {bearer(s.accessToken), "X-Yq-Auth-Retried: 1"});
  EXPECT_EQ(r.status, 503);
  // A script body given as a string is sent as it stands, without the quotes JSON would put around
  // it.
  EXPECT_EQ(r.body, "busy");
}

TEST_F(EnvelopeTest, SuccessEnvelopeHasMessageAndData) {
  Session s = signIn(*backend);
  HttpReply r = get(url() + "/api/models", {bearer(s.accessToken)});
  ASSERT_EQ(r.status, 200);
  json body = r.bodyJson();
  EXPECT_TRUE(body["message"].is_string());
  // Stops here if `data` is no array, since indexing another JSON type by number below would throw
  // instead of failing the check.
  ASSERT_TRUE(body["data"].is_array());
  std::vector<std::string> ids;
  for (const auto& m : body["data"]) ids.push_back(m["id"]);
  // The comparison covers order as well as content, so index 2 below is test-small.
  EXPECT_EQ(ids, (std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro", "test-small"}));
  EXPECT_EQ(body["data"][2]["contextWindow"], 10000);
}

TEST_F(EnvelopeTest, BadJsonGets400WithChineseMessage) {
  Session s = signIn(*backend);
  // One cut-off body serves every path, because parsing fails before any endpoint looks at its own
  // fields. The token is sent so that a missing sign-in cannot be the reason for the refusal.
  for (std::string path : {"/api/auth/verify", "/api/embedding/batch", "/api/payments/orders", "/api/aiproxy/stream",
                           "/api/marketplace/plugins/check-updates"}) {
    HttpReply r = postRaw(url() + path, "{\"texts\": [", {bearer(s.accessToken)});
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.bodyJson()["message"], "请求体不是有效的 JSON") << path;
    EXPECT_EQ(r.bodyJson()["data"]["errorCode"], "BadJson") << path;
  }
}

TEST_F(EnvelopeTest, UnknownPathsGet404AndWrongMethods405) {
  // No token is sent, so an unknown path must answer 404 rather than ask for a sign-in. /api/auth
  // is only the beginning of a real route and counts as unknown too.
  for (std::string path : {"/api/nothing", "/", "/api/marketplace/plugins/x/y/z", "/api/auth"}) {
    HttpReply r = get(url() + path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.bodyJson()["data"]["errorCode"], "NotFound") << path;
    EXPECT_TRUE(r.bodyJson()["message"].is_string());
  }
  // The path exists for POST, so a GET differs from the unknown paths above and gets 405.
  HttpReply r = get(url() + "/api/auth/verify");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.bodyJson()["data"]["errorCode"], "MethodNotAllowed");
}

TEST_F(EnvelopeTest, QuotaExhaustionAnswers402WithQuotaBody) {
  Session s = signIn(*backend);
  control(*backend, "POST", "/__control/quota", {{"exhausted", true}});
  HttpReply e = postJson(url() + "/api/embedding/batch", {{"texts", {"你好"}}}, {bearer(s.accessToken)});
  EXPECT_EQ(e.status, 402);
  // The 402 carries what a client needs to explain the block: what is left in the window and when
  // it resets.
  json d = e.bodyJson()["data"];
  EXPECT_EQ(d["errorCode"], "QuotaExhausted");
  EXPECT_EQ(d["window5hRemaining"], 0);
  EXPECT_TRUE(d["window5hResetsAt"].is_string());
  EXPECT_EQ(d["rmbToTokenRate"], 100000);
  StreamReply st = stream(url() + "/api/aiproxy/stream",
                          {{"modelId", "deepseek-v4-flash"}, {"messages", json::array()}}, {bearer(s.accessToken)});
  EXPECT_EQ(st.status, 402);
  // Unmetered endpoints keep working.
  EXPECT_EQ(get(url() + "/api/me", {bearer(s.accessToken)}).status, 200);

  // A second call replaces the settings while the quota is still exhausted: `paths` names the
  // endpoint to block, and `body` takes the place of the standard quota body.
  control(*backend, "POST", "/__control/quota",
          {{"exhausted", true}, {"paths", {"/api/embedding/batch"}}, {"body", {{"message", "本周额度已用完"}}}});
  HttpReply custom = postJson(url() + "/api/embedding/batch", {{"texts", {"你好"}}}, {bearer(s.accessToken)});
  EXPECT_EQ(custom.status, 402);
  EXPECT_EQ(custom.bodyJson()["message"], "本周额度已用完");

  // The same request that was refused twice now succeeds, which shows that the flag alone lifts
  // the block.
  control(*backend, "POST", "/__control/quota", {{"exhausted", false}});
  EXPECT_EQ(postJson(url() + "/api/embedding/batch", {{"texts", {"你好"}}}, {bearer(s.accessToken)}).status, 200);
}

TEST_F(EnvelopeTest, ControlApiRefusesRequestsWithoutTheToken) {
  // The two rounds send no token at all and then a wrong one; both must get the same refusal.
  for (const auto& headers : std::vector<std::vector<std::string>>{{}, {"X-Kelvro-Control-Token: wrong"}}) {
    HttpReply r = get(url() + "/__control/requests", headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.bodyJson()["data"]["errorCode"], "ControlForbidden");
    HttpReply s = postJson(url() + "/__control/scripts", {{"path", "/api/me"}, {"steps", json::array()}}, headers);
    EXPECT_EQ(s.status, 403);
  }
  // Read with the valid token, the list shows that neither refused POST left a script behind.
  EXPECT_TRUE(control(*backend, "GET", "/__control/scripts")["scripts"].empty());
}

TEST_F(EnvelopeTest, BadScriptsAreRefusedAndNothingIsQueued) {
  HttpRequest r;
  r.method = "POST";
  r.url = url() + "/__control/scripts";
  r.headers = {std::string("X-Kelvro-Control-Token: ") + kControlToken};
  r.hasBody = true;
  // The second entry's path lacks its leading slash. The array is accepted or refused as a whole,
  // so the entry before it must not be queued either.
  r.body =
      json::array({{{"path", "/api/me"}, {"steps", json::array()}}, {{"path", "no-slash"}, {"steps", json::array()}}})
          .dump();
  HttpReply reply = send(r);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.bodyJson()["data"]["errorCode"], "BadScript");
  // A hold needs a name to be let go by.
  for (const json& hold : {json(5), json(""), json(true)}) {
    // Only the body changes between rounds; method, address and token stay as set above. A number,
    // an empty string and a boolean are all refused as names.
    r.body = json{{"path", "/api/me"}, {"steps", {{{"hold", hold}}}}}.dump();
    HttpReply refused = send(r);
    EXPECT_EQ(refused.status, 400) << hold;
    EXPECT_EQ(refused.bodyJson()["data"]["errorCode"], "BadScript");
  }
  // One look at the end covers all four refused posts, the array and the three holds.
  EXPECT_TRUE(control(*backend, "GET", "/__control/scripts")["scripts"].empty());
}

TEST(ControlDisabled, WithoutTokenOptionTheControlApiIsClosed) {
  // The second argument starts the backend without a control token. Even the token that opens the
  // other backends is then refused, and the error code tells this case apart from a wrong token.
  Backend b({"--port", "0"}, false);
  HttpReply r = get(b.url() + "/__control/health", {std::string("X-Kelvro-Control-Token: ") + kControlToken});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.bodyJson()["data"]["errorCode"], "ControlDisabled");
}

}  // namespace
}  // namespace kbt
