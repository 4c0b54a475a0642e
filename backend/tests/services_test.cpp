// Embeddings, image generation and analysis, web search, billing, and state
// kept across restarts.
#include "suite_backend.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kbt {
namespace {

// Calls the embedding, image, search, payment and usage endpoints and checks their answers against
// each other: a generated image goes back in for analysis, a paid order must show in the usage
// snapshot, and model calls must show in the usage history. The order and usage tests sign in with
// numbers of their own, so that tiers, balances and call counts are not mixed with those of the
// fixture's account. The state and option tests stand outside the fixture because they start
// backends with arguments of their own, and the state test needs two in a row on one file.
class ServicesTest : public SignedInSuiteTest<ServicesTest> {};

// Divides the dot product by the product of the lengths: [1,0] and [1,1] give 1 / sqrt(1 * 2),
// about 0.71. The second vector must be at least as long as the first. A zero vector gives NaN,
// which fails the comparisons made with the result.
double cosine(const json& a, const json& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i].get<double>() * b[i].get<double>();
    na += a[i].get<double>() * a[i].get<double>();
    nb += b[i].get<double>() * b[i].get<double>();
  }
  return dot / std::sqrt(na * nb);
}

// Checks order rather than exact values: in each case the near text must score clearly above the
// far one against the same query.
TEST_F(ServicesTest, EmbeddingOrderFollowsTextSimilarity) {
  struct Case {
    std::string query, near, far;
  };
  for (const Case& c : {Case{"苹果手机的价格是多少", "苹果手机多少钱", "明天北京会下雨吗"},
                        Case{"the cat sat on the mat", "a cat sat on a mat", "quantum field theory lecture"},
                        Case{"Python 读取 Excel 文件", "用 Python 读取 excel", "周末去爬山"}}) {
    SCOPED_TRACE(c.query);
    // The vectors are taken to come back in the order of the texts, so index 0 is the query, 1 the
    // near text and 2 the far one.
    HttpReply r = postJson(url() + "/api/embedding/batch", {{"texts", {c.query, c.near, c.far}}}, auth());
    ASSERT_EQ(r.status, 200) << r.body;
    json d = r.bodyJson()["data"];
    ASSERT_EQ(d["vectors"].size(), 3u);
    EXPECT_EQ(d["dimension"], d["vectors"][0].size());
    EXPECT_TRUE(d["model"].is_string());
    // A vector compared with itself gives 1 unless it is all zeros, so this rules out empty
    // embeddings before the ranking is judged.
    EXPECT_NEAR(cosine(d["vectors"][0], d["vectors"][0]), 1.0, 1e-9);
    // The margin keeps a near tie from passing: 0.60 against 0.45 fails, 0.70 against 0.45 passes.
    EXPECT_GT(cosine(d["vectors"][0], d["vectors"][1]), cosine(d["vectors"][0], d["vectors"][2]) + 0.2);
    // The same text always gets the same vector.
    json again =
        postJson(url() + "/api/embedding/batch", {{"texts", {c.query}}}, auth()).bodyJson()["data"]["vectors"][0];
    // The text was first sent among three and now alone, so equality also shows that its
    // neighbours in a batch have no influence.
    EXPECT_EQ(again, d["vectors"][0]);
  }
  // An empty list, a plain string, numbers instead of texts and a missing field are all refused.
  for (const json& bad :
       {json{{"texts", json::array()}}, json{{"texts", "x"}}, json{{"texts", {1, 2}}}, json::object()}) {
    EXPECT_EQ(postJson(url() + "/api/embedding/batch", bad, auth()).status, 400) << bad;
  }
}

// Reads four bytes, highest first, as PNG stores its sizes: 00 00 06 00 gives 1536. The casts keep
// bytes above 127 from turning negative and spoiling the other bits. The caller must make sure
// that i + 3 is inside the string.
unsigned be32(const std::string& s, std::size_t i) {
  return (static_cast<unsigned char>(s[i]) << 24) | (static_cast<unsigned char>(s[i + 1]) << 16) |
         (static_cast<unsigned char>(s[i + 2]) << 8) | static_cast<unsigned char>(s[i + 3]);
}

