#include "model/embedding.hpp"

#include "account/usage.hpp"
#include "model/upstream.hpp"
#include "model/upstream_config.hpp"
#include "util/util.hpp"

#include <cmath>

namespace kb {

namespace {

constexpr int kEmbeddingDimension = 256;

// Deterministic embedding: hashed character n-grams, L2-normalised.
std::vector<double> embedText(const std::string& text) {
  std::vector<double> v(kEmbeddingDimension, 0.0);
  std::vector<char32_t> cps;
  for (char32_t cp : utf8Decode(text)) {
    if (cp == U' ' || cp == U'\t' || cp == U'\n' || cp == U'\r') continue;
    if (cp >= U'A' && cp <= U'Z') cp = cp - U'A' + U'a';
    cps.push_back(cp);
  }
  for (std::size_t n = 1; n <= 3; ++n) {
    for (std::size_t i = 0; i + n <= cps.size(); ++i) {
      std::uint64_t h = 1469598103934665603ULL ^ n;  // FNV-1a over the n-gram
      for (std::size_t k = 0; k < n; ++k) {
        h ^= static_cast<std::uint64_t>(cps[i + k]);
        h *= 1099511628211ULL;
      }
      v[h % kEmbeddingDimension] += static_cast<double>(n);
    }
  }
  double norm = 0;
  for (double x : v) norm += x * x;
  if (norm == 0) {
    v[0] = 1.0;
    return v;
  }
  norm = std::sqrt(norm);
  for (double& x : v) x /= norm;
  return v;
}

// The texts of an embedding request, checked.
std::vector<std::string> embeddingTexts(Ctx& ctx) {
  const json& body = ctx.body();
  if (!body.is_object() || !body.contains("texts") || !body["texts"].is_array()) {
    throw ApiError(400, "texts 必须是字符串数组", "BadRequest");
  }
  const json& texts = body["texts"];
  if (texts.empty()) throw ApiError(400, "texts 不能为空", "BadRequest");
  if (texts.size() > 2048) throw ApiError(400, "一次最多 2048 段文本", "BadRequest");
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (!t.is_string()) throw ApiError(400, "texts 必须是字符串数组", "BadRequest");
    out.push_back(t.get<std::string>());
  }
  return out;
}

awaitable<void> embedding(Ctx& ctx) {
  User& user = ctx.user();
  ctx.meter();
  std::vector<std::string> texts = embeddingTexts(ctx);
  if (const ModelsConfig* models = ctx.store.modelsFor(user); models && models->embedding) {
    co_await upstreamEmbeddings(ctx, *models->embedding, texts);
    co_return;
  }
  ordered_json vectors = ordered_json::array();
  std::size_t bytes = 0;
  for (const auto& t : texts) {
    bytes += t.size();
    vectors.push_back(embedText(t));
  }
  recordUsage(ctx.store, user, "embedding", kEmbeddingModel, static_cast<std::int64_t>((bytes + 3) / 4), 0, 0);
  ordered_json data;
  data["vectors"] = vectors;
  data["dimension"] = kEmbeddingDimension;
  data["model"] = kEmbeddingModel;
  co_await ctx.ex.send(envelope(data));
}

}  // namespace

void registerEmbeddingRoutes(Router& router) { router.add("POST", "/api/embedding/batch", embedding); }

}  // namespace kb
