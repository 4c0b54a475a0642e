#include "services.hpp"

#include "png.hpp"
#include "upstream.hpp"
#include "upstream_config.hpp"
#include "util.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kb {

namespace {

constexpr std::int64_t kHourMs = 3600LL * 1000;
constexpr std::int64_t kDayMs = 24 * kHourMs;
constexpr std::int64_t kOrderLifetimeMs = 15 * 60 * 1000;
constexpr std::int64_t kRmbToTokenRate = 100000;
// One cap for the records of all accounts together. The list is cut from the front, so the records
// added first go first, whatever their time stamps say.
constexpr std::size_t kMaxUsageRecords = 20000;
const char* kEmbeddingModel = "kelvro-hash-ngram-256";
const char* kImageModel = "kelvro-image-stub";
const char* kSearchProvider = "kelvro-stub";

// ---- model catalog ------------------------------------------------------

ordered_json model(const std::string& id, const std::string& provider, const std::string& vendor,
                   const std::string& display, double multiplier, bool reasoning, std::vector<std::string> efforts,
                   const std::string& defaultEffort, bool streamingReasoning, bool vision, long long window) {
  ordered_json m;
  m["id"] = id;
  m["provider"] = provider;
  m["vendorModel"] = vendor;
  m["displayName"] = display;
  m["tokenCostMultiplier"] = multiplier;
  m["supportsReasoning"] = reasoning;
  m["supportedReasoningEfforts"] = efforts;
  m["defaultReasoningEffort"] = defaultEffort;
  m["supportsTools"] = true;
  m["supportsStreamingReasoning"] = streamingReasoning;
  m["supportsVision"] = vision;
  m["contextWindow"] = window;
  return m;
}

// The catalog in force: the control API's, else the configured models, else the built-in list.
ordered_json catalogOf(const Store& store, const User& user) {
  if (store.modelsOverride) return *store.modelsOverride;
  if (const ModelsConfig* models = store.modelsFor(user)) return models->catalog();
  return defaultModels();
}

Response models(Ctx& ctx) { return envelope(catalogOf(ctx.store, ctx.user())); }

// The factor recordUsage applies to the cost of an "llm" call. A model the catalog does not list,
// or lists without a numeric multiplier, counts as 1, which is how the vision stub's name gets
// priced under the built-in list.
double multiplierOf(const Store& store, const User& user, const std::string& id) {
  ordered_json list = catalogOf(store, user);
  for (const auto& m : list) {
    if (m.is_object() && m.value("id", "") == id && m.contains("tokenCostMultiplier") &&
        m["tokenCostMultiplier"].is_number()) {
      return m["tokenCostMultiplier"].get<double>();
    }
  }
  return 1.0;
}

// ---- embeddings ---------------------------------------------------------

// The texts of an embedding request, checked.
std::vector<std::string> embeddingTexts(Ctx& ctx) {
  const json& body = ctx.body();
  if (!body.is_object() || !body.contains("texts") || !body["texts"].is_array()) {
    throw ApiError(400, "texts 必须是字符串数组", "BadRequest");
  }
  const json& texts = body["texts"];
  if (texts.empty()) throw ApiError(400, "texts 不能为空", "BadRequest");
  // The limit is on the number of texts; their length is not looked at here.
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
  // The texts are checked before this choice, so a bad request gets the same 400 with or without a
  // configured embedding model.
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
  // Tokens are estimated as a quarter of the UTF-8 bytes, rounded up: 10 bytes give (10 + 3) / 4 =
  // 3 tokens. All the texts of one request make one record.
  recordUsage(ctx.store, user, "embedding", kEmbeddingModel, static_cast<std::int64_t>((bytes + 3) / 4), 0, 0);
  ordered_json data;
  data["vectors"] = vectors;
  data["dimension"] = kEmbeddingDimension;
  data["model"] = kEmbeddingModel;
  co_await ctx.ex.send(envelope(data));
}

// ---- web search ---------------------------------------------------------

std::vector<std::string> stringList(const json& body, const char* key) {
  // A missing key means an empty list, but a null or any other non-array is refused. The contains
  // test has to come first, because operator[] on a const json must not be given a missing key.
  // Entries are trimmed and lower-cased so that domains compare without regard to case.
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
  // Counts code points, not bytes, after trimming: a two-character Chinese query passes, a single
  // Chinese character of three bytes does not.
  if (utf8Decode(query).size() < 2) throw ApiError(400, "query 至少 2 个字符", "BadRequest");
  auto allowed = stringList(body, "allowedDomains");
  auto blocked = stringList(body, "blockedDomains");
  if (!allowed.empty() && !blocked.empty())
    throw ApiError(400, "allowedDomains 和 blockedDomains 不能同时给出", "BadRequest");
  int topK = 5;
  if (body.contains("topK")) {
    if (!body["topK"].is_number_integer() || body["topK"].get<int>() < 1 || body["topK"].get<int>() > 30) {
      throw ApiError(400, "topK 必须是 1 到 30 的整数", "BadRequest");
    }
    topK = body["topK"].get<int>();
  }
  // The allowed domains are used as the result sites as they are; only without them do the three
  // example sites come in, less the blocked ones.
  std::vector<std::string> domains = allowed;
  if (domains.empty()) {
    for (std::string d : {"example.com", "example.org", "example.net"}) {
      bool isBlocked = false;
      // A blocked entry matches the domain itself or a parent of it at a dot: "org" removes
      // "example.org", while "ample.org" does not. The size test keeps the suffix check to domains
      // longer than the entry.
      for (const auto& b : blocked) isBlocked = isBlocked || b == d || (d.size() > b.size() && d.ends_with("." + b));
      if (!isBlocked) domains.push_back(d);
    }
  }
  ordered_json hits = ordered_json::array();
  // Hits go round the sites in turn: five hits over three sites use sites 0, 1, 2, 0, 1. With
  // every example site blocked the list is empty, the loop does not run, and the modulo by zero is
  // never reached; the reply is then an empty hits array.
  for (int i = 0; i < topK && !domains.empty(); ++i) {
    const std::string& site = domains[static_cast<std::size_t>(i) % domains.size()];
    ordered_json h;
    h["title"] = query + " — 演示结果 " + std::to_string(i + 1);
    h["url"] = "https://" + site + "/search/" + std::to_string(i + 1) + "?q=" + percentEncode(query);
    h["snippet"] =
        "这是本地演示后端为「" + query + "」生成的第 " + std::to_string(i + 1) + " 条模拟搜索结果，内容并非真实网页。";
    h["site"] = site;
    // Counted from a fixed moment, one day later per hit, so the same query gives the same dates
    // whenever it is asked.
    h["publishedAt"] = isoTime(1735689600000LL + static_cast<std::int64_t>(i) * kDayMs);
    hits.push_back(h);
  }
  // The token counts are 0 because recordUsage gives a search a flat price. It is charged even
  // when there are no hits.
  recordUsage(ctx.store, user, "websearch", kSearchProvider, 0, 0, 0);
  ordered_json data;
  data["hits"] = hits;
  data["provider"] = kSearchProvider;
  data["note"] = "本地演示后端返回的模拟搜索结果";
  return envelope(data);
}

// ---- vision -------------------------------------------------------------

awaitable<void> vision(Ctx& ctx) {
  User& user = ctx.user();
  ctx.meter();
  const json& body = ctx.body();
  if (!body.is_object()) throw ApiError(400, "请求体必须是 JSON 对象", "BadRequest");
  std::string b64 = requireString(body, "imageBase64", "缺少 imageBase64");
  std::string mediaType = requireString(body, "mediaType", "缺少 mediaType");
  if (mediaType != "image/jpeg" && mediaType != "image/png" && mediaType != "image/gif" && mediaType != "image/webp") {
    throw ApiError(400, "不支持的图片类型: " + mediaType, "BadRequest");
  }
  // Decoding happens even when a configured model will answer, so that malformed data and the size
  // limit are caught before the call goes out. The limit is on the decoded bytes, which are about
  // three quarters of the Base64 text.
  auto bytes = base64Decode(b64);
  if (!bytes || bytes->empty()) throw ApiError(400, "imageBase64 不是有效的 Base64", "BadRequest");
  if (bytes->size() > 6u * 1024 * 1024) throw ApiError(400, "图片超过 6 MiB 上限", "BadRequest");
  std::string question;
  if (body.contains("question") && body["question"].is_string()) question = trim(body["question"].get<std::string>());
  if (const ModelsConfig* models = ctx.store.modelsFor(user); models && models->vision) {
    // models->vision holds an index into the list of configured models, not a model of its own.
    const ConfiguredModel& model = models->models[*models->vision];
    // The original Base64 text is handed on, not the decoded bytes, which serve only the checks
    // here and the local answer below.
    co_await upstreamVision(ctx, model, mediaType, b64, question);
    co_return;
  }
  // Gives nothing when the dimensions cannot be read; the text then says 未知 instead of failing the
  // request. The file size is rounded up to whole KB: 1500 bytes show as 2.
  auto size = imageSize(*bytes);
  std::string md =
      "## 图片分析（本地演示）\n\n- 格式：" + mediaType + "\n- 尺寸：" +
      (size ? std::to_string(size->first) + " × " + std::to_string(size->second) + " 像素" : std::string("未知")) +
      "\n- 大小：" + std::to_string((bytes->size() + 1023) / 1024) + " KB\n";
  if (!question.empty()) md += "\n针对问题「" + question + "」：";
  md += "\n本地演示后端不会真正识别图像内容，这里只列出能从文件头读到的信息。";
  // The input count is derived from the file size and the output count is fixed. An image of 75000
  // bytes counts as 100 input tokens, so at multiplier 1 the cost is (100 * 100000 + 60 * 200000)
  // / 1e6 = 22.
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
    // A size that is not a string becomes "" and is refused below, unlike quality and model, where
    // a value of the wrong type falls back to the default.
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
  // Drawn before the usage is recorded, so a request that throws here is not charged.
  std::string png = generateImage(prompt, w, h);
  // For the source "image" the output count carries the price itself: recordUsage takes it as the
  // cost and stores 0 output tokens. The three numbers must match the image row in rates.
  recordUsage(ctx.store, user, "image", modelName, 0, quality == "low" ? 2000 : quality == "high" ? 10000 : 5000, 0);
  Response r;
  r.headers = {{"Content-Type", "image/png"}, {"x-image-model", modelName}};
  r.body = std::move(png);
  return r;
}

// ---- usage --------------------------------------------------------------

struct TierDef {
  const char* code;
  const char* name;
  // Quotas are compared with the summed tokenCost of records, not with raw token counts; the two
  // prices are in cents.
  std::int64_t quota5h, quota7d, monthly, yearly;
  bool purchasable;
};
// tierOf falls back to the first row, so "free" has to stay there. Its prices of 0 and purchasable
// = false keep it out of createOrder.
const TierDef kTiers[] = {{"free", "免费", 200000, 2000000, 0, 0, false},
                          {"plus", "Plus", 1000000, 10000000, 2900, 29000, true},
                          {"pro", "Pro", 5000000, 50000000, 9900, 99000, true}};
struct PackDef {
  const char* code;
  const char* name;
  std::int64_t priceCents, tokens;
};
const PackDef kPacks[] = {{"pack_small", "小算力包", 990, 1000000}, {"pack_large", "大算力包", 4900, 6000000}};

const TierDef& tierOf(const std::string& code) {
  for (const auto& t : kTiers)
    if (code == t.code) return t;
  return kTiers[0];
}

// The tier in force: a paid tier falls back to "free" once it has run out.
std::string currentTier(User& user) {
  // The times are compared as text, which works only while both have the same fixed-width UTC
  // form; fulfil and setUserTier therefore write tierExpiresAt through isoTime. A paid tier
  // without an expiry does not run out. Callers must use this before trusting user.tierCode, since
  // it changes the account.
  if (user.tierCode != "free" && user.tierExpiresAt && *user.tierExpiresAt < isoNow()) {
    user.tierCode = "free";
    user.tierExpiresAt.reset();
  }
  return user.tierCode;
}

// A rolling window, not a calendar one: it covers the spanMs before now and is computed afresh
// from the records each time.
ordered_json window(const Store& store, const User& user, std::int64_t spanMs, std::int64_t quota) {
  std::int64_t now = nowMs();
  std::int64_t used = 0;
  std::optional<std::int64_t> oldest;
  for (const auto& u : store.usage) {
    // The whole list is scanned, with no early stop, because addUsageHistory may append records
    // older than those already there.
    if (u.userId != user.id || u.atMs < now - spanMs) continue;
    // A record from an older state file may hold anything: the sum saturates, never wraps.
    std::int64_t cost = std::max<std::int64_t>(0, u.tokenCost);
    used =
        cost > std::numeric_limits<std::int64_t>::max() - used ? std::numeric_limits<std::int64_t>::max() : used + cost;
    if (!oldest || u.atMs < *oldest) oldest = u.atMs;
  }
  ordered_json w;
  w["quota"] = quota;
  w["used"] = used;
  // Overuse shows as 0 rather than a negative number: a quota of 200000 with 250000 used leaves 0.
  // The clamp needs a quota of at least 0.
  w["remaining"] = std::clamp<std::int64_t>(quota - used, 0, quota);
  // The moment the oldest counted record leaves the window, which frees that record's share and
  // not the whole quota. It is null when nothing was used.
  w["resetsAt"] = oldest ? ordered_json(isoTime(*oldest + spanMs)) : ordered_json(nullptr);
  return w;
}

Response usage(Ctx& ctx) {
  User& user = ctx.user();
  // A code the catalog does not sell (set through the control API) gets the free quotas.
  const TierDef& tier = tierOf(currentTier(user));
  ordered_json data;
  // user.tierCode is read after currentTier has run, so a tier that has run out is already shown
  // as "free". A code unknown to kTiers is still reported under its own name, though its quotas
  // are the free ones.
  data["tier"] = {{"code", user.tierCode},
                  {"expiresAt", user.tierExpiresAt ? ordered_json(*user.tierExpiresAt) : ordered_json(nullptr)}};
  data["window5h"] = window(ctx.store, user, 5 * kHourMs, tier.quota5h);
  data["window7d"] = window(ctx.store, user, 7 * kDayMs, tier.quota7d);
  data["tokenPack"] = {{"balance", user.tokenPackBalance},
                       {"lifetimeRecharged", user.lifetimeRecharged},
                       {"lifetimeConsumed", user.lifetimeConsumed}};
  data["rmbToTokenRate"] = kRmbToTokenRate;
  return envelope(data);
}

// A fixed price list, separate from the arithmetic in recordUsage, so a change to one needs the
// same change in the other. The flash input and output rates are the base rates there, and the pro
// rates are 12 times those, the multiplier in defaultModels: 12 * 100000 = 1200000.
Response rates(Ctx& ctx) {
  // Called for its effect alone; the prices do not depend on the account.
  ctx.user();
  ordered_json data;
  data["rmbToTokenRate"] = kRmbToTokenRate;
  ordered_json llm = ordered_json::array();
  llm.push_back({{"model", "deepseek-v4-flash"},
                 {"inputPer1MToken", 100000},
                 {"outputPer1MToken", 200000},
                 {"cacheReadPer1MToken", 10000},
                 {"cacheWritePer1MToken", nullptr}});
  llm.push_back({{"model", "deepseek-v4-pro"},
                 {"inputPer1MToken", 1200000},
                 {"outputPer1MToken", 2400000},
                 {"cacheReadPer1MToken", 120000},
                 {"cacheWritePer1MToken", nullptr}});
  llm.push_back({{"model", "test-small"},
                 {"inputPer1MToken", 100000},
                 {"outputPer1MToken", 200000},
                 {"cacheReadPer1MToken", nullptr},
                 {"cacheWritePer1MToken", nullptr}});
  data["llm"] = llm;
  data["image"] = ordered_json::array({{{"model", kImageModel}, {"low", 2000}, {"medium", 5000}, {"high", 10000}}});
  data["webSearch"] = ordered_json::array({{{"provider", kSearchProvider}, {"perCall", 500}}});
  data["embedding"] = ordered_json::array({{{"model", kEmbeddingModel}, {"per1MToken", 2000}}});
  return envelope(data);
}

// A missing or empty value means 15. The count of characters used must equal the length, so "7d"
// is refused although stoi reads a 7 from it. What stoi throws for non-numbers and huge values is
// swallowed, so that those end in the same 400 as a value out of range.
int daysOf(const Ctx& ctx) {
  auto it = ctx.req().query.find("days");
  if (it == ctx.req().query.end() || it->second.empty()) return 15;
  try {
    std::size_t used = 0;
    int d = std::stoi(it->second, &used);
    if (used == it->second.size() && d >= 1 && d <= 90) return d;
  } catch (const std::exception&) {
  }
  throw ApiError(400, "days 必须是 1 到 90 之间的整数", "BadRequest");
}

// UTC dates, oldest first and today last: 3 gives the day before yesterday, yesterday and today.
// Callers use front() as the start of the range, which needs days to be at least 1; daysOf sees to
// that.
std::vector<std::string> lastDays(int days) {
  std::vector<std::string> out;
  std::int64_t now = nowMs();
  for (int d = days - 1; d >= 0; --d) out.push_back(utcDate(now - d * kDayMs));
  return out;
}

Response timeseries(Ctx& ctx) {
  User& user = ctx.user();
  int days = daysOf(ctx);
  auto dates = lastDays(days);
  // All of the account's records are summed by date, and only the wanted dates are picked out
  // below. There, cost[d] creates a 0 for a day without usage, so the chart gets a point for each
  // day.
  std::map<std::string, std::int64_t> cost;
  for (const auto& u : ctx.store.usage)
    if (u.userId == user.id) cost[utcDate(u.atMs)] += u.tokenCost;
  ordered_json points = ordered_json::array();
  for (const auto& d : dates) points.push_back({{"date", d}, {"tokenCost", cost[d]}});
  return envelope(ordered_json{{"days", days}, {"points", points}});
}

Response byModel(Ctx& ctx) {
  User& user = ctx.user();
  int days = daysOf(ctx);
  std::string since = lastDays(days).front();
  // Keyed by source and model, so one model used through two sources makes two rows, and the map's
  // order makes the rows sorted. A new entry starts with all six sums at 0; the slots are named
  // where the rows are written out.
  std::map<std::pair<std::string, std::string>, std::array<std::int64_t, 6>> rows;
  for (const auto& u : ctx.store.usage) {
    // Dates are compared as text, which relies on utcDate giving text that sorts by date.
    if (u.userId != user.id || utcDate(u.atMs) < since) continue;
    auto& r = rows[{u.source, u.model}];
    r[0] += 1;
    r[1] += u.inputTokens;
    r[2] += u.outputTokens;
    r[3] += u.cachedReadTokens;
    r[4] += u.cachedWriteTokens;
    r[5] += u.tokenCost;
  }
  ordered_json list = ordered_json::array();
  for (const auto& [key, r] : rows) {
    list.push_back({{"source", key.first},
                    {"model", key.second},
                    {"callCount", r[0]},
                    {"rawInputTokens", r[1]},
                    {"rawOutputTokens", r[2]},
                    {"cachedReadTokens", r[3]},
                    {"cachedWriteTokens", r[4]},
                    {"tokenCost", r[5]}});
  }
  return envelope(ordered_json{{"days", days}, {"rows", list}});
}

Response llmByDay(Ctx& ctx) {
  User& user = ctx.user();
  int days = daysOf(ctx);
  auto dates = lastDays(days);
  // Model, then date, then three sums: cached input, uncached input, output.
  std::map<std::string, std::map<std::string, std::array<std::int64_t, 3>>> perModel;
  for (const auto& u : ctx.store.usage) {
    if (u.userId != user.id || u.source != "llm" || utcDate(u.atMs) < dates.front()) continue;
    auto& p = perModel[u.model][utcDate(u.atMs)];
    // Input tokens include the cached ones, read or written.
    std::int64_t cached = u.cachedReadTokens + u.cachedWriteTokens;
    p[0] += cached;
    // With 100 input tokens, 30 read from cache and 20 written, 50 are cached and 50 uncached. The
    // floor at 0 is for records from addUsageHistory, which does not check that the cached counts
    // fit within the input.
    p[1] += std::max<std::int64_t>(0, u.inputTokens - cached);
    p[2] += u.outputTokens;
  }
  ordered_json models = ordered_json::array();
  for (auto& [name, byDay] : perModel) {
    ordered_json points = ordered_json::array();
    for (const auto& d : dates) {
      // operator[] adds zeros for a day on which the model was not used, which is why byDay cannot
      // be const in this loop. A model with no call in the range has no series at all.
      auto p = byDay[d];
      points.push_back({{"date", d}, {"cachedInput", p[0]}, {"uncachedInput", p[1]}, {"output", p[2]}});
    }
    models.push_back({{"model", name}, {"points", points}});
  }
  return envelope(ordered_json{{"days", days}, {"models", models}});
}

// ---- tiers and payments -------------------------------------------------

Response tiers(Ctx& ctx) {
  ctx.user();
  ordered_json list = ordered_json::array();
  for (const auto& t : kTiers) {
    list.push_back({{"code", t.code},
                    {"name", t.name},
                    {"quota5h", t.quota5h},
                    {"quota7d", t.quota7d},
                    {"priceMonthlyCents", t.monthly},
                    {"priceYearlyCents", t.yearly},
                    {"purchasable", t.purchasable}});
  }
  ordered_json packs = ordered_json::array();
  for (const auto& p : kPacks) {
    packs.push_back({{"code", p.code}, {"name", p.name}, {"priceCents", p.priceCents}, {"tokensGranted", p.tokens}});
  }
  return envelope(ordered_json{{"tiers", list}, {"tokenPacks", packs}});
}

// Marks an order paid and hands over what was bought. It does not check the status itself: a
// second call would grant the goods again, so both callers rule out an order that is already paid.
// If the account is gone the order is still marked paid, and nothing is granted.
void fulfil(Store& store, Order& order) {
  std::string now = isoNow();
  order.status = "paid";
  order.paidAt = now;
  order.fulfilledAt = now;
  User* user = store.userById(order.userId);
  if (user) {
    if (order.skuType == "token_pack") {
      for (const auto& p : kPacks) {
        if (order.skuCode == p.code) {
          user->tokenPackBalance += p.tokens;
          user->lifetimeRecharged += p.tokens;
        }
      }
    } else {
      std::int64_t base = nowMs();
      // Drops a tier that has run out to "free" first, so the renewal test below matches only a
      // period still running.
      currentTier(*user);
      if (user->tierCode == order.skuCode && user->tierExpiresAt) {
        // Renewal: the new period starts where the paid one ends.
        if (auto end = parseIsoTime(*user->tierExpiresAt)) base = std::max(base, *end);
      }
      user->tierCode = order.skuCode;
      // Renewing a monthly plan with 10 days left ends it 40 days from now. Buying a different
      // tier starts at once from now, and the rest of the old period is not carried over. Months
      // count as 30 days and years as 365.
      user->tierExpiresAt = isoTime(base + (order.skuType == "tier_yearly" ? 365 : 30) * kDayMs);
    }
  }
  store.changed();
}

// Pending orders run out, and with --auto-pay-seconds are paid after that delay.
void refreshOrder(Store& store, Order& order) {
  // Only a pending order moves, which also keeps fulfil from running twice through here.
  if (order.status != "pending") return;
  std::int64_t now = nowMs();
  // Time is looked at when getOrder reads the order, not by a timer. With a delay of 5 seconds, a
  // read after 4 leaves the order pending and one after 6 pays it. The last condition makes an
  // order first read after its deadline expire instead of being paid late. The LL keeps the
  // product in 64 bits.
  if (store.options.autoPaySeconds > 0 && now - order.createdAtMs >= store.options.autoPaySeconds * 1000LL &&
      now <= order.expiresAtMs) {
    fulfil(store, order);
  } else if (now > order.expiresAtMs) {
    order.status = "expired";
    store.changed();
  }
}

Response createOrder(Ctx& ctx) {
  User& user = ctx.user();
  const json& body = ctx.body();
  std::string skuType = requireString(body, "skuType", "缺少 skuType");
  std::string skuCode = requireString(body, "skuCode", "缺少 skuCode");
  // The price comes from the tables, not from the request. It stays 0 when no row matches or the
  // tier is not for sale, and that 0 is what the check below turns into SkuNotFound.
  std::int64_t amount = 0;
  std::string description;
  if (skuType == "tier_monthly" || skuType == "tier_yearly") {
    for (const auto& t : kTiers) {
      if (skuCode == t.code && t.purchasable) {
        amount = skuType == "tier_monthly" ? t.monthly : t.yearly;
        description = std::string(t.name) + (skuType == "tier_monthly" ? " 月付" : " 年付");
      }
    }
  } else if (skuType == "token_pack") {
    for (const auto& p : kPacks) {
      if (skuCode == p.code) {
        amount = p.priceCents;
        description = p.name;
      }
    }
  } else {
    throw ApiError(400, "skuType 只能是 tier_monthly、tier_yearly 或 token_pack", "BadRequest");
  }
  if (amount <= 0) throw ApiError(400, "商品不存在或不可购买: " + skuCode, "SkuNotFound");
  std::int64_t now = nowMs();
  Order o;
  std::string stamp = isoTime(now);
  char no[64];
  // The digits of the UTC time down to the second, then a four-digit counter: 2025-03-04T05:06:07
  // with counter 12 gives KB202503040506070012. The counter tells orders of the same second apart,
  // and the modulo keeps it to four digits. The cuts rely on the fixed positions in isoTime's
  // text.
  std::snprintf(no, sizeof no, "KB%s%s%s%s%s%s%04llu", stamp.substr(0, 4).c_str(), stamp.substr(5, 2).c_str(),
                stamp.substr(8, 2).c_str(), stamp.substr(11, 2).c_str(), stamp.substr(14, 2).c_str(),
                stamp.substr(17, 2).c_str(), static_cast<unsigned long long>(ctx.store.nextOrderNo++ % 10000));
  o.orderNo = no;
  o.userId = user.id;
  o.skuType = skuType;
  o.skuCode = skuCode;
  o.amountCents = amount;
  o.description = description;
  o.codeUrl = "kelvro-demo-pay://order/" + o.orderNo;
  o.createdAtMs = now;
  o.expiresAtMs = now + kOrderLifetimeMs;
  ctx.store.orders[o.orderNo] = o;
  ctx.store.changed();
  ordered_json data;
  data["orderNo"] = o.orderNo;
  data["codeUrl"] = o.codeUrl;
  data["expiresAt"] = isoTime(o.expiresAtMs);
  data["amountCents"] = o.amountCents;
  data["description"] = o.description;
  return envelope(data, "下单成功");
}

Response getOrder(Ctx& ctx) {
  User& user = ctx.user();
  auto it = ctx.store.orders.find(ctx.params.at(0));
  // Another account's order gets the same 404 as a missing one, so the reply does not reveal that
  // the number exists.
  if (it == ctx.store.orders.end() || it->second.userId != user.id) throw ApiError(404, "订单不存在", "OrderNotFound");
  // Has to come before the fields are read: the page's polling is what makes an order expire or be
  // paid automatically.
  refreshOrder(ctx.store, it->second);
  const Order& o = it->second;
  ordered_json data;
  data["orderNo"] = o.orderNo;
  data["status"] = o.status;
  data["paidAt"] = o.paidAt ? ordered_json(*o.paidAt) : ordered_json(nullptr);
  data["fulfilledAt"] = o.fulfilledAt ? ordered_json(*o.fulfilledAt) : ordered_json(nullptr);
  data["expiresAt"] = isoTime(o.expiresAtMs);
  return envelope(data);
}

}  // namespace