TEST_F(ServicesTest, ImageGenerationAnswersADeterministicPng) {
  HttpRequest req{"POST",
                  url() + "/api/images/generate",
                  json{{"prompt", "一只在月光下的猫"}, {"size", "1536x1024"}, {"quality", "low"}}.dump(),
                  true,
                  {bearer(session->accessToken), "Content-Type: application/json", "Accept: image/*"}};
  HttpReply r = send(req);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "image/png");
  EXPECT_FALSE(r.headers["x-image-model"].empty());
  // The signature takes 8 bytes and the whole IHDR chunk 25, so this length makes the fixed
  // offsets below valid.
  ASSERT_GT(r.body.size(), 33u);
  EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The chunk type follows the signature and a 4-byte length, at 8 + 4 = 12. Width and height come
  // next, at 16 and 20.
  EXPECT_EQ(r.body.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(r.body, 16), 1536u);
  EXPECT_EQ(be32(r.body, 20), 1024u);
  // The closing chunk has no data: length, type and checksum take 12 bytes, so its type starts 8
  // bytes before the end. A truncated image fails here.
  EXPECT_EQ(r.body.substr(r.body.size() - 8, 4), "IEND");
  // The same request is sent again and must give the same bytes.
  EXPECT_EQ(send(req).body, r.body);

  // Feeding it back to the vision endpoint reads the same size.
  std::string b64;
  {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string& in = r.body;
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes. With a single byte
    // 0x4D left over, v is 0x4D0000 and the indexes are 19 and 16, giving "TQ==".
    for (std::size_t i = 0; i < in.size(); i += 3) {
      unsigned v = static_cast<unsigned char>(in[i]) << 16;
      if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
      if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
      b64 += tbl[(v >> 18) & 63];
      b64 += tbl[(v >> 12) & 63];
      // Where the second or third byte of a group is missing, a padding sign replaces its
      // character, so the length stays a multiple of four.
      b64 += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
      b64 += i + 2 < in.size() ? tbl[v & 63] : '=';
    }
  }
  HttpReply v = postJson(url() + "/api/vision/analyze",
                         {{"imageBase64", b64}, {"mediaType", "image/png"}, {"question", "这是什么"}}, auth());
  ASSERT_EQ(v.status, 200) << v.body;
  std::string desc = v.bodyJson()["data"]["description"];
  // The request names no size, so the figures must come from the image data itself. The question
  // has to appear in the answer too.
  EXPECT_NE(desc.find("1536 × 1024"), std::string::npos) << desc;
  EXPECT_NE(desc.find("这是什么"), std::string::npos);

  // An empty prompt, a size that is not offered and a missing prompt must each give 400.
  for (const json& bad :
       {json{{"prompt", ""}}, json{{"prompt", "猫"}, {"size", "800x600"}}, json{{"size", "1024x1024"}}}) {
    // The copy keeps the address and headers of the good request, so only the body can cause the
    // refusal.
    HttpRequest b = req;
    b.body = bad.dump();
    EXPECT_EQ(send(b).status, 400) << bad;
  }
  // The image data is the same as before; the declared media type alone makes this request fail.
  EXPECT_EQ(postJson(url() + "/api/vision/analyze", {{"imageBase64", b64}, {"mediaType", "image/bmp"}}, auth()).status,
            400);
}

TEST_F(ServicesTest, WebSearchHonoursTopKAndDomains) {
  HttpReply r = postJson(url() + "/api/tools/web-search",
                         {{"query", "云雀"}, {"topK", 3}, {"allowedDomains", {"docs.example.com"}}}, auth());
  ASSERT_EQ(r.status, 200) << r.body;
  json d = r.bodyJson()["data"];
  // Restricting the domain must not shorten the result: three hits are still due, all from the
  // allowed site.
  ASSERT_EQ(d["hits"].size(), 3u);
  for (const auto& h : d["hits"]) {
    EXPECT_EQ(h["site"], "docs.example.com");
    // A prefix test again; the slash at its end excludes hosts that merely begin with the allowed
    // name.
    EXPECT_EQ(h["url"].get<std::string>().rfind("https://docs.example.com/", 0), 0u);
  }
  json blocked =
      postJson(url() + "/api/tools/web-search", {{"query", "云雀"}, {"blockedDomains", {"example.com"}}}, auth())
          .bodyJson()["data"]["hits"];
  for (const auto& h : blocked) EXPECT_NE(h["site"], "example.com");
  // A one-character query, a topK of 31, and allowed and blocked domains in the same request are
  // each refused.
  EXPECT_EQ(postJson(url() + "/api/tools/web-search", {{"query", "x"}}, auth()).status, 400);
  EXPECT_EQ(postJson(url() + "/api/tools/web-search", {{"query", "xy"}, {"topK", 31}}, auth()).status, 400);
  EXPECT_EQ(postJson(url() + "/api/tools/web-search",
                     {{"query", "xy"}, {"allowedDomains", {"a.com"}}, {"blockedDomains", {"b.com"}}}, auth())
                .status,
            400);
}

