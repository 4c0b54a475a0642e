/*
 * Answers the test control requests: one coroutine checks the token header, then passes the
 * request to a private router whose handlers read or change the shared Store directly. Handlers
 * wrap their result in envelope() and refuse bad input by throwing ApiError. Accounts, plugins,
 * the blocklist and releases that are edited directly here are followed by store.changed(); the
 * test switches (scripts, holds, quota, runtime and model overrides) are set without it. Where
 * several values arrive together, they are checked or built aside first, so a refused request
 * leaves the old state in force.
 */
#include "control/control.hpp"

#include "account/auth.hpp"
#include "account/payments.hpp"
#include "account/usage.hpp"
#include "control/script.hpp"
#include "http/json_input.hpp"
#include "marketplace/marketplace.hpp"
#include "model/upstream_config.hpp"
#include "updates/updates.hpp"
#include "util/util.hpp"

namespace kb {

namespace {

const char* kTokenHeader = "X-Kelvro-Control-Token";

// An absent time becomes JSON null, so the key stays in the record; a request still running shows
// "finishedAt": null.
json optionalTime(const std::optional<std::int64_t>& ms) { return ms ? json(isoTime(*ms)) : json(nullptr); }

Response health(Ctx& ctx) {
  ordered_json d;
  d["origin"] = ctx.store.origin();
  d["port"] = ctx.store.port;
  d["scripts"] = ctx.store.scripts.size();
  d["requests"] = ctx.store.requestLog.size();
  d["requestLogBytes"] = ctx.store.requestLog.bytes();
  return envelope(d);
}

// The body is optional. With no body, or one that is not an object, only the switches are cleared;
// {"state": true} clears the accounts and catalog too. The is_object() test must come first
// because value() throws on other JSON types.
Response reset(Ctx& ctx) {
  bool all = false;
  if (ctx.hasBody()) {
    const json& b = ctx.body();
    all = b.is_object() && b.value("state", false);
  }
  resetStore(ctx.store, all);
  return envelope(ordered_json{{"reset", all ? "all" : "switches"}});
}

Response addScripts(Ctx& ctx) {
  const json& body = ctx.body();
  // A single definition is wrapped into an array of one, so both accepted shapes take the same
  // path below.
  json defs = body.is_array() ? body : json::array({body});
  // Check them all before queueing any, so a bad one leaves the queue as it was.
  Store scratch;
  // queueScript throws on a bad definition, which ends the request here. The scratch store hands
  // out its own ids, so a refused batch does not advance the real store's nextScriptId either.
  for (const auto& d : defs) queueScript(scratch, d);
  json ids = json::array();
  // Ids come back in the order of the definitions. That order matters, since takeScript gives a
  // request to the first queued script that matches.
  for (const auto& d : defs) ids.push_back(queueScript(ctx.store, d));
  return envelope(json{{"ids", ids}});
}

Response listScripts(Ctx& ctx) {
  json list = json::array();
  for (const auto& s : ctx.store.scripts) list.push_back(scriptJson(s));
  return envelope(json{{"scripts", list}});
}

Response clearScripts(Ctx& ctx) {
  std::size_t n = ctx.store.scripts.size();
  ctx.store.scripts.clear();
  return envelope(json{{"removed", n}});
}

// Lists the logged requests that pass all the given filters; each one compares exactly and an
// absent one lets everything through. "since" is exclusive: with since=7 the list starts at id 8,
// so a caller can pass the last id it saw to get just what is new.
Response listRequests(Ctx& ctx) {
  const auto& q = ctx.req().query;
  std::uint64_t since = 0;
  if (q.count("since")) {
    try {
      // stoull throws on text without leading digits and on a number too large for the type; both
      // exceptions derive from std::exception and become a 400.
      since = std::stoull(q.at("since"));
    } catch (const std::exception&) {
      throw ApiError(400, "since 必须是请求编号", "BadRequest");
    }
  }
  json list = json::array();
  for (const auto& r : ctx.store.requestLog) {
    if (r->id <= since) continue;
    if (q.count("path") && r->path != q.at("path")) continue;
    if (q.count("method") && r->method != q.at("method")) continue;
    // A record without a kind fails any kind filter; the null test also guards the dereference
    // after it.
    if (q.count("kind") && (!r->kind || *r->kind != q.at("kind"))) continue;
    if (q.count("phone") && r->phone != q.at("phone")) continue;
    list.push_back(requestRecordJson(*r));
  }
  return envelope(json{{"requests", list}});
}

Response clearRequests(Ctx& ctx) {
  std::size_t n = ctx.store.requestLog.size();
  ctx.store.requestLog.clear();
  return envelope(json{{"removed", n}});
}

// Replaces the whole quota switch. A body or paths left out falls back to the QuotaSwitch default,
// not to what an earlier call had set.
Response quota(Ctx& ctx) {
  const json& b = ctx.body();
  if (!b.is_object() || !b.contains("exhausted") || !b["exhausted"].is_boolean()) {
    throw ApiError(400, "需要布尔值 exhausted", "BadRequest");
  }
  QuotaSwitch q;
  q.exhausted = b["exhausted"].get<bool>();
  if (b.contains("body")) q.body = b["body"];
  if (b.contains("paths")) {
    if (!b["paths"].is_array()) throw ApiError(400, "paths 必须是字符串数组", "BadRequest");
    for (const auto& p : b["paths"]) {
      if (!p.is_string()) throw ApiError(400, "paths 必须是字符串数组", "BadRequest");
      q.paths.insert(p.get<std::string>());
    }
  }
  // Assigned last, so a bad entry in paths throws while the previous switch is still whole.
  ctx.store.quota = q;
  return envelope(json{{"exhausted", q.exhausted}});
}

Response expireAccess(Ctx& ctx) { return envelope(json{{"expired", expireAccessTokens(ctx.store, ctx.body())}}); }

Response revokeRefresh(Ctx& ctx) { return envelope(json{{"revoked", revokeRefreshTokens(ctx.store, ctx.body())}}); }

// Reads a pending code without using it up, so the normal login can still take it. Expiry is not
// checked here; the caller gets expiresAt and can judge for itself.
Response sms(Ctx& ctx) {
  const auto& q = ctx.req().query;
  if (!q.count("phone")) throw ApiError(400, "缺少 phone 参数", "BadRequest");
  auto it = ctx.store.smsCodes.find(q.at("phone"));
  if (it == ctx.store.smsCodes.end()) throw ApiError(404, "这个手机号没有待用的验证码", "NotFound");
  return envelope(
      ordered_json{{"phone", it->first}, {"code", it->second.code}, {"expiresAt", isoTime(it->second.expiresAtMs)}});
}

Response users(Ctx& ctx) {
  ordered_json list = ordered_json::array();
  for (const auto& [id, u] : ctx.store.usersById) {
    // The tier code and pack balance are added on top of the common account JSON.
    ordered_json j = userJson(u, true);
    j["tierCode"] = u.tierCode;
    j["tokenPackBalance"] = u.tokenPackBalance;
    list.push_back(j);
  }
  return envelope(ordered_json{{"users", list}});
}

Response setAdmin(Ctx& ctx) {
  const json& b = ctx.body();
  std::string phone = requireString(b, "phone", "缺少 phone");
  if (!b.contains("isAdmin") || !b["isAdmin"].is_boolean()) throw ApiError(400, "需要布尔值 isAdmin", "BadRequest");
  User* u = ctx.store.userByPhone(phone);
  if (!u) throw ApiError(404, "没有这个手机号的账户", "NotFound");
  // userByPhone returns a pointer to the stored account, so this write takes effect in the store
  // itself, with no copy to put back.
  u->isAdmin = b["isAdmin"].get<bool>();
  ctx.store.changed();
  return envelope(userJson(*u, true));
}

Response usageHistory(Ctx& ctx) { return envelope(addUsageHistory(ctx.store, ctx.body())); }

Response userTier(Ctx& ctx) { return envelope(setUserTier(ctx.store, ctx.body())); }

Response orders(Ctx& ctx) {
  ordered_json list = ordered_json::array();
  for (const auto& [no, o] : ctx.store.orders) list.push_back(orderJson(o));
  return envelope(ordered_json{{"orders", list}});
}

// params.at(0) is the path segment that stood at "{}" in the route, here the order number.
Response setOrder(Ctx& ctx) {
  std::string status = requireString(ctx.body(), "status", "缺少 status");
  return envelope(setOrderStatus(ctx.store, ctx.params.at(0), status));
}

// Lets every "hold" step of this name go on, those still to come included.
Response releaseHold(Ctx& ctx) {
  // The name stays in the set until resetStore clears it, so one release covers later scripts that
  // use the same name. runScript polls this set, so a paused script goes on at its next look.
  ctx.store.releasedHolds.insert(ctx.params.at(0));
  return envelope(json{{"released", ctx.params.at(0)}});
}

Response plugins(Ctx& ctx) {
  ordered_json list = ordered_json::array();
  for (const auto& p : ctx.store.plugins) list.push_back(pluginRecordJson(p));
  return envelope(ordered_json{{"plugins", list}});
}

Response addPlugin(Ctx& ctx) { return envelope(pluginRecordJson(publishPlugin(ctx.store, ctx.body()))); }

Response removePlugin(Ctx& ctx) {
  // erase_if returns how many entries went. Zero means the id is unknown: the answer is a 404 and
  // the store is not marked as changed.
  auto n = std::erase_if(ctx.store.plugins, [&](const Plugin& p) { return p.id == ctx.params.at(0); });
  if (n == 0) throw ApiError(404, "插件不存在", "PluginNotFound");
  ctx.store.changed();
  return envelope(json{{"removed", n}});
}

// Replaces the whole blocklist; an empty entries array clears it. The new list is built aside, so
// an exception part way leaves the current one in place, although ids already drawn from
// nextBlockId stay used.
Response setBlocklist(Ctx& ctx) {
  const json& b = ctx.body();
  if (!b.is_object() || !b.contains("entries") || !b["entries"].is_array())
    throw ApiError(400, "需要 entries 数组", "BadRequest");
  std::vector<BlockEntry> list;
  for (const auto& e : b["entries"]) {
    BlockEntry entry = validatedBlockEntry(e);
    entry.id = ctx.store.nextBlockId++;
    // Entries that name no phone as text are credited to "control".
    entry.addedByPhone = e.is_object() && e.contains("addedByPhone") && e["addedByPhone"].is_string()
                             ? e["addedByPhone"].get<std::string>()
                             : std::string("control");
    entry.createdAt = isoNow();
    list.push_back(entry);
  }
  ctx.store.blocklist = list;
  ctx.store.changed();
  return envelope(json{{"entries", list.size()}});
}

Response releases(Ctx& ctx) {
  ordered_json list = ordered_json::array();
  for (const auto& r : ctx.store.releases) list.push_back(releaseJson(ctx.store, r));
  return envelope(ordered_json{{"releases", list}});
}

Response addRelease(Ctx& ctx) {
  auto r = publishRelease(ctx.store, ctx.body());
  ctx.store.changed();
  return envelope(r);
}

Response clearReleases(Ctx& ctx) {
  std::size_t n = ctx.store.releases.size();
  ctx.store.releases.clear();
  ctx.store.changed();
  return envelope(json{{"removed", n}});
}

// Stores the object as given, replacing an earlier override rather than merging with it. Null
// stands for no override, as clearRuntime and resetStore set it, so a body that is not an object
// is refused.
Response setRuntime(Ctx& ctx) {
  const json& b = ctx.body();
  if (!b.is_object()) throw ApiError(400, "请求体必须是 JSON 对象", "BadRequest");
  ctx.store.runtimeOverride = b;
  return envelope(b);
}

Response clearRuntime(Ctx& ctx) {
  ctx.store.runtimeOverride = nullptr;
  return envelope(nullptr);
}

Response setModels(Ctx& ctx) {
  const json& b = ctx.body();
  if (!b.is_object() || !b.contains("models")) throw ApiError(400, "需要 models", "BadRequest");
  // The value under "models" is kept whatever its JSON type. Even a null counts as an override;
  // going back to none takes the reset() in clearModels.
  ctx.store.modelsOverride = ordered_json(b["models"]);
  return envelope(b["models"]);
}

Response clearModels(Ctx& ctx) {
  ctx.store.modelsOverride.reset();
  return envelope(nullptr);
}

// Models configured for one account only (the same JSON as a --models file), so a test can
// point its own account at a service while every other account keeps what it had.
Response setUpstream(Ctx& ctx) {
  const json& b = ctx.body();
  std::string phone = requireString(b, "phone", "需要 phone");
  if (!b.contains("config") || !b["config"].is_object())
    throw ApiError(400, "需要 config（同 --models 文件）", "BadRequest");
  try {
    // The loader takes text, so the config is serialized again. The right side of the assignment
    // is evaluated first: when loading throws, modelsByPhone gets no empty entry and an earlier
    // config for this phone stays. Replacing the shared pointer leaves the old config alive for
    // whoever still holds it.
    ctx.store.modelsByPhone[phone] = std::make_shared<const ModelsConfig>(loadModelsConfigText(b["config"].dump()));
  } catch (const ModelsConfigError& e) {
    throw ApiError(400, e.what(), "BadModels");
  }
  return envelope(ordered_json{{"phone", phone}, {"models", ctx.store.modelsByPhone[phone]->catalog()}});
}

// The phone comes from the query string rather than a body. Erasing a phone that has no config of
// its own is no error, so the call can be repeated.
Response clearUpstream(Ctx& ctx) {
  auto it = ctx.req().query.find("phone");
  if (it == ctx.req().query.end()) throw ApiError(400, "需要 phone", "BadRequest");
  ctx.store.modelsByPhone.erase(it->second);
  return envelope(nullptr);
}

// Builds the route table once, on the first control request, and returns the same router from then
// on. Each "{}" in a path becomes an entry of ctx.params, which the handlers read by position.
Router& controlRouter() {
  static Router r = [] {
    Router c;
    c.addSync("GET", "/__control/health", health);
    c.addSync("POST", "/__control/reset", reset);
    c.addSync("POST", "/__control/scripts", addScripts);
    c.addSync("GET", "/__control/scripts", listScripts);
    c.addSync("POST", "/__control/holds/{}", releaseHold);
    c.addSync("DELETE", "/__control/scripts", clearScripts);
    c.addSync("GET", "/__control/requests", listRequests);
    c.addSync("DELETE", "/__control/requests", clearRequests);
    c.addSync("POST", "/__control/quota", quota);
    c.addSync("POST", "/__control/auth/expire-access", expireAccess);
    c.addSync("POST", "/__control/auth/revoke-refresh", revokeRefresh);
    c.addSync("GET", "/__control/sms", sms);
    c.addSync("GET", "/__control/users", users);
    c.addSync("POST", "/__control/users/admin", setAdmin);
    c.addSync("POST", "/__control/users/tier", userTier);
    c.addSync("POST", "/__control/usage", usageHistory);
    c.addSync("GET", "/__control/orders", orders);
    c.addSync("POST", "/__control/orders/{}", setOrder);
    c.addSync("GET", "/__control/plugins", plugins);
    c.addSync("POST", "/__control/plugins", addPlugin);
    c.addSync("DELETE", "/__control/plugins/{}", removePlugin);
    c.addSync("PUT", "/__control/blocklist", setBlocklist);
    c.addSync("GET", "/__control/updates", releases);
    c.addSync("POST", "/__control/updates", addRelease);
    c.addSync("DELETE", "/__control/updates", clearReleases);
    c.addSync("POST", "/__control/runtime", setRuntime);
    c.addSync("DELETE", "/__control/runtime", clearRuntime);
    c.addSync("PUT", "/__control/models", setModels);
    c.addSync("DELETE", "/__control/models", clearModels);
    c.addSync("PUT", "/__control/upstream", setUpstream);
    c.addSync("DELETE", "/__control/upstream", clearUpstream);
    return c;
  }();
  return r;
}

awaitable<void> control(Ctx& ctx) {
  const auto& expected = ctx.store.options.controlToken;
  auto given = ctx.req().header(kTokenHeader);
  // With no token configured the whole API stays closed. This test must precede the comparison
  // below, which dereferences expected.
  if (!expected) {
    co_await ctx.ex.send(failure(403, "控制接口未开启（启动时没有给 --control-token）", "ControlDisabled"));
    co_return;
  }
  if (!given || !constantTimeEquals(*given, *expected)) {
    co_await ctx.ex.send(failure(403, "控制接口需要正确的令牌", "ControlForbidden"));
    co_return;
  }
  co_await controlRouter().route(ctx.ex, ctx.store);
}

}  // namespace

Router::Handler makeControlHandler() { return control; }

// Turns a log record into JSON with a stable set of keys: values that are not there yet appear as
// null. The exception is bodyText, present just when the body could not be parsed as JSON.
json requestRecordJson(const RequestRecord& r) {
  json j;
  j["id"] = r.id;
  j["receivedAt"] = isoTime(r.receivedAtMs);
  j["method"] = r.method;
  j["path"] = r.path;
  j["target"] = r.target;
  j["query"] = r.query;
  json headers = json::object();
  for (const auto& [k, v] : r.headers) {
    std::string key = toLowerAscii(k);
    // Names are lower-cased, so repeated headers meet under one key and their values are joined:
    // "Accept: a" and "accept: b" give "accept": "a, b".
    headers[key] = headers.contains(key) ? headers[key].get<std::string>() + ", " + v : v;
  }
  j["headers"] = headers;
  // The optional tells "not JSON" apart from a JSON null. An empty body counts as null and gets no
  // bodyText; unparseable text leaves the optional empty and takes the branch below.
  auto body = r.body.empty() ? std::optional<json>(json(nullptr)) : parseJsonInput(r.body);
  if (!body) {
    j["body"] = nullptr;
    j["bodyText"] = utf8Prefix(r.body, 65536);
  } else {
    j["body"] = std::move(*body);
  }
  j["bodyBytes"] = r.bodyBytes;
  j["bodyTruncated"] = r.bodyTruncated;
  j["kind"] = r.kind ? json(*r.kind) : json(nullptr);
  j["phone"] = r.phone.empty() ? json(nullptr) : json(r.phone);
  j["scriptId"] = r.scriptId ? json(*r.scriptId) : json(nullptr);
  j["status"] = r.status;
  j["bytesWritten"] = r.bytesWritten;
  j["eventsWritten"] = r.eventsWritten;
  j["completed"] = r.completed;
  j["disconnected"] = r.disconnected;
  j["disconnectedAt"] = optionalTime(r.disconnectedAtMs);
  j["destroyed"] = r.destroyed;
  j["finishedAt"] = optionalTime(r.finishedAtMs);
  // Received at 1000 and finished at 1250 gives 250; null until the request has finished.
  j["durationMs"] = r.finishedAtMs ? json(*r.finishedAtMs - r.receivedAtMs) : json(nullptr);
  return j;
}

// Clears the switches in any case, and the accounts, orders and catalog with all. The id counters
// are not touched here, so new scripts continue the old numbering. A script already playing works
// on its own copy and is not stopped by the cleared queue.
void resetStore(Store& store, bool all) {
  store.scripts.clear();
  // A name released before the reset blocks again afterwards, until it is released anew.
  store.releasedHolds.clear();
  store.requestLog.clear();
  store.quota = QuotaSwitch{};
  store.runtimeOverride = nullptr;
  store.modelsOverride.reset();
  store.modelsByPhone.clear();
  if (!all) return;
  store.usersById.clear();
  // The phone index and the tokens go together with the accounts, or they would point at users
  // that are gone.
  store.userIdByPhone.clear();
  store.accessTokens.clear();
  store.refreshTokens.clear();
  store.smsCodes.clear();
  store.orders.clear();
  store.usage.clear();
  store.plugins.clear();
  store.blocklist.clear();
  store.releases.clear();
  // Must follow plugins.clear(), which would otherwise wipe the seeded entries as well.
  seedPlugins(store);
  store.changed();
}

}  // namespace kb