// The multipliers given here also set what a call costs, through multiplierOf, as long as neither
// an override nor a configured list replaces this catalog.
ordered_json defaultModels() {
  ordered_json list = ordered_json::array();
  list.push_back(model("deepseek-v4-flash", "deepseek", "deepseek-chat", "DeepSeek V4 Flash", 1, false, {"off"}, "off",
                       false, false, 1000000));
  list.push_back(model("deepseek-v4-pro", "deepseek", "deepseek-reasoner", "DeepSeek V4 Pro", 12, true,
                       {"off", "low", "medium", "high"}, "medium", true, false, 1000000));
  list.push_back(model("test-small", "kelvro", "test-small", "测试小窗口模型", 1, true, {"off", "high", "max"}, "off",
                       true, true, 10000));
  return list;
}

// Hashes runs of one to three characters into a fixed number of buckets and scales the result to
// length 1, so a dot product of two vectors is their cosine similarity. The same text gives the
// same vector every time. Any change to the folding, hashing or weights makes new vectors
// incomparable with ones stored earlier.
std::vector<double> embedText(const std::string& text) {
  std::vector<double> v(kEmbeddingDimension, 0.0);
  std::vector<char32_t> cps;
  for (char32_t cp : utf8Decode(text)) {
    // Blanks are dropped and ASCII letters lower-cased, so "A b" and "ab" give the same vector.
    // Other scripts are left as they are.
    if (cp == U' ' || cp == U'\t' || cp == U'\n' || cp == U'\r') continue;
    if (cp >= U'A' && cp <= U'Z') cp = cp - U'A' + U'a';
    cps.push_back(cp);
  }
  for (std::size_t n = 1; n <= 3; ++n) {
    // Written as i + n <= size because size - n would wrap round for a text shorter than n.
    for (std::size_t i = 0; i + n <= cps.size(); ++i) {
      // Mixing in n gives each run length its own starting value. The hash then takes a whole code
      // point per step, not a byte.
      std::uint64_t h = 1469598103934665603ULL ^ n;  // FNV-1a over the n-gram
      for (std::size_t k = 0; k < n; ++k) {
        h ^= static_cast<std::uint64_t>(cps[i + k]);
        h *= 1099511628211ULL;
      }
      // Longer runs weigh more. For "ab" the runs a and b add 1 each and ab adds 2; if they land
      // in three different buckets, the length before scaling is sqrt(1 + 1 + 4), about 2.45.
      v[h % kEmbeddingDimension] += static_cast<double>(n);
    }
  }
  double norm = 0;
  for (double x : v) norm += x * x;
  // An empty or all-blank text has no runs. It gets a fixed unit vector, which avoids a division
  // by zero and keeps the promise of length 1.
  if (norm == 0) {
    v[0] = 1.0;
    return v;
  }
  norm = std::sqrt(norm);
  for (double& x : v) x /= norm;
  return v;
}

