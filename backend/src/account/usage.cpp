/*
 * Keeps a ledger of token use and builds the usage reports from it. recordUsage prices one call
 * and appends it to store.usage, while addUsageHistory appends records that already carry a cost;
 * both raise the user's lifetime total and trim the ledger from the front. The report handlers
 * store no sums: each scans the ledger and adds up the user's records afresh. Trimmed records
 * therefore vanish from the reports but still count in lifetimeConsumed. setUserTier changes the
 * tier that decides the quotas.
 */
#include "account/usage.hpp"

#include "account/tiers.hpp"
#include "model/catalog.hpp"
#include "model/embedding.hpp"
#include "tools/tool_routes.hpp"
#include "util/util.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kb {

namespace {

// Only reported to clients; no cost in this file is computed from it.
constexpr std::int64_t kRmbToTokenRate = 100000;
// The cap covers the records of all users together, so one busy account can push out another's
// entries.
constexpr std::size_t kMaxUsageRecords = 20000;

// Sums a rolling window that ends now. resetsAt is when the oldest counted record drops out, not
// when the whole quota is back: if that record is 2 hours old, the 5 hour window gives a time 3
// hours ahead.
ordered_json window(const Store& store, const User& user, std::int64_t spanMs, std::int64_t quota) {
  std::int64_t now = nowMs();
  std::int64_t used = 0;
  std::optional<std::int64_t> oldest;
  for (const auto& u : store.usage) {
    if (u.userId != user.id || u.atMs < now - spanMs) continue;
    // A record from an older state file may hold anything: the sum saturates, never wraps.
    std::int64_t cost = std::max<std::int64_t>(0, u.tokenCost);
    // The room left is compared before adding, because a signed overflow would be undefined. used
    // is never negative, so the subtraction cannot overflow either.
    used =
        cost > std::numeric_limits<std::int64_t>::max() - used ? std::numeric_limits<std::int64_t>::max() : used + cost;
    // The whole ledger is searched for the minimum, since imported history is appended out of time
    // order.
    if (!oldest || u.atMs < *oldest) oldest = u.atMs;
  }
  ordered_json w;
  w["quota"] = quota;
  w["used"] = used;
  // Use beyond the quota shows as 0 left, not as a negative number: a quota of 200000 with 250000
  // used gives 0.
  w["remaining"] = std::clamp<std::int64_t>(quota - used, 0, quota);
  w["resetsAt"] = oldest ? ordered_json(isoTime(*oldest + spanMs)) : ordered_json(nullptr);
  return w;
}

Response usage(Ctx& ctx) {
  User& user = ctx.user();
  // A code the catalog does not sell (set through the control API) gets the free quotas.
  const TierDef& tier = tierOf(currentTier(user));
  ordered_json data;
  // Read after currentTier has run, so a lapsed plan already shows as "free" with no end date. The
  // code is the user's own, even when the quotas come from the free tier.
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

// These prices are literals, and recordUsage has its own copies of the base LLM, embedding and
// search prices, so a change must be made in both places.
Response rates(Ctx& ctx) {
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

int daysOf(const Ctx& ctx) {
  auto it = ctx.req().query.find("days");
  if (it == ctx.req().query.end() || it->second.empty()) return 15;
  try {
    std::size_t used = 0;
    int d = std::stoi(it->second, &used);
    // stoi stops at the first character that is not a digit, so "7d" would pass as 7; requiring
    // the whole text to be used rejects it. Text without a number or too large for an int throws
    // and ends in the same 400.
    if (used == it->second.size() && d >= 1 && d <= 90) return d;
  } catch (const std::exception&) {
  }
  throw ApiError(400, "days 必须是 1 到 90 之间的整数", "BadRequest");
}

std::vector<std::string> lastDays(int days) {
  std::vector<std::string> out;
  std::int64_t now = nowMs();
  // Runs from the oldest day to today: 3 days gives offsets 2, 1 and 0. Callers take front() of
  // the result, so days must be at least 1, which daysOf ensures.
  for (int d = days - 1; d >= 0; --d) out.push_back(utcDate(now - d * kDayMs));
  return out;
}

Response timeseries(Ctx& ctx) {
  User& user = ctx.user();
  int days = daysOf(ctx);
  auto dates = lastDays(days);
  std::map<std::string, std::int64_t> cost;
  for (const auto& u : ctx.store.usage)
    if (u.userId == user.id) cost[utcDate(u.atMs)] += u.tokenCost;
  ordered_json points = ordered_json::array();
  // Indexing the map adds a 0 for a day without use, so the chart gets a point for every day.
  for (const auto& d : dates) points.push_back({{"date", d}, {"tokenCost", cost[d]}});
  return envelope(ordered_json{{"days", days}, {"points", points}});
}

Response byModel(Ctx& ctx) {
  User& user = ctx.user();
  int days = daysOf(ctx);
  // The range is whole UTC days, not a multiple of 24 hours back from now: with days=1 only
  // today's records count. Dates compare correctly as text because year, month and day come in
  // that order.
  std::string since = lastDays(days).front();
  std::map<std::pair<std::string, std::string>, std::array<std::int64_t, 6>> rows;
  for (const auto& u : ctx.store.usage) {
    if (u.userId != user.id || utcDate(u.atMs) < since) continue;
    // A new key starts with six zeros. The slot order here must match the one used to build the
    // rows below.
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
  std::map<std::string, std::map<std::string, std::array<std::int64_t, 3>>> perModel;
  for (const auto& u : ctx.store.usage) {
    if (u.userId != user.id || u.source != "llm" || utcDate(u.atMs) < dates.front()) continue;
    auto& p = perModel[u.model][utcDate(u.atMs)];
    // Input tokens include the cached ones, read or written.
    std::int64_t cached = u.cachedReadTokens + u.cachedWriteTokens;
    p[0] += cached;
    // With 1000 input tokens of which 300 are cached, this adds 700. The floor at 0 is needed
    // because imported records may claim more cached tokens than input.
    p[1] += std::max<std::int64_t>(0, u.inputTokens - cached);
    p[2] += u.outputTokens;
  }
  ordered_json models = ordered_json::array();
  for (auto& [name, byDay] : perModel) {
    ordered_json points = ordered_json::array();
    for (const auto& d : dates) {
      // Adds zeros for a day on which this model was not used, so every model's series covers the
      // same dates.
      auto p = byDay[d];
      points.push_back({{"date", d}, {"cachedInput", p[0]}, {"uncachedInput", p[1]}, {"output", p[2]}});
    }
    models.push_back({{"model", name}, {"points", points}});
  }
  return envelope(ordered_json{{"days", days}, {"models", models}});
}

// A missing or null field counts as 0. The prefix in "where", such as "records[3].", tells the
// caller which record was refused.
std::int64_t countField(const json& record, const char* key, const std::string& where) {
  if (!record.contains(key) || record[key].is_null()) return 0;
  const json& v = record[key];
  // An unsigned number too large for int64 turns negative in the conversion and is refused by the
  // first test. The limit of 2^50 leaves room to add up thousands of such values without overflow.
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > (1LL << 50))
    throw ApiError(400, where + key + " 必须是不小于 0 的整数", "BadRequest");
  return v.get<std::int64_t>();
}

// Unlike countField, a missing value is an error here, as is an empty string.
std::string textField(const json& record, const char* key, const std::string& where) {
  if (!record.contains(key) || !record[key].is_string() || record[key].get<std::string>().empty())
    throw ApiError(400, where + key + " 必须是非空字符串", "BadRequest");
  return record[key].get<std::string>();
}

User& controlUser(Store& store, const json& body) {
  std::string phone = requireString(body, "phone", "缺少 phone");
  User* user = store.userByPhone(phone);
  if (!user) throw ApiError(404, "没有这个手机号的账户", "NotFound");
  return *user;
}

}  // namespace

void recordUsage(Store& store, User& user, const std::string& source, const std::string& model,
                 std::int64_t inputTokens, std::int64_t outputTokens, std::int64_t cachedReadTokens) {
  auto clampCount = [](std::int64_t n) { return std::clamp<std::int64_t>(n, 0, kMaxCallTokens); };
  inputTokens = clampCount(inputTokens);
  outputTokens = clampCount(outputTokens);
  // Cached tokens are part of the input, so they cannot exceed it.
  cachedReadTokens = std::min(clampCount(cachedReadTokens), inputTokens);
  // A source that matches no branch keeps 0 and ends up at the minimum charge of 1.
  double cost = 0;
  if (source == "llm") {
    // 1500 input and 500 output tokens come to (150000000 + 100000000) / 1e6 = 250, which the
    // model's multiplier then scales.
    cost = (static_cast<double>(inputTokens) * 100000 + static_cast<double>(outputTokens) * 200000) / 1e6 *
           multiplierOf(store, user, model);
  } else if (source == "embedding") {
    cost = static_cast<double>(inputTokens) * 2000 / 1e6;
  } else if (source == "websearch") {
    cost = 500;
  } else if (source == "image") {
    // For images the caller passes the cost itself in outputTokens. It is cleared afterwards so
    // that the record does not report it as output tokens.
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
  // Fractions round up and the least charge is 1: 1200 embedding tokens cost 2.4 and are stored as
  // 3. The finite check comes first because clamp lets NaN through, and converting NaN to an
  // integer is undefined.
  r.tokenCost = std::isfinite(cost) ? static_cast<std::int64_t>(std::ceil(std::clamp(cost, 1.0, kMaxCallCost)))
                                    : static_cast<std::int64_t>(kMaxCallCost);
  user.lifetimeConsumed += r.tokenCost;
  store.usage.push_back(r);
  while (store.usage.size() > kMaxUsageRecords) store.usage.pop_front();
  store.changed();
}

ordered_json addUsageHistory(Store& store, const json& body) {
  if (!body.is_object()) throw ApiError(400, "请求体必须是 JSON 对象", "BadRequest");
  User& user = controlUser(store, body);
  if (!body.contains("records") || !body["records"].is_array()) throw ApiError(400, "需要 records 数组", "BadRequest");
  const json& list = body["records"];
  if (list.size() > kMaxUsageRecords) throw ApiError(400, "records 一次最多 20000 条", "BadRequest");
  // Every record is checked before any is kept, so a bad one adds nothing.
  std::vector<UsageRecord> records;
  // Read once, so records in the batch with the same daysAgo get the same time.
  std::int64_t now = nowMs();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& j = list[i];
    std::string where = "records[" + std::to_string(i) + "].";
    if (!j.is_object()) throw ApiError(400, "records[" + std::to_string(i) + "] 必须是对象", "BadRequest");
    UsageRecord r;
    r.userId = user.id;
    bool hasAt = j.contains("at") && !j["at"].is_null();
    bool hasDays = j.contains("daysAgo") && !j["daysAgo"].is_null();
    // Equal flags mean that both or neither were given; a null counts as not given.
    if (hasAt == hasDays) throw ApiError(400, where + "daysAgo 与 at 必须且只能给一个", "BadRequest");
    if (hasAt) {
      auto at = j["at"].is_string() ? parseIsoTime(j["at"].get<std::string>()) : std::nullopt;
      if (!at) throw ApiError(400, where + "at 必须是 ISO-8601 UTC 时间", "BadRequest");
      r.atMs = *at;
    } else {
      std::int64_t days = countField(j, "daysAgo", where);
      if (days > 3650) throw ApiError(400, where + "daysAgo 不能超过 3650", "BadRequest");
      r.atMs = now - days * kDayMs;
    }
    r.source = textField(j, "source", where);
    r.model = textField(j, "model", where);
    r.inputTokens = countField(j, "inputTokens", where);
    r.outputTokens = countField(j, "outputTokens", where);
    r.cachedReadTokens = countField(j, "cachedReadTokens", where);
    r.cachedWriteTokens = countField(j, "cachedWriteTokens", where);
    // Taken as sent and not priced from the token counts; a missing cost is 0.
    r.tokenCost = countField(j, "tokenCost", where);
    records.push_back(r);
  }
  for (const auto& r : records) {
    user.lifetimeConsumed += r.tokenCost;
    // Appended after the existing records whatever its time. The trim below then removes the
    // earliest added, which need not be the oldest by time.
    store.usage.push_back(r);
  }
  while (store.usage.size() > kMaxUsageRecords) store.usage.pop_front();
  store.changed();
  // Counts the records accepted, even if the trim has already dropped some of them.
  return ordered_json{{"added", records.size()}, {"lifetimeConsumed", user.lifetimeConsumed}};
}

ordered_json setUserTier(Store& store, const json& body) {
  if (!body.is_object()) throw ApiError(400, "请求体必须是 JSON 对象", "BadRequest");
  User& user = controlUser(store, body);
  std::string code = requireString(body, "tierCode", "缺少 tierCode");
  // Checks only the form of the code; it need not be in the catalog.
  bool codeOk = !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!codeOk) throw ApiError(400, "tierCode 只能由小写字母、数字、_ 和 - 组成", "BadRequest");
  std::optional<std::string> expiresAt;
  if (auto text = optionalString(body, "expiresAt", "expiresAt 必须是时间文本或 null")) {
    auto at = parseIsoTime(*text);
    if (!at) throw ApiError(400, "expiresAt 必须是 ISO-8601 UTC 时间", "BadRequest");
    // Written back through isoTime so that the text has the same form as isoNow, which currentTier
    // compares it with.
    expiresAt = isoTime(*at);
  }
  std::optional<std::int64_t> balance;
  if (body.contains("tokenPackBalance") && !body["tokenPackBalance"].is_null())
    balance = countField(body, "tokenPackBalance", "");
  // Edits start only after every field has passed its check, so a refused request leaves the user
  // as it was. The end date is overwritten even when none was given, which clears the old one.
  user.tierCode = code;
  user.tierExpiresAt = expiresAt;
  // Sets the balance instead of adding to it, and leaves lifetimeRecharged alone.
  if (balance) user.tokenPackBalance = *balance;
  store.changed();
  return ordered_json{{"phone", user.phone},
                      {"tierCode", user.tierCode},
                      {"tierExpiresAt", user.tierExpiresAt ? ordered_json(*user.tierExpiresAt) : ordered_json(nullptr)},
                      {"tokenPackBalance", user.tokenPackBalance}};
}

// Only the read-only reports get routes here; addUsageHistory and setUserTier do not.
void registerUsageRoutes(Router& router) {
  router.addSync("GET", "/api/usage", usage);
  router.addSync("GET", "/api/usage/rates", rates);
  router.addSync("GET", "/api/usage/timeseries", timeseries);
  router.addSync("GET", "/api/usage/by-model", byModel);
  router.addSync("GET", "/api/usage/llm-by-day", llmByDay);
}

}  // namespace kb
