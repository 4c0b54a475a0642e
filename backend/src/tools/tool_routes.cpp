/*
 * Serves web search, image analysis and image generation. Each handler fetches the account, meters
 * the call, checks the body and only then produces an answer; bad input ends in an ApiError before
 * any usage is booked. Search hits and pictures are made up locally from the request. Image
 * analysis goes to a configured vision model if the account has one, and otherwise reports what
 * the file header shows.
 */
#include "tools/tool_routes.hpp"

#include "account/usage.hpp"
#include "model/upstream.hpp"
#include "model/upstream_config.hpp"
#include "tools/png.hpp"
#include "util/util.hpp"

namespace kb {

namespace {

// ---- web search ---------------------------------------------------------

std::vector<std::string> stringList(const json& body, const char* key) {
  // A missing key and an empty array give the same empty result, which the caller reads as no
  // restriction. Entries are trimmed and lowered for comparison, so " Example.COM " becomes
  // "example.com".
  std::vector<std::string> out;
  if (!body.contains(key)) return out;
  if (!body[key].is_array()) throw ApiError(400, std::string(key) + " 必须是字符串数组", "BadRequest");
  for (const auto& v : body[key]) {
    if (!v.is_string()) throw ApiError(400, std::string(key) + " 必须是字符串数组", "BadRequest");
    out.push_back(toLowerAscii(trim(v.get<std::string>())));
  }
  return out;
}

Response webSearch(Ctx& ctx) {
  User& user = ctx.user();
  ctx.meter();
  const json& body = ctx.body();
  if (!body.is_object()) throw ApiError(400, "请求体必须是 JSON 对象", "BadRequest");
  std::string query = trim(requireString(body, "query", "缺少 query"));
  // Counts decoded characters, not bytes: a single Chinese character takes three bytes in UTF-8
  // but is still too short.
  if (utf8Decode(query).size() < 2) throw ApiError(400, "query 至少 2 个字符", "BadRequest");
  auto allowed = stringList(body, "allowedDomains");
  auto blocked = stringList(body, "blockedDomains");
  if (!allowed.empty() && !blocked.empty())
    throw ApiError(400, "allowedDomains 和 blockedDomains 不能同时给出", "BadRequest");
  int topK = 5;
  if (body.contains("topK")) {
    // The type test comes first because get<int> throws a json error on a string. A value such as
    // 5.0 is a float and is refused.
    if (!body["topK"].is_number_integer() || body["topK"].get<int>() < 1 || body["topK"].get<int>() > 30) {
      throw ApiError(400, "topK 必须是 1 到 30 的整数", "BadRequest");
    }
    topK = body["topK"].get<int>();
  }
  // An allow list is used as it stands; the built-in sites, less the blocked ones, serve only when
  // it is empty.
  std::vector<std::string> domains = allowed;
  if (domains.empty()) {
    for (std::string d : {"example.com", "example.org", "example.net"}) {
      bool isBlocked = false;
      // Matches the site itself or a parent domain. The added dot keeps to whole labels: "com"
      // blocks "example.com", "ample.com" does not.
      for (const auto& b : blocked) isBlocked = isBlocked || b == d || (d.size() > b.size() && d.ends_with("." + b));
      if (!isBlocked) domains.push_back(d);
    }
  }
  ordered_json hits = ordered_json::array();
  // With every built-in site blocked the list is empty, and this test then prevents a modulo by
  // zero. Otherwise the sites take turns: five hits over three sites use 0, 1, 2, 0, 1.
  for (int i = 0; i < topK && !domains.empty(); ++i) {
    const std::string& site = domains[static_cast<std::size_t>(i) % domains.size()];
    ordered_json h;
    h["title"] = query + " — 演示结果 " + std::to_string(i + 1);
    h["url"] = "https://" + site + "/search/" + std::to_string(i + 1) + "?q=" + percentEncode(query);
    h["snippet"] =
        "这是本地演示后端为「" + query + "」生成的第 " + std::to_string(i + 1) + " 条模拟搜索结果，内容并非真实网页。";
    h["site"] = site;
    // Counts up from a fixed base, so repeating a search gives the same dates.
    h["publishedAt"] = isoTime(1735689600000LL + static_cast<std::int64_t>(i) * kDayMs);
    hits.push_back(h);
  }
  // Books the call itself with zero tokens, even when there are no hits.
  recordUsage(ctx.store, user, "websearch", kSearchProvider, 0, 0, 0);
  ordered_json data;
  data["hits"] = hits;
  data["provider"] = kSearchProvider;
  data["note"] = "本地演示后端返回的模拟搜索结果";
  return envelope(data);
}

// ---- vision -------------------------------------------------------------

awaitable<void> vision(Ctx& ctx) {
  // The coroutine keeps using ctx after its awaits, so the caller must keep it alive until this
  // has finished.
  User& user = ctx.user();
  ctx.meter();
  const json& body = ctx.body();
  if (!body.is_object()) throw ApiError(400, "请求体必须是 JSON 对象", "BadRequest");
  std::string b64 = requireString(body, "imageBase64", "缺少 imageBase64");
  std::string mediaType = requireString(body, "mediaType", "缺少 mediaType");
  if (mediaType != "image/jpeg" && mediaType != "image/png" && mediaType != "image/gif" && mediaType != "image/webp") {
    throw ApiError(400, "不支持的图片类型: " + mediaType, "BadRequest");
  }
  auto bytes = base64Decode(b64);
  if (!bytes || bytes->empty()) throw ApiError(400, "imageBase64 不是有效的 Base64", "BadRequest");
  // The limit applies to the decoded bytes; the Base64 text is about a third longer.
  if (bytes->size() > 6u * 1024 * 1024) throw ApiError(400, "图片超过 6 MiB 上限", "BadRequest");
  std::string question;
  if (body.contains("question") && body["question"].is_string()) question = trim(body["question"].get<std::string>());
  // The optional holds an index into the model list. The upstream call gets the original Base64
  // text, and the local answer below is skipped.
  if (const ModelsConfig* models = ctx.store.modelsFor(user); models && models->vision) {
    const ConfiguredModel& model = models->models[*models->vision];
    co_await upstreamVision(ctx, model, mediaType, b64, question);
    co_return;
  }
  // imageSize does not know WebP, which is accepted above, so such a picture is reported with
  // unknown dimensions. The file size is rounded up: 1025 bytes show as 2 KB.
  auto size = imageSize(*bytes);
  std::string md =
      "## 图片分析（本地演示）\n\n- 格式：" + mediaType + "\n- 尺寸：" +
      (size ? std::to_string(size->first) + " × " + std::to_string(size->second) + " 像素" : std::string("未知")) +
      "\n- 大小：" + std::to_string((bytes->size() + 1023) / 1024) + " KB\n";
  if (!question.empty()) md += "\n针对问题「" + question + "」：";
  md += "\n本地演示后端不会真正识别图像内容，这里只列出能从文件头读到的信息。";
  // The input count is an estimate of one token per 750 bytes, rounded down, so 7500 bytes book
  // 10; the output is a flat 60.
  recordUsage(ctx.store, user, "llm", "kelvro-vision-stub", static_cast<std::int64_t>(bytes->size() / 750), 60, 0);
  ordered_json data;
  data["description"] = md;
  co_await ctx.ex.send(envelope(data));
}

// ---- image generation ---------------------------------------------------

Response images(Ctx& ctx) {
  User& user = ctx.user();
  ctx.meter();
  const json& body = ctx.body();
  if (!body.is_object()) throw ApiError(400, "请求体必须是 JSON 对象", "BadRequest");
  std::string prompt = trim(requireString(body, "prompt", "缺少 prompt"));
  if (prompt.empty()) throw ApiError(400, "prompt 不能为空", "BadRequest");
  int w = 1024, h = 1024;
  if (body.contains("size")) {
    // A size that is not a string becomes "" and is refused below, whereas a quality or model of
    // the wrong type falls back to its default.
    std::string size = body["size"].is_string() ? body["size"].get<std::string>() : "";
    if (size == "1024x1024") {
    } else if (size == "1024x1536") {
      h = 1536;
    } else if (size == "1536x1024") {
      w = 1536;
    } else {
      throw ApiError(400, "不支持的图片尺寸: " + size, "BadRequest");
    }
  }
  std::string quality =
      body.contains("quality") && body["quality"].is_string() ? body["quality"].get<std::string>() : "medium";
  if (quality != "low" && quality != "medium" && quality != "high")
    throw ApiError(400, "quality 只能是 low、medium 或 high", "BadRequest");
  std::string modelName =
      body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : kImageModel;
  std::string png = generateImage(prompt, w, h);
  // Quality changes only the booked output tokens, 2000, 5000 or 10000; the picture depends on
  // prompt and size alone.
  recordUsage(ctx.store, user, "image", modelName, 0, quality == "low" ? 2000 : quality == "high" ? 10000 : 5000, 0);
  Response r;
  r.headers = {{"Content-Type", "image/png"}, {"x-image-model", modelName}};
  r.body = std::move(png);
  return r;
}

}  // namespace

// The handlers that return a Response go through addSync; vision is a coroutine that sends its own
// answer and so needs add.
void registerToolRoutes(Router& router) {
  router.addSync("POST", "/api/tools/web-search", webSearch);
  router.add("POST", "/api/vision/analyze", vision);
  router.addSync("POST", "/api/images/generate", images);
}

}  // namespace kb
