/*
 * Queues scripted replies, picks one for a request and plays it on the Exchange. A definition is
 * checked once when it is queued and its steps are kept as raw JSON; playing relies on those
 * checks, for example that a hold is a string. For each request takeScript uses up one use of the
 * first match and returns a copy, which runScript then interprets step by step. A false from
 * runScript means that nothing was sent, so the caller can still give the normal answer.
 */
#include "control/script.hpp"

#include "http/json_input.hpp"
#include "http/router.hpp"
#include "util/util.hpp"

namespace kb {

// A plain string content wins. Otherwise the text blocks are joined without a separator, so "Hel"
// and "lo" give "Hello"; a message without text gives an empty string.
std::string messageText(const json& message) {
  if (!message.is_object()) return {};
  if (message.contains("content") && message["content"].is_string()) return message["content"].get<std::string>();
  std::string out;
  for (const char* key : {"contentBlocks", "content"}) {
    if (!message.contains(key) || !message[key].is_array()) continue;
    for (const auto& block : message[key]) {
      if (stringOr(block, "type") == "text" && block.contains("text") && block["text"].is_string()) {
        out += block["text"].get<std::string>();
      }
    }
    // The content array is read just when contentBlocks gave no text, so a message carrying its
    // blocks under both keys is not counted twice.
    if (!out.empty()) break;
  }
  return out;
}

std::string lastUserText(const json& body) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return {};
  const auto& msgs = body["messages"];
  // Searches from the end and stops at the last user message, even when that one has no text;
  // earlier ones are not consulted.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (stringOr(*it, "role") == "user") return messageText(*it);
  }
  return {};
}