TEST_F(ServicesTest, OrderIsPolledUntilMarkedPaidAndThenFulfilled) {
  // A separate buyer is used because the paid order changes the account's tier, and because the
  // fixture's account serves as the stranger below.
  Session buyer = signIn(*backend, "13600136000");
  json tiers = get(url() + "/api/tiers", {bearer(buyer.accessToken)}).bodyJson()["data"];
  ASSERT_FALSE(tiers["tiers"].empty());
  ASSERT_FALSE(tiers["tokenPacks"].empty());

  HttpReply created = postJson(url() + "/api/payments/orders", {{"skuType", "tier_monthly"}, {"skuCode", "plus"}},
                               {bearer(buyer.accessToken)});
  ASSERT_EQ(created.status, 200) << created.body;
  json order = created.bodyJson()["data"];
  std::string no = order["orderNo"];
  // Amounts are whole cents, so 2900 means 29.00.
  EXPECT_EQ(order["amountCents"], 2900);
  EXPECT_TRUE(order["codeUrl"].is_string());
  // The control list names the payment link too, so tests can compare it with what the QR code carries.
  bool listed = false;
  // The control list is searched by order number. The flag stays false both when the order is
  // missing and when its payment link differs.
  json all = control(*backend, "GET", "/__control/orders");
  for (const auto& o : all["orders"])
    if (o["orderNo"] == order["orderNo"]) listed = o["codeUrl"] == order["codeUrl"];
  EXPECT_TRUE(listed);

  std::string statusUrl = url() + "/api/payments/orders/" + no;
  EXPECT_EQ(get(statusUrl, {bearer(buyer.accessToken)}).bodyJson()["data"]["status"], "pending");
  // Someone else's order is not visible.
  EXPECT_EQ(get(statusUrl, auth()).status, 404);

  // Stands in for the payment itself. The next poll must already show the order fulfilled, so
  // fulfilment may not wait for another request.
  control(*backend, "POST", "/__control/orders/" + no, {{"status", "paid"}});
  json st = get(statusUrl, {bearer(buyer.accessToken)}).bodyJson()["data"];
  EXPECT_EQ(st["status"], "paid");
  EXPECT_TRUE(st["paidAt"].is_string());
  EXPECT_TRUE(st["fulfilledAt"].is_string());
  json usage = get(url() + "/api/usage", {bearer(buyer.accessToken)}).bodyJson()["data"];
  // The order's effect is checked on the account too, not just in the order's own status.
  EXPECT_EQ(usage["tier"]["code"], "plus");
  EXPECT_TRUE(usage["tier"]["expiresAt"].is_string());

  // The second order is expired instead of paid, so the token balance checked afterwards must
  // remain 0.
  json pack = postJson(url() + "/api/payments/orders", {{"skuType", "token_pack"}, {"skuCode", "pack_small"}},
                       {bearer(buyer.accessToken)})
                  .bodyJson()["data"];
  control(*backend, "POST", "/__control/orders/" + pack["orderNo"].get<std::string>(), {{"status", "expired"}});
  EXPECT_EQ(get(url() + "/api/payments/orders/" + pack["orderNo"].get<std::string>(), {bearer(buyer.accessToken)})
                .bodyJson()["data"]["status"],
            "expired");
  EXPECT_EQ(get(url() + "/api/usage", {bearer(buyer.accessToken)}).bodyJson()["data"]["tokenPack"]["balance"], 0);

  // The free tier exists but cannot be ordered.
  EXPECT_EQ(postJson(url() + "/api/payments/orders", {{"skuType", "tier_monthly"}, {"skuCode", "free"}},
                     {bearer(buyer.accessToken)})
                .status,
            400);
}