// Prices one call, appends its record and adds the cost to the account's lifetime total. What the
// counts mean depends on the source; see the image case below.
void recordUsage(Store& store, User& user, const std::string& source, const std::string& model,
                 std::int64_t inputTokens, std::int64_t outputTokens, std::int64_t cachedReadTokens) {
  auto clampCount = [](std::int64_t n) { return std::clamp<std::int64_t>(n, 0, kMaxCallTokens); };
  inputTokens = clampCount(inputTokens);
  outputTokens = clampCount(outputTokens);
  // Cached tokens are part of the input, so they are held to the input count after that has itself
  // been clamped.
  cachedReadTokens = std::min(clampCount(cachedReadTokens), inputTokens);
  double cost = 0;
  if (source == "llm") {
    // 1000 input and 500 output tokens at multiplier 12 cost (1000 * 100000 + 500 * 200000) / 1e6
    // * 12 = 2400.
    cost = (static_cast<double>(inputTokens) * 100000 + static_cast<double>(outputTokens) * 200000) / 1e6 *
           multiplierOf(store, user, model);
  } else if (source == "embedding") {
    cost = static_cast<double>(inputTokens) * 2000 / 1e6;
  } else if (source == "websearch") {
    cost = 500;
  } else if (source == "image") {
    cost = static_cast<double>(outputTokens);
    outputTokens = 0;
  }
  UsageRecord r;
  r.atMs = nowMs();
  r.userId = user.id;
  r.source = source;
  r.model = model;
  r.inputTokens = inputTokens;
  r.outputTokens = outputTokens;
  r.cachedReadTokens = cachedReadTokens;
  // A multiplier from a models file or an override may be anything: the cost stays a sane count.
  constexpr double kMaxCallCost = 1e12;
  // The finite test comes first because clamp lets NaN through and converting NaN to an integer is
  // undefined; NaN and infinity get the upper limit. The lower limit of 1 means no call is free:
  // an embedding of 3 tokens works out at 0.006 and is recorded as 1, as is a source not priced
  // above.
  r.tokenCost = std::isfinite(cost) ? static_cast<std::int64_t>(std::ceil(std::clamp(cost, 1.0, kMaxCallCost)))
                                    : static_cast<std::int64_t>(kMaxCallCost);
  // Kept as a running total and not summed from the records, since old records are dropped once
  // the list is full.
  user.lifetimeConsumed += r.tokenCost;
  store.usage.push_back(r);
  while (store.usage.size() > kMaxUsageRecords) store.usage.pop_front();
  store.changed();
}