// An empty name leaves out the event line and null data leaves out the data line. String data is
// written as it is, without JSON quotes; other data is dumped as JSON.
std::string sseEvent(const std::string& name, const json& data) {
  std::string out;
  if (!name.empty()) out += "event: " + name + "\n";
  if (data.is_string()) {
    std::string text = data.get<std::string>();
    std::size_t start = 0;
    for (;;) {
      auto nl = text.find('\n', start);
      // A line break ends an SSE field, so each line of the text needs its own prefix: "a\nb"
      // becomes "data: a" and "data: b", which the client joins again. A trailing break yields a
      // last, empty data line.
      out += "data: " + text.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  } else if (!data.is_null()) {
    out += "data: " + dumpJson(data) + "\n";
  }
  // The blank line ends the event; without it a client would keep waiting and merge it with the
  // next one.
  out += "\n";
  return out;
}

HeaderList sseHeaders() {
  // X-Accel-Buffering tells an nginx proxy not to collect the stream, so events arrive as they are
  // written.
  return {
      {"Content-Type", "text/event-stream; charset=utf-8"}, {"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
}

// Throws ApiError on a bad definition; the queue is touched only at the end, so a refused script
// never joins it. A method, kind or match of the wrong type is ignored, while a wrong phone or
// times is refused.
std::uint64_t queueScript(Store& store, const json& def) {
  if (!def.is_object()) throw ApiError(400, "脚本必须是 JSON 对象", "BadScript");
  if (!def.contains("path") || !def["path"].is_string() || !startsWith(def["path"].get<std::string>(), "/")) {
    throw ApiError(400, "脚本需要以 / 开头的 path", "BadScript");
  }
  if (!def.contains("steps") || !def["steps"].is_array()) throw ApiError(400, "脚本需要 steps 数组", "BadScript");
  for (const auto& step : def["steps"]) {
    if (!step.is_object()) throw ApiError(400, "steps 的每一项都必须是对象", "BadScript");
    // Checked here because playing falls back to empty bytes when decoding fails, which would hide
    // the mistake.
    if (step.contains("rawBase64") &&
        (!step["rawBase64"].is_string() || !base64Decode(step["rawBase64"].get<std::string>()))) {
      throw ApiError(400, "rawBase64 不是有效的 Base64", "BadScript");
    }
    if (step.contains("hold") && (!step["hold"].is_string() || step["hold"].get<std::string>().empty())) {
      throw ApiError(400, "hold 必须是非空字符串", "BadScript");
    }
    if (step.contains("bodyBase64") &&
        (!step["bodyBase64"].is_string() || !base64Decode(step["bodyBase64"].get<std::string>()))) {
      throw ApiError(400, "bodyBase64 不是有效的 Base64", "BadScript");
    }
  }
  Script s;
  s.id = store.nextScriptId++;
  s.path = def["path"].get<std::string>();
  if (def.contains("method") && def["method"].is_string()) s.method = def["method"].get<std::string>();
  if (def.contains("kind") && def["kind"].is_string()) s.kind = def["kind"].get<std::string>();
  // Refused rather than ignored: a script that lost its phone would match requests from every
  // account.
  if (def.contains("phone")) {
    if (!def["phone"].is_string() || def["phone"].get<std::string>().empty()) {
      throw ApiError(400, "phone 必须是非空字符串", "BadScript");
    }
    s.phone = def["phone"].get<std::string>();
  }
  if (def.contains("match") && def["match"].is_object()) s.match = def["match"];
  // -1 means no limit, since takeScript counts down only values above zero. With neither forever
  // nor times, the default of Script applies.
  if (def.value("forever", false)) {
    s.remaining = -1;
  } else if (def.contains("times")) {
    if (!def["times"].is_number_integer() || def["times"].get<int>() < 1) {
      throw ApiError(400, "times 必须是正整数", "BadScript");
    }
    s.remaining = def["times"].get<int>();
  }
  s.steps = def["steps"];
  store.scripts.push_back(std::move(s));
  // s has been moved from, so the id is read from the queued entry.
  return store.scripts.back().id;
}

json scriptJson(const Script& s) {
  json j;
  j["id"] = s.id;
  j["path"] = s.path;
  j["method"] = s.method ? json(*s.method) : json(nullptr);
  j["kind"] = s.kind ? json(*s.kind) : json(nullptr);
  j["phone"] = s.phone ? json(*s.phone) : json(nullptr);
  j["match"] = s.match.is_null() ? json::object() : s.match;
  j["remaining"] = s.remaining;
  j["used"] = s.used;
  j["steps"] = s.steps;
  return j;
}

namespace {

// All conditions the script names must hold; one it leaves out does not restrict. The cheap tests
// on path, method, kind and phone come before those that look into the body.
bool matches(const Script& s, const Request& req, const std::optional<std::string>& kind, const json& body,
             const std::string& phone) {
  if (!s.path.empty() && s.path.back() == '*') {
    if (!startsWith(req.path, std::string_view(s.path).substr(0, s.path.size() - 1))) return false;
  } else if (s.path != req.path) {
    return false;
  }
  if (s.method && toLowerAscii(*s.method) != toLowerAscii(req.method)) return false;
  if (s.kind && (!kind || *kind != *s.kind)) return false;
  // phone is empty for a request without an account, and queueScript refuses an empty one, so such
  // a request cannot match a script bound to a phone.
  if (s.phone && *s.phone != phone) return false;
  if (!s.match.is_object()) return true;
  const json& m = s.match;
  if (m.contains("model")) {
    if (!body.is_object() || !body.contains("modelId") || body["modelId"] != m["model"]) return false;
  }
  if (m.contains("lastUserContains") && m["lastUserContains"].is_string()) {
    if (!contains(lastUserText(body), m["lastUserContains"].get<std::string>())) return false;
  }
  if (m.contains("bodyContains") && m["bodyContains"].is_string()) {
    // Searches the raw body rather than the parsed JSON, so it also works on other formats, but
    // spacing and escapes must match as sent.
    if (!contains(req.body, m["bodyContains"].get<std::string>())) return false;
  }
  if (m.contains("hasMaxOutputTokens") && m["hasMaxOutputTokens"].is_boolean()) {
    // Only presence counts; a maxOutputTokens of null is still there.
    bool has = body.is_object() && body.contains("maxOutputTokens");
    if (has != m["hasMaxOutputTokens"].get<bool>()) return false;
  }
  if (m.contains("retried") && m["retried"].is_boolean()) {
    auto h = req.header("X-Yq-Auth-Retried");
    // Anything but exactly "1", a missing header included, counts as not retried.
    bool retried = h && *h == "1";
    if (retried != m["retried"].get<bool>()) return false;
  }
  if (m.contains("headers") && m["headers"].is_object()) {
    for (const auto& [name, value] : m["headers"].items()) {
      auto h = req.header(name);
      if (!h || !value.is_string() || *h != value.get<std::string>()) return false;
    }
  }
  if (m.contains("query") && m["query"].is_object()) {
    for (const auto& [name, value] : m["query"].items()) {
      auto it = req.query.find(name);
      // A null asks for the parameter to be absent; any other value must be a string equal to the
      // one sent.
      if (value.is_null()) {
        if (it != req.query.end()) return false;
      } else if (it == req.query.end() || !value.is_string() || it->second != value.get<std::string>()) {
        return false;
      }
    }
  }
  return true;
}

// Lays the step's headers over the defaults, comparing names without case, so a step with
// "content-type" changes the default Content-Type instead of sending a second one. Values that are
// not strings are dumped as JSON: 5 becomes "5".
HeaderList headersOf(const json& step, HeaderList defaults) {
  if (!step.contains("headers") || !step["headers"].is_object()) return defaults;
  HeaderList out;
  for (const auto& [k, v] : step["headers"].items()) {
    bool replaced = false;
    for (auto& d : defaults) {
      if (toLowerAscii(d.first) == toLowerAscii(k)) {
        d.second = v.is_string() ? v.get<std::string>() : v.dump();
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  }
  defaults.insert(defaults.end(), out.begin(), out.end());
  return defaults;
}

// The SSE bytes of an event-like step, or nothing when the step is no event.
std::optional<std::pair<std::string, unsigned>> eventBytes(const json& step) {
  // The order of these tests decides when a step has several of the keys: event goes first and
  // takes data along as its payload. The second value is the event count handed to ex.write, 1 for
  // an event and 0 for comments and raw bytes.
  if (step.contains("event")) {
    std::string name = step["event"].is_string() ? step["event"].get<std::string>() : std::string();
    json data = step.contains("data") ? step["data"] : json::object();
    return std::make_pair(sseEvent(name, data), 1u);
  }
  if (step.contains("data")) return std::make_pair(sseEvent("", step["data"]), 1u);
  if (step.contains("text") && step["text"].is_string())
    return std::make_pair(sseEvent("text", {{"text", step["text"]}}), 1u);
  if (step.contains("reasoning") && step["reasoning"].is_string()) {
    return std::make_pair(sseEvent("reasoning", {{"text", step["reasoning"]}}), 1u);
  }
  for (const char* key : {"tool_call", "toolCall"}) {
    if (step.contains(key) && step[key].is_object()) return std::make_pair(sseEvent("tool_call", step[key]), 1u);
  }
  if (step.contains("usage") && step["usage"].is_object()) return std::make_pair(sseEvent("usage", step["usage"]), 1u);
  if (step.contains("stop")) {
    // A string is shorthand for the usual object: "x" becomes {"reason": "x"}. Other JSON is sent
    // as it stands.
    json data = step["stop"].is_string() ? json{{"reason", step["stop"]}} : step["stop"];
    return std::make_pair(sseEvent("stop", data), 1u);
  }
  if (step.contains("error")) {
    json data = step["error"].is_string() ? json{{"code", "unknown"}, {"message", step["error"]}} : step["error"];
    return std::make_pair(sseEvent("error", data), 1u);
  }
  if (step.contains("comment") && step["comment"].is_string()) {
    // Lines that begin with a colon are comments in SSE; clients skip them, which makes them fit
    // for keeping a connection busy.
    return std::make_pair(": " + step["comment"].get<std::string>() + "\n\n", 0u);
  }
  // Raw text gets no framing, so a script can send half an event or malformed lines.
  if (step.contains("raw") && step["raw"].is_string()) return std::make_pair(step["raw"].get<std::string>(), 0u);
  if (step.contains("rawBase64") && step["rawBase64"].is_string()) {
    return std::make_pair(base64Decode(step["rawBase64"].get<std::string>()).value_or(""), 0u);
  }
  return std::nullopt;
}

// Negative numbers and values that are not numbers become 0, and fractions are cut off: 1.9 gives
// 1.
std::chrono::milliseconds msOf(const json& v) {
  double ms = v.is_number() ? v.get<double>() : 0.0;
  if (ms < 0) ms = 0;
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

}  // namespace

std::optional<Script> takeScript(Store& store, const Request& req, const std::optional<std::string>& kind,
                                 const std::string& phone) {
  if (store.scripts.empty()) return std::nullopt;
  // Parsed once for all candidates. A body that is not JSON becomes null, so conditions that need
  // a field in it fail, while those on the path or headers still work.
  json body = parseJsonInput(req.body).value_or(json(nullptr));
  for (auto it = store.scripts.begin(); it != store.scripts.end(); ++it) {
    if (!matches(*it, req, kind, body, phone)) continue;
    ++it->used;
    // A copy is returned because the entry may be erased on the next line, and the control API can
    // clear the queue while the steps are being awaited.
    Script copy = *it;
    // With times 2 the first take leaves 1 and the second reaches 0 and removes the script. The
    // iterator is invalid after erase, so the loop must not go on.
    if (it->remaining > 0 && --it->remaining == 0) store.scripts.erase(it);
    return copy;
  }
  return std::nullopt;
}

// The first key recognised in the order below decides what a step does; a step with none of them
// is passed over. True means the exchange has been dealt with, also when the client left midway.
awaitable<bool> runScript(Exchange& ex, const Script& script, const Store& store) {
  for (const auto& step : script.steps) {
    if (ex.finished() || ex.destroyed()) co_return true;
    if (step.value("default", false)) {
      // Once the head is out the normal handler can no longer answer, so the step is skipped and
      // the script goes on.
      if (!ex.headSent()) co_return false;
      continue;
    }
    if (step.contains("sleep") || step.contains("delay")) {
      bool alive = co_await ex.sleep(msOf(step.contains("sleep") ? step["sleep"] : step["delay"]));
      if (!alive) co_return true;
      continue;
    }
    // A complete reply in one step; steps after it are not played. A status that is not an integer
    // becomes 200.
    if (step.contains("status")) {
      if (ex.headSent()) continue;  // a reply is already under way
      Response r;
      r.status = step["status"].is_number_integer() ? step["status"].get<unsigned>() : 200;
      std::string defaultType;
      if (step.contains("bodyBase64")) {
        r.body = base64Decode(step["bodyBase64"].get<std::string>()).value_or("");
        defaultType = "application/octet-stream";
      } else if (step.contains("body")) {
        const json& b = step["body"];
        if (b.is_string()) {
          r.body = b.get<std::string>();
          defaultType = "text/plain; charset=utf-8";
        } else {
          r.body = dumpJson(b);
          defaultType = "application/json; charset=utf-8";
        }
      }
      HeaderList defaults;
      // Without a body there is no default type; a Content-Type among the step's headers replaces
      // the default.
      if (!defaultType.empty()) defaults.emplace_back("Content-Type", defaultType);
      r.headers = headersOf(step, defaults);
      co_await ex.send(std::move(r));
      co_return true;
    }
    if (step.contains("head")) {
      const json& head = step["head"].is_object() ? step["head"] : json::object();
      unsigned status =
          head.contains("status") && head["status"].is_number_integer() ? head["status"].get<unsigned>() : 200;
      // A stream has one head, so a head step that comes after the first output does nothing.
      if (!ex.headSent()) {
        bool ok = co_await ex.beginStream(status, headersOf(head, sseHeaders()));
        if (!ok) co_return true;
      }
      continue;
    }
    if (auto bytes = eventBytes(step)) {
      // A script may start straight with an event; the usual SSE head with status 200 is then sent
      // first.
      if (!ex.headSent()) {
        bool ok = co_await ex.beginStream(200, sseHeaders());
        if (!ok) co_return true;
      }
      bool written = co_await ex.write(bytes->first, bytes->second);
      if (!written) co_return true;
      continue;
    }
    if (step.contains("end")) {
      if (!ex.headSent()) {
        bool ok = co_await ex.beginStream(200, sseHeaders());
        if (!ok) co_return true;
      }
      co_await ex.finish();
      co_return true;
    }
    if (step.contains("destroy")) {
      ex.destroy();
      co_return true;
    }
    if (step.contains("hold")) {
      // Until the control API lets this name go (a release that came first counts) or the
      // client leaves.
      const std::string name = step["hold"].get<std::string>();
      // store is the live store, not a snapshot: each sleep gives the thread back, so the control
      // request that releases the name can run in between.
      while (!store.releasedHolds.contains(name)) {
        if (!co_await ex.sleep(std::chrono::milliseconds(20))) co_return true;
      }
      continue;
    }
    if (step.contains("hang")) {
      std::optional<std::chrono::milliseconds> max;
      // Without a number no limit is passed to hang. When it returns true the script goes on with
      // the next step.
      if (step["hang"].is_number()) max = msOf(step["hang"]);
      bool alive = co_await ex.hang(max);
      if (!alive) co_return true;
      continue;
    }
  }
  // Steps that ran out after output began close the stream just as an end step would.
  if (ex.headSent()) {
    co_await ex.finish();
    co_return true;
  }
  co_return false;  // nothing was answered: the normal handler answers
}

}  // namespace kb