TEST_F(ServicesTest, UsageHistoryCountsCalls) {
  // A fresh account makes exact expectations possible: only the two calls below may appear in its
  // history.
  Session user = signIn(*backend, "13500135000");
  postJson(url() + "/api/embedding/batch", {{"texts", {"一段文本"}}}, {bearer(user.accessToken)});
  stream(url() + "/api/aiproxy/stream",
         {{"modelId", "deepseek-v4-pro"}, {"messages", {{{"role", "user"}, {"content", "你好"}}}}},
         {bearer(user.accessToken)});
  json rows = get(url() + "/api/usage/by-model?days=7", {bearer(user.accessToken)}).bodyJson()["data"];
  EXPECT_EQ(rows["days"], 7);
  // Several rows may share a source, so a set is compared; an unexpected third source would fail
  // it.
  std::set<std::string> sources;
  for (const auto& r : rows["rows"]) {
    sources.insert(r["source"].get<std::string>());
    EXPECT_GE(r["callCount"].get<int>(), 1);
  }
  EXPECT_EQ(sources, (std::set<std::string>{"embedding", "llm"}));
  json series = get(url() + "/api/usage/timeseries?days=15", {bearer(user.accessToken)}).bodyJson()["data"];
  // Days without use still get a point. Index 14 is the last of the 15 and must hold today's
  // calls, so the series runs from oldest to newest.
  ASSERT_EQ(series["points"].size(), 15u);
  EXPECT_GT(series["points"][14]["tokenCost"].get<long long>(), 0);
  json llm = get(url() + "/api/usage/llm-by-day?days=30", {bearer(user.accessToken)}).bodyJson()["data"];
  // The embedding call is by the same account but must not count as a language model here.
  ASSERT_EQ(llm["models"].size(), 1u);
  EXPECT_EQ(llm["models"][0]["model"], "deepseek-v4-pro");
  EXPECT_EQ(llm["models"][0]["points"].size(), 30u);
  EXPECT_EQ(get(url() + "/api/usage/timeseries?days=abc", {bearer(user.accessToken)}).status, 400);
  json snap = get(url() + "/api/usage", {bearer(user.accessToken)}).bodyJson()["data"];
  EXPECT_GT(snap["window5h"]["used"].get<long long>(), 0);
  EXPECT_EQ(snap["window5h"]["remaining"].get<long long>(),
            snap["window5h"]["quota"].get<long long>() - snap["window5h"]["used"].get<long long>());
}

// Runs one backend, stops it, starts a second on the same state file, and expects accounts,
// tokens, orders and plugins to work as before.
TEST(StateFile, AccountsOrdersAndPluginsSurviveARestart) {
  auto dir = std::filesystem::temp_directory_path() / ("kelvro-state-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "state.json").string();
  Session s;
  std::string orderNo, pluginId;
  {
    Backend b({"--state", file});
    s = signIn(b);
    orderNo = postJson(b.url() + "/api/payments/orders", {{"skuType", "token_pack"}, {"skuCode", "pack_small"}},
                       {bearer(s.accessToken)})
                  .bodyJson()["data"]["orderNo"];
    pluginId = control(b, "POST", "/__control/plugins", {{"name", "kept-plugin"}, {"version", "1.0.0"}})["id"];
    // The stop has to return before the file is read below, and exit code 0 confirms an orderly
    // end.
    EXPECT_EQ(b.stop(), 0);
  }
  // Tokens are stored only as digests.
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(s.accessToken), std::string::npos);
  EXPECT_EQ(text.find(s.refreshToken), std::string::npos);
  {
    Backend b({"--state", file});
    // Uses the token from before the restart, with no new sign-in.
    HttpReply me = get(b.url() + "/api/me", {bearer(s.accessToken)});
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(me.bodyJson()["data"]["id"], s.user["id"]);
    // The refresh must not cancel the older access token, because the order is read with it right
    // afterwards.
    EXPECT_EQ(postJson(b.url() + "/api/auth/refresh", {{"refreshToken", s.refreshToken}}).status, 200);
    EXPECT_EQ(get(b.url() + "/api/payments/orders/" + orderNo, {bearer(s.accessToken)}).status, 200);
    json detail = get(b.url() + "/api/marketplace/plugins/" + pluginId).bodyJson()["data"];
    EXPECT_EQ(detail["name"], "kept-plugin");
    // The plugin was published without files, yet its archive must survive and still match its
    // digest.
    EXPECT_EQ(sha256Hex(get(b.url() + "/api/marketplace/plugins/" + pluginId + "/download").body), detail["zipSha256"]);
  }
  // A damaged file stops the start and is left as it was.
  std::ofstream(file, std::ios::trunc) << "{\"format\": 1, \"users\": [";
  std::string err;
  // The text ends inside an open array, so it cannot be parsed. Exit code 2 is the same one that
  // bad options give.
  EXPECT_EQ(runBackendExpectingExit({"--port", "0", "--state", file}, &err), 2);
  EXPECT_NE(err.find("无法读取"), std::string::npos) << err;
  std::ifstream again(file);
  // Read through a new stream and compared in full, so a start that overwrote or emptied the file
  // would show.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
            "{\"format\": 1, \"users\": [");
  std::filesystem::remove_all(dir);
}

// A port above 65535, letters in the code, a short phone number, an unknown option and an absent
// archive must each end the start with code 2 and a message that names the program.
TEST(Options, BadArgumentsAreRefused) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--port", "70000"},
                                                                {"--sms-code", "12ab56"},
                                                                {"--admin", "123"},
                                                                {"--bogus"},
                                                                {"--runtime-archive", "/nonexistent.zip"}}) {
    std::string err;
    EXPECT_EQ(runBackendExpectingExit(args, &err), 2) << args[0];
    EXPECT_NE(err.find("kelvro-backend"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace kbt
