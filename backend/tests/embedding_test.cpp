// Embeddings through a configured model against a small service that answers the public
// embeddings format: the page's texts go in batches the service takes, a batch it refuses
// as too large is tried again in halves, and vectors sent as Base64 floats are decoded.
#include "fake_upstream.hpp"
#include "suite_backend.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace kbt {
namespace {

constexpr int kDimension = 4;
const char* kPhone = "13800138000";

// The vector of the i-th text of a request: {i, i + 0.5, -i, 0.25}.
std::vector<float> vectorFor(float i) { return {i, i + 0.5f, -i, 0.25f}; }

std::string base64Floats(const std::vector<float>& v) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v[i], 4);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[n & 63] : '=';
  }
  return out;
}

class EmbeddingTest : public SignedInSuiteTest<EmbeddingTest> {
 protected:
  static void SetUpTestSuite() {
    SignedInSuiteTest<EmbeddingTest>::SetUpTestSuite();
    fake = new FakeUpstream();
  }
  static void TearDownTestSuite() {
    delete fake;
    SignedInSuiteTest<EmbeddingTest>::TearDownTestSuite();
  }
  void SetUp() override {
    fake->setHandler(nullptr);
    fake->clear();
    configure(json());
  }
  // The account's models: one chat model and the embedding model, with `batchSize` when given.
  static void configure(const json& batchSize) {
    json embedding = {{"baseUrl", fake->baseUrl()}, {"model", "fake-embed"}, {"dimension", kDimension}};
    if (!batchSize.is_null()) embedding["batchSize"] = batchSize;
    json config = {{"models", {{{"id", "chat"}, {"upstream", {{"baseUrl", fake->baseUrl()}, {"model", "c"}}}}}},
                   {"embedding", embedding}};
    control(*backend, "PUT", "/__control/upstream", {{"phone", kPhone}, {"config", config}});
  }
  // Answers each request's inputs, numbered "t<k>", with the vectors of their numbers; a
  // request of more than `limit` inputs gets `refusal` instead.
  static void serveUpTo(std::size_t limit, int refusal = 400, bool base64 = false) {
    fake->setHandler([=](const UpstreamRequest& req, UpstreamConn& c) {
      json input = req.bodyJson()["input"];
      if (input.size() > limit) {
        c.whole(refusal, R"({"error":{"message":"too many inputs: at most )" + std::to_string(limit) + R"("}})");
        return;
      }
      json data = json::array();
      for (std::size_t i = 0; i < input.size(); ++i) {
        float k = std::stof(input[i].get<std::string>().substr(1));
        json v = base64 ? json(base64Floats(vectorFor(k))) : json(vectorFor(k));
        data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", v}});
      }
      c.whole(200, json{{"data", data}, {"usage", {{"prompt_tokens", input.size()}}}}.dump());
    });
  }
  static json texts(std::size_t n) {
    json out = json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back("t" + std::to_string(i));
    return out;
  }
  HttpReply embed(const json& t) const {
    return postJson(url() + "/api/embedding/batch", {{"texts", t}}, {bearer(session->accessToken)});
  }
  static std::vector<std::size_t> batchSizes() {
    std::vector<std::size_t> out;
    for (const auto& r : fake->requests()) out.push_back(r.bodyJson()["input"].size());
    return out;
  }
  // Every vector is the one of its text, in the order of the texts.
  static void expectVectorsOfTexts(const json& data, std::size_t n) {
    ASSERT_EQ(data["vectors"].size(), n) << data.dump();
    EXPECT_EQ(data["dimension"], kDimension);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float> want = vectorFor(static_cast<float>(i));
      for (int k = 0; k < kDimension; ++k)
        EXPECT_FLOAT_EQ(data["vectors"][i][k].get<float>(), want[k]) << "text " << i << " component " << k;
    }
  }

  static inline FakeUpstream* fake = nullptr;
};

TEST_F(EmbeddingTest, TextsGoInBatchesTheServiceTakes) {
  struct Case {
    const char* what;
    json batchSize;
    std::size_t limit;
    int refusal;
    std::vector<std::size_t> requests;
  };
  std::vector<Case> cases = {
      {"at most 32 by default", nullptr, 32, 400, {32, 13}},
      {"the file's batchSize", 10, 10, 400, {10, 10, 10, 10, 5}},
      // 32 and 16 refused, then 8 at a time for the rest of the request.
      {"halved on 400", nullptr, 10, 400, {32, 16, 8, 8, 8, 8, 8, 5}},
      {"halved on 413", 20, 7, 413, {20, 10, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake->clear();
    configure(c.batchSize);
    serveUpTo(c.limit, c.refusal);
    HttpReply reply = embed(texts(45));
    ASSERT_EQ(reply.status, 200) << reply.body;
    expectVectorsOfTexts(reply.bodyJson()["data"], 45);
    EXPECT_EQ(batchSizes(), c.requests);
  }
}

TEST_F(EmbeddingTest, ServiceThatRefusesOneTextFailsWithItsMessage) {
  fake->setHandler([](const UpstreamRequest&, UpstreamConn& c) {
    c.whole(400, R"({"error":{"message":"input is too long for this model"}})");
  });
  HttpReply reply = embed(texts(3));
  EXPECT_EQ(reply.status, 424) << reply.body;
  EXPECT_NE(reply.bodyJson()["message"].get<std::string>().find("input is too long for this model"), std::string::npos)
      << reply.body;
  EXPECT_EQ(batchSizes(), (std::vector<std::size_t>{3, 1}));
}

TEST_F(EmbeddingTest, Base64VectorsAreDecoded) {
  serveUpTo(32, 400, true);
  HttpReply reply = embed(texts(3));
  ASSERT_EQ(reply.status, 200) << reply.body;
  expectVectorsOfTexts(reply.bodyJson()["data"], 3);

  // Bytes that are no whole floats are refused, not guessed at.
  fake->setHandler([](const UpstreamRequest&, UpstreamConn& c) {
    c.whole(200, R"({"data":[{"index":0,"embedding":"AAAAAAAA"}]})");
  });
  reply = embed(texts(1));
  EXPECT_EQ(reply.status, 424) << reply.body;
  EXPECT_NE(reply.bodyJson()["message"].get<std::string>().find("第 1 个向量无法使用"), std::string::npos)
      << reply.body;
}

TEST_F(EmbeddingTest, BatchSizeOutsideItsRangeIsRefused) {
  for (const json& bad : {json(0), json(2049), json("8"), json(1.5)}) {
    SCOPED_TRACE(bad.dump());
    json config = {{"models", {{{"id", "chat"}, {"upstream", {{"baseUrl", fake->baseUrl()}, {"model", "c"}}}}}},
                   {"embedding", {{"baseUrl", fake->baseUrl()}, {"model", "e"}, {"dimension", 4}, {"batchSize", bad}}}};
    HttpReply reply =
        send({"PUT",
              url() + "/__control/upstream",
              json{{"phone", kPhone}, {"config", config}}.dump(),
              true,
              {"Content-Type: application/json", std::string("X-Kelvro-Control-Token: ") + kControlToken}});
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_NE(reply.body.find("batchSize"), std::string::npos) << reply.body;
  }
}

}  // namespace
}  // namespace kbt