namespace {

// Missing and null both count as 0. The upper limit is 2^50, and an unsigned number too large for
// 64 signed bits converts to a negative one and is refused too. `where` goes in front of the key,
// so the message names the record, as in "records[3].tokenCost".
std::int64_t countField(const json& record, const char* key, const std::string& where) {
  if (!record.contains(key) || record[key].is_null()) return 0;
  const json& v = record[key];
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > (1LL << 50))
    throw ApiError(400, where + key + " 必须是不小于 0 的整数", "BadRequest");
  return v.get<std::int64_t>();
}

std::string textField(const json& record, const char* key, const std::string& where) {
  if (!record.contains(key) || !record[key].is_string() || record[key].get<std::string>().empty())
    throw ApiError(400, where + key + " 必须是非空字符串", "BadRequest");
  return record[key].get<std::string>();
}

// Returns a reference into the store, so what the caller changes is the account itself.
User& controlUser(Store& store, const json& body) {
  std::string phone = requireString(body, "phone", "缺少 phone");
  User* user = store.userByPhone(phone);
  if (!user) throw ApiError(404, "没有这个手机号的账户", "NotFound");
  return *user;
}

}  // namespace

ordered_json addUsageHistory(Store& store, const json& body) {
  if (!body.is_object()) throw ApiError(400, "请求体必须是 JSON 对象", "BadRequest");
  User& user = controlUser(store, body);
  if (!body.contains("records") || !body["records"].is_array()) throw ApiError(400, "需要 records 数组", "BadRequest");
  const json& list = body["records"];
  if (list.size() > kMaxUsageRecords) throw ApiError(400, "records 一次最多 20000 条", "BadRequest");
  // Every record is checked before any is kept, so a bad one adds nothing.
  std::vector<UsageRecord> records;
  std::int64_t now = nowMs();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& j = list[i];
    std::string where = "records[" + std::to_string(i) + "].";
    if (!j.is_object()) throw ApiError(400, "records[" + std::to_string(i) + "] 必须是对象", "BadRequest");
    UsageRecord r;
    r.userId = user.id;
    bool hasAt = j.contains("at") && !j["at"].is_null();
    bool hasDays = j.contains("daysAgo") && !j["daysAgo"].is_null();
    // Equal flags mean both or neither was given; each is refused. A null counts as not given.
    if (hasAt == hasDays) throw ApiError(400, where + "daysAgo 与 at 必须且只能给一个", "BadRequest");
    if (hasAt) {
      auto at = j["at"].is_string() ? parseIsoTime(j["at"].get<std::string>()) : std::nullopt;
      if (!at) throw ApiError(400, where + "at 必须是 ISO-8601 UTC 时间", "BadRequest");
      r.atMs = *at;
    } else {
      std::int64_t days = countField(j, "daysAgo", where);
      // Must be checked before the multiplication below: countField lets through values up to
      // 2^50, and that many days in milliseconds would overflow 64 bits.
      if (days > 3650) throw ApiError(400, where + "daysAgo 不能超过 3650", "BadRequest");
      r.atMs = now - days * kDayMs;
    }
    r.source = textField(j, "source", where);
    r.model = textField(j, "model", where);
    r.inputTokens = countField(j, "inputTokens", where);
    r.outputTokens = countField(j, "outputTokens", where);
    r.cachedReadTokens = countField(j, "cachedReadTokens", where);
    r.cachedWriteTokens = countField(j, "cachedWriteTokens", where);
    r.tokenCost = countField(j, "tokenCost", where);
    records.push_back(r);
  }
  for (const auto& r : records) {
    // The cost is taken as given and not worked out by recordUsage, so a history may hold costs
    // that match no price list.
    user.lifetimeConsumed += r.tokenCost;
    store.usage.push_back(r);
  }
  while (store.usage.size() > kMaxUsageRecords) store.usage.pop_front();
  store.changed();
  // "added" counts the records sent. The cut above takes from the front, so a batch of 20000
  // pushes out all that was there before.
  return ordered_json{{"added", records.size()}, {"lifetimeConsumed", user.lifetimeConsumed}};
}

