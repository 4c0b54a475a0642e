/*
 * Turns requests into replies: matches method and path to a handler, gives it a Ctx, and wraps
 * results and errors in a message/data JSON envelope. dispatch takes control paths first, then
 * offers the request to a script, and calls route when no script handled it. Handlers signal
 * failure by throwing ApiError, which route turns into a reply. Routes and the control handler
 * must be registered before requests arrive, because running handlers are reached through pointers
 * into routes_.
 */
#include "http/router.hpp"

#include "account/auth.hpp"
#include "control/script.hpp"
#include "http/json_input.hpp"
#include "model/model.hpp"
#include "util/util.hpp"

namespace kb {

// Compact output with non-ASCII text left as it is. Invalid UTF-8 is replaced by U+FFFD, because
// the library's default handler would throw in the middle of building a reply.
std::string dumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dumpJson(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Response jsonResponse(unsigned status, const std::string& body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.body = body;
  return r;
}

Response envelope(const json& data, const std::string& message) {
  ordered_json body;
  body["message"] = message;
  body["data"] = data;
  return jsonResponse(200, dumpJson(body));
}

Response envelope(const ordered_json& data, const std::string& message) {
  ordered_json body;
  body["message"] = message;
  body["data"] = data;
  return jsonResponse(200, dumpJson(body));
}

// data is an object even when neither optional is given, so clients can look up errorCode without
// a null check.
Response failure(unsigned status, const std::string& message, std::optional<std::string> code,
                 std::optional<double> retryAfterSeconds) {
  ordered_json body;
  body["message"] = message;
  ordered_json data = ordered_json::object();
  if (code) data["errorCode"] = *code;
  if (retryAfterSeconds) data["retryAfterSeconds"] = *retryAfterSeconds;
  body["data"] = data;
  return jsonResponse(status, dumpJson(body));
}

// Parses on the first call and keeps the value, so the returned reference stays valid as long as
// this Ctx. An empty body counts as invalid JSON; handlers with an optional body ask hasBody
// first.
const json& Ctx::body() {
  if (!body_) {
    JsonInputError why{};
    auto parsed = parseJsonInput(ex.request().body, &why);
    if (!parsed) {
      if (why == JsonInputError::TooDeep) {
        throw ApiError(400, "请求体 JSON 嵌套过深（超过 " + std::to_string(kMaxJsonDepth) + " 层）", "BadJson");
      }
      throw ApiError(400, "请求体不是有效的 JSON", "BadJson");
    }
    body_ = std::move(*parsed);
  }
  return *body_;
}

User& Ctx::user() { return authenticate(store, ex.request()); }

User& Ctx::admin() {
  User& u = user();
  if (!u.isAdmin) throw ApiError(403, "需要管理员权限", "Forbidden");
  return u;
}

namespace {
const std::set<std::string> kMeteredPaths = {"/api/aiproxy/stream", "/api/embedding/batch", "/api/tools/web-search",
                                             "/api/vision/analyze", "/api/images/generate"};
}

void Ctx::meter() {
  // An empty q.paths selects the built-in kMeteredPaths; a filled one replaces that set instead of
  // adding to it.
  const auto& q = store.quota;
  if (!q.exhausted) return;
  const std::string& path = ex.request().path;
  bool covered = q.paths.empty() ? kMeteredPaths.count(path) > 0 : q.paths.count(path) > 0;
  // The dispatcher answers this with the configured 402 body.
  if (covered) throw ApiError(402, "算力不足", "QuotaExhausted");
}

std::string requireString(const json& obj, const char* key, const std::string& message) {
  // contains must come before obj[key]: on a const json, operator[] with an absent key is
  // undefined behaviour.
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) throw ApiError(400, message, "BadRequest");
  return obj[key].get<std::string>();
}

std::optional<std::string> optionalString(const json& obj, const char* key, const std::string& message) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return std::nullopt;
  if (!obj[key].is_string()) throw ApiError(400, message, "BadRequest");
  return obj[key].get<std::string>();
}

std::string stringOr(const json& obj, const char* key, const std::string& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Empty segments are skipped, so "/a//b/" equals "/a/b". Decoding follows splitting, so "x%2Fy"
// stays one segment holding "x/y".
std::vector<std::string> pathSegments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(percentDecode(path.substr(i, j - i)));
    i = j;
  }
  return out;
}

void Router::add(const std::string& method, const std::string& pattern, Handler handler) {
  Route r;
  r.method = method;
  r.segments = pathSegments(pattern);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

void Router::addSync(const std::string& method, const std::string& pattern, SyncHandler handler) {
  // The coroutine reads h through the closure, which the route's Handler owns, so the route must
  // outlive the request.
  add(method, pattern, [h = std::move(handler)](Ctx& ctx) -> awaitable<void> {
    Response r = h(ctx);
    co_await ctx.ex.send(std::move(r));
  });
}

namespace {
// The 402 body is sent whole as configured, not rebuilt from the message.
Response quotaReply(const Store& store) {
  json body = store.quota.body;
  // A null body means nothing was configured. A configured string is sent exactly as it is,
  // without being quoted as JSON.
  if (body.is_null()) {
    body = json::parse(R"({"message":"算力不足","data":{"errorCode":"QuotaExhausted","window5hRemaining":0,
      "window7dRemaining":12000,"tokenPackBalance":0,"rmbToTokenRate":100000,
      "window5hResetsAt":"2025-01-01T12:00:00Z","window7dResetsAt":"2025-01-05T00:00:00Z"}})");
  }
  return jsonResponse(402, body.is_string() ? body.get<std::string>() : dumpJson(body));
}
}  // namespace

awaitable<void> Router::dispatch(Exchange& ex, Store& store) {
  const Request& req = ex.request();
  if (startsWith(req.path, "/__control/") || req.path == "/__control") {
    if (control_) {
      Ctx ctx(ex, store, {});
      co_await control_(ctx);
    }
    co_return;
  }

  // The model stream's request kind decides which script and which default answer apply.
  const json parsedBody = parseJsonInput(req.body).value_or(json(nullptr));
  std::optional<std::string> kind;
  // A body that failed to parse is null here and leaves kind unset; refusing it is left to the
  // handler's ctx.body().
  if (req.path == "/api/aiproxy/stream") {
    if (parsedBody.is_object()) kind = classifyRequestKind(parsedBody);
    if (ex.record()) ex.record()->kind = kind;
  }

  // Scripts and the request log can be scoped to the account the request comes from.
  const std::string phone = requestPhone(store, req, parsedBody);
  if (ex.record()) ex.record()->phone = phone;

  if (auto script = takeScript(store, req, kind, phone)) {
    if (ex.record()) ex.record()->scriptId = script->id;
    // A script that returns false has not answered the request, so the normal route still does.
    bool handled = co_await runScript(ex, *script, store);
    if (handled) co_return;
  }
  co_await route(ex, store);
}

awaitable<void> Router::route(Exchange& ex, Store& store) {
  const Request& req = ex.request();
  auto segs = pathSegments(req.path);
  const Route* found = nullptr;
  bool pathKnown = false;
  std::vector<std::string> params;
  // The first route that fits wins, in order of registration. A path that fits under another
  // method only sets pathKnown, so DELETE on a GET-only path gives 405 rather than 404.
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    std::vector<std::string> ps;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (r.segments[i] == "{}") {
        ps.push_back(segs[i]);
      } else if (r.segments[i] != segs[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    pathKnown = true;
    if (r.method != req.method) continue;
    found = &r;
    params = std::move(ps);
    break;
  }
  if (!found) {
    if (pathKnown) {
      co_await ex.send(failure(405, "不支持的请求方法: " + req.method, "MethodNotAllowed"));
    } else {
      co_await ex.send(failure(404, "接口不存在: " + req.path, "NotFound"));
    }
    co_return;
  }

  Ctx ctx(ex, store, std::move(params));
  // co_await is not allowed inside a catch block, so the reply is stored here and sent after the
  // try.
  std::optional<Response> error;
  try {
    co_await found->handler(ctx);
  } catch (const ApiError& e) {
    if (e.status == 402 && e.code && *e.code == "QuotaExhausted") {
      error = quotaReply(store);
    } else {
      error = failure(e.status, e.what(), e.code, e.retryAfterSeconds);
    }
  } catch (const json::exception&) {
    // A field of the request read as the wrong type (the checks above it missed it).
    error = failure(400, "请求体里有字段的类型不正确", "BadRequest");
  } catch (const std::exception& e) {
    error = failure(500, std::string("服务内部错误: ") + e.what(), "InternalError");
  }
  // Once a stream has sent its head, a second reply would corrupt it, so the error is dropped.
  if (error && !ex.headSent() && !ex.finished() && !ex.destroyed()) co_await ex.send(std::move(*error));
}

}  // namespace kb