ordered_json setUserTier(Store& store, const json& body) {
  if (!body.is_object()) throw ApiError(400, "请求体必须是 JSON 对象", "BadRequest");
  User& user = controlUser(store, body);
  std::string code = requireString(body, "tierCode", "缺少 tierCode");
  // Only the form of the code is checked, not whether kTiers knows it.
  bool codeOk = !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!codeOk) throw ApiError(400, "tierCode 只能由小写字母、数字、_ 和 - 组成", "BadRequest");
  std::optional<std::string> expiresAt;
  if (auto text = optionalString(body, "expiresAt", "expiresAt 必须是时间文本或 null")) {
    auto at = parseIsoTime(*text);
    if (!at) throw ApiError(400, "expiresAt 必须是 ISO-8601 UTC 时间", "BadRequest");
    // Written anew through isoTime so that the text has the form currentTier compares with.
    expiresAt = isoTime(*at);
  }
  std::optional<std::int64_t> balance;
  if (body.contains("tokenPackBalance") && !body["tokenPackBalance"].is_null())
    balance = countField(body, "tokenPackBalance", "");
  // Everything is validated by now, so a refused request leaves the account untouched. An expiry
  // that was not given clears the old one, while a balance that was not given is kept.
  user.tierCode = code;
  user.tierExpiresAt = expiresAt;
  if (balance) user.tokenPackBalance = *balance;
  store.changed();
  return ordered_json{{"phone", user.phone},
                      {"tierCode", user.tierCode},
                      {"tierExpiresAt", user.tierExpiresAt ? ordered_json(*user.tierExpiresAt) : ordered_json(nullptr)},
                      {"tokenPackBalance", user.tokenPackBalance}};
}

ordered_json orderJson(const Order& o) {
  ordered_json j;
  j["orderNo"] = o.orderNo;
  j["userId"] = o.userId;
  j["skuType"] = o.skuType;
  j["skuCode"] = o.skuCode;
  j["amountCents"] = o.amountCents;
  j["description"] = o.description;
  j["codeUrl"] = o.codeUrl;
  j["status"] = o.status;
  j["createdAt"] = isoTime(o.createdAtMs);
  j["expiresAt"] = isoTime(o.expiresAtMs);
  j["paidAt"] = o.paidAt ? ordered_json(*o.paidAt) : ordered_json(nullptr);
  j["fulfilledAt"] = o.fulfilledAt ? ordered_json(*o.fulfilledAt) : ordered_json(nullptr);
  return j;
}

// Unlike refreshOrder, this ignores the deadline: an expired or cancelled order can still be set
// to paid, and then goes through fulfil like any other.
ordered_json setOrderStatus(Store& store, const std::string& orderNo, const std::string& status) {
  auto it = store.orders.find(orderNo);
  if (it == store.orders.end()) throw ApiError(404, "订单不存在", "OrderNotFound");
  Order& o = it->second;
  if (status != "paid" && status != "expired" && status != "cancelled" && status != "pending") {
    throw ApiError(400, "status 只能是 paid、expired、cancelled 或 pending", "BadRequest");
  }
  if (status == "paid") {
    // Setting "paid" on a paid order changes nothing, so a repeated request does not grant the
    // goods twice.
    if (o.status != "paid") fulfil(store, o);
  } else {
    // Paid is final because fulfil has already handed over the tier or tokens, and nothing here
    // takes them back.
    if (o.status == "paid") throw ApiError(400, "已支付的订单不能再改状态", "BadRequest");
    // An order put back to pending keeps its old deadline, so if that has passed, the next
    // getOrder makes it expired again.
    o.status = status;
    store.changed();
  }
  return orderJson(o);
}

// Handlers that return a Response go through addSync. Embedding and vision are coroutines that may
// wait for an outside service and send the reply themselves, so they go through add. The {} in the
// last path is what getOrder reads as ctx.params.at(0).
void registerServiceRoutes(Router& router) {
  router.addSync("GET", "/api/models", models);
  router.add("POST", "/api/embedding/batch", embedding);
  router.addSync("POST", "/api/tools/web-search", webSearch);
  router.add("POST", "/api/vision/analyze", vision);
  router.addSync("POST", "/api/images/generate", images);
  router.addSync("GET", "/api/usage", usage);
  router.addSync("GET", "/api/usage/rates", rates);
  router.addSync("GET", "/api/usage/timeseries", timeseries);
  router.addSync("GET", "/api/usage/by-model", byModel);
  router.addSync("GET", "/api/usage/llm-by-day", llmByDay);
  router.addSync("GET", "/api/tiers", tiers);
  router.addSync("POST", "/api/payments/orders", createOrder);
  router.addSync("GET", "/api/payments/orders/{}", getOrder);
}

}  // namespace kb
