/*
 * Translates the page's model requests into chat-completions and embeddings calls to a configured
 * service, and carries the answers back. For a chat, relayChat opens the transfer through
 * openChat, then sends the received bytes through SseDataReader (bytes to data payloads),
 * ChunkMapper (payloads to events) and a redactor holding the configured keys before anything is
 * written to the page. Embeddings and image questions use fetchWhole instead, which reads one
 * complete reply within size and time bounds. A failure found before the page's stream begins can
 * be thrown as an ApiError with a status; once it has begun, a failure has to travel as an `error`
 * event. Where tokens are booked, that happens before the page's answer is completed.
 */
#include "model/upstream.hpp"

// GCC 12 reports the coroutine frames' own operator delete as mismatched with their operator
// new (a false positive of its coroutine lowering); the pair is Asio's and matches. Scoped to
// this file: in a unity batch the files after it keep the warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "account/usage.hpp"
#include "control/script.hpp"
#include "http/curl_multi.hpp"
#include "http/json_input.hpp"
#include "model/embedding_reply.hpp"
#include "model/key_scrub.hpp"
#include "model/upstream_failure.hpp"
#include "util/util.hpp"

#include <iostream>

namespace kb {

namespace {

// Every configured key, for scrubbing texts that leave the process.
std::vector<std::string> knownKeys(const Store& store) {
  // `store.models` may be null and is tested; the entries of modelsByPhone are dereferenced
  // without a test, so that map must not hold null. Duplicate keys are kept.
  std::vector<std::string> keys;
  if (store.models) keys = store.models->keys();
  for (const auto& [phone, config] : store.modelsByPhone) {
    auto more = config->keys();
    keys.insert(keys.end(), more.begin(), more.end());
  }
  return keys;
}

// ---- the request ----------------------------------------------------------

std::string imageMarker(const json& block) {
  // The conditional yields a temporary json that the const reference keeps alive, so a missing or
  // malformed source reads as an empty object. The size reported below is that of the base64 text,
  // not of the image: 3000 image bytes show as 4000B.
  const json& source = block.contains("source") && block["source"].is_object() ? block["source"] : json::object();
  std::string data = stringOr(source, "data");
  return "[image: " + stringOr(source, "media_type") + ", " + std::to_string(data.size()) + "B base64]";
}

// `contentBlocks` wins over `content`. The pointer leads into `message` and is valid only as long
// as that lives; null means that neither key holds an array.
const json* blocksOf(const json& message) {
  for (const char* key : {"contentBlocks", "content"}) {
    if (message.contains(key) && message[key].is_array()) return &message[key];
  }
  return nullptr;
}

// The message's text; images become markers (for models, and roles, that take no images).
std::string plainText(const json& message) {
  // A string `content` wins here even when contentBlocks is present, and those blocks then leave
  // no marker. The vision branch of mapMessage looks at the blocks first, so the two paths can
  // send different content for the same message.
  if (message.contains("content") && message["content"].is_string()) return message["content"].get<std::string>();
  const json* blocks = blocksOf(message);
  if (!blocks) return {};
  std::string out;
  for (const auto& block : *blocks) {
    std::string type = stringOr(block, "type");
    // Blocks of other types give an empty part and are skipped without a newline: text "a", a
    // block of an unknown type and text "b" become "a\nb".
    std::string part = type == "text" ? stringOr(block, "text") : type == "image" ? imageMarker(block) : "";
    if (part.empty()) continue;
    if (!out.empty()) out += "\n";
    out += part;
  }
  return out;
}

// A user message for a model that takes images: text and image_url parts.
ordered_json visionParts(const json& blocks) {
  ordered_json parts = ordered_json::array();
  for (const auto& block : blocks) {
    std::string type = stringOr(block, "type");
    if (type == "text") {
      parts.push_back({{"type", "text"}, {"text", stringOr(block, "text")}});
    } else if (type == "image") {
      const json& source = block.contains("source") && block["source"].is_object() ? block["source"] : json::object();
      // The image travels inside the request as a data URL; a missing media type is declared as
      // PNG. Blocks that are neither text nor image are left out.
      std::string url = "data:" + stringOr(source, "media_type", "image/png") + ";base64," + stringOr(source, "data");
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    }
  }
  return parts;
}

// An empty array means no calls; mapMessage then leaves out `tool_calls` altogether.
ordered_json toolCallsOf(const json& message) {
  ordered_json calls = ordered_json::array();
  if (!message.contains("toolCalls") || !message["toolCalls"].is_array()) return calls;
  for (const auto& c : message["toolCalls"]) {
    if (!c.is_object()) continue;
    std::string args = stringOr(c, "argumentsJson");
    // The arguments are sent as JSON text, not as an object. A call without arguments sends "{}",
    // because an empty string would not parse as JSON.
    calls.push_back({{"id", stringOr(c, "id")},
                     {"type", "function"},
                     {"function", {{"name", stringOr(c, "name")}, {"arguments", args.empty() ? "{}" : args}}}});
  }
  return calls;
}

// The role decides the shape of the message, and a missing role counts as "user". Roles without a
// branch of their own go through the last one, as text with image markers.
ordered_json mapMessage(const ConfiguredModel& model, const json& m) {
  std::string role = stringOr(m, "role", "user");
  ordered_json out;
  out["role"] = role;
  if (role == "assistant") {
    ordered_json calls = toolCallsOf(m);
    std::string text = plainText(m);
    // An assistant turn that only calls tools gets null content; one with neither text nor calls
    // gets an empty string.
    out["content"] = text.empty() && !calls.empty() ? ordered_json(nullptr) : ordered_json(text);
    if (!calls.empty()) out["tool_calls"] = calls;
    std::string reasoning = stringOr(m, "reasoningContent");
    // Both flags are read at each call, so once openChat has set reasoningRefused, the next body
    // built for this model carries no reasoning.
    if (model.sendReasoning && !model.reasoningRefused && !reasoning.empty()) out["reasoning_content"] = reasoning;
  } else if (role == "tool") {
    // This id must equal the id of the call in the earlier assistant message, since it is what
    // ties the result to its call.
    out["tool_call_id"] = stringOr(m, "toolCallId");
    out["content"] = plainText(m);
  } else if (role == "user" && model.supportsVision && blocksOf(m)) {
    out["content"] = visionParts(*blocksOf(m));
  } else {
    out["content"] = plainText(m);
  }
  return out;
}

// The sections become one system message, separated by blank lines.
std::string systemPromptOf(const json& request) {
  // Blank sections are skipped, while kept ones stay untrimmed: "A", " ", "B" become "A\n\nB". The
  // single `systemPrompt` is a fallback for when no section gave any text.
  std::string out;
  if (request.contains("systemPromptSections") && request["systemPromptSections"].is_array()) {
    for (const auto& s : request["systemPromptSections"]) {
      if (!s.is_string() || trim(s.get<std::string>()).empty()) continue;
      if (!out.empty()) out += "\n\n";
      out += s.get<std::string>();
    }
  }
  if (out.empty()) out = stringOr(request, "systemPrompt");
  return out;
}

ordered_json toolsOf(const json& request) {
  ordered_json tools = ordered_json::array();
  if (!request.contains("tools") || !request["tools"].is_array()) return tools;
  for (const auto& t : request["tools"]) {
    if (!t.is_object()) continue;
    ordered_json schema = ordered_json::object();
    if (t.contains("parametersJsonSchema")) {
      const json& raw = t["parametersJsonSchema"];
      // The schema may arrive as JSON text or as a JSON value. Text that does not parse, or a
      // value that is not an object, leaves the schema empty and does not reject the tool.
      auto parsed = raw.is_string() ? parseJsonInput(raw.get<std::string>()) : std::optional<json>(raw);
      if (parsed && parsed->is_object()) schema = ordered_json::parse(parsed->dump());
    }
    // An absent, unusable or empty schema becomes an object without properties, so `parameters` is
    // a well-formed schema for each tool sent.
    if (schema.empty()) schema = {{"type", "object"}, {"properties", ordered_json::object()}};
    ordered_json fn;
    fn["name"] = stringOr(t, "name");
    fn["description"] = stringOr(t, "description");
    fn["parameters"] = schema;
    tools.push_back({{"type", "function"}, {"function", fn}});
  }
  return tools;
}

// ---- answers --------------------------------------------------------------

HeaderList requestHeaders(const Upstream& u, const char* accept) {
  // An empty key sends no Authorization header at all, rather than a bare "Bearer ". The
  // configured headers are appended last and replace nothing already in the list.
  HeaderList h = {{"Content-Type", "application/json"}, {"Accept", accept}};
  if (!u.apiKey.empty()) h.emplace_back("Authorization", "Bearer " + u.apiKey);
  for (const auto& header : u.headers) h.push_back(header);
  return h;
}

// What a failed request becomes for a JSON endpoint: 503 for what a retry may mend, 424 for
// what it cannot, with the sentence the user reads.
[[noreturn]] void failBeforeAnswer(const std::string& who, const Upstream& u, const UpstreamOutcome& outcome,
                                   const Store& store) {
  // This function does not return, so callers may go on as if the request had succeeded. The keys
  // go along because the resulting message is shown outside the process.
  UpstreamFailure f = classifyFailure(who, u, outcome, knownKeys(store));
  throw ApiError(f.retryable ? 503 : 424, f.message, f.code, f.retryAfterSeconds);
}

// For a reply that has already been read: only the status and the body are filled in, and the
// overload above decides and throws.
[[noreturn]] void failBeforeAnswer(const std::string& who, const Upstream& u, long status, const std::string& body,
                                   const Store& store) {
  UpstreamOutcome outcome;
  outcome.status = status;
  outcome.body = body;
  failBeforeAnswer(who, u, outcome, store);
}

// How a transfer that brought no reply (or a failure reply) ended.
UpstreamOutcome outcomeOf(Transfer& t) {
  // The head decides which fields mean anything. Once it has arrived there is an HTTP status and a
  // body to judge; before that only curl's result can tell what went wrong.
  UpstreamOutcome o;
  if (t.headDone()) {
    o.status = t.status();
    o.body = t.body();
    o.retryAfter = parseRetryAfter(t.retryAfter());
  } else {
    o.curlCode = t.result();
    o.curlText = t.errorText();
    o.connected = t.connected();
  }
  return o;
}

// A reply of any status: fetchWhole passes failure statuses on, and its callers must check
// `status` before using the body.
struct Whole {
  long status = 0;
  std::string body;
};

// Whole answers (embeddings, image questions) are read within these bounds.
constexpr long kWholeIdleSeconds = 60;
// Needed beside the idle bound: a service that sends one byte every 50 seconds would never be idle
// for 60, but is stopped here after 300.
constexpr long kWholeTotalSeconds = 300;
constexpr std::size_t kWholeMaxBytes = 64 << 20;

// A request to the service; the page leaving closes it at once.
std::shared_ptr<Transfer> startTransfer(Ctx& ctx, const Transfer::Options& options) {
  // The callback holds a weak pointer, so it neither keeps a finished transfer alive nor touches
  // one that is gone. Whoever starts a transfer must also see to it that the callback is cleared
  // afterwards.
  auto t = std::make_shared<Transfer>(*ctx.store.curl, options);
  std::weak_ptr<Transfer> weak = t;
  ctx.ex.onDisconnect([weak] {
    if (auto p = weak.lock()) p->cancel();
  });
  return t;
}

// One request whose whole answer is read, at most `maxBytes`; the page leaving closes it.
awaitable<std::optional<Whole>> fetchWhole(Ctx& ctx, const std::string& who, const Upstream& u, const std::string& path,
                                           const std::string& body, std::size_t maxBytes = kWholeMaxBytes) {
  // An empty result means that the page left, and the caller just returns. Having no head throws
  // here, but a failure status is returned, since upstreamEmbeddings reacts to some of them with a
  // smaller batch.
  Transfer::Options options{"POST", u.baseUrl + path, body, requestHeaders(u, "application/json")};
  options.maxBody = maxBytes;
  options.idleSeconds = kWholeIdleSeconds;
  options.totalSeconds = kWholeTotalSeconds;
  auto t = startTransfer(ctx, options);
  while (!t->done()) co_await t->next();
  ctx.ex.onDisconnect(nullptr);
  // Tested before the failure checks, because a transfer cancelled by the page leaving must not be
  // reported as a failure of the service.
  if (t->cancelled()) co_return std::nullopt;
  if (!t->headDone()) failBeforeAnswer(who, u, outcomeOf(*t), ctx.store);
  const bool answer = t->status() >= 200 && t->status() <= 299;
  // The limit matters only for a successful reply, where a cut body is useless. The shift turns
  // bytes into MiB: 4 << 20 is shown as 4, and a limit below 1 MiB would be shown as 0.
  if (answer && t->tooLarge())
    throw ApiError(424, who + "的回答超过了 " + std::to_string(maxBytes >> 20) + " MiB 的上限，已停止读取",
                   "UpstreamTooLarge");
  // The head said success but the body broke off. This is a 503, as asking again may bring the
  // whole answer.
  if (answer && t->failed())
    throw ApiError(503, who + "的回答没有读完，请稍后再试：" + relayableText(t->errorText(), knownKeys(ctx.store)),
                   "UpstreamUnavailable");
  // A failure reply is judged by what of it arrived (at most its first 64 KiB).
  co_return Whole{t->status(), std::move(t->body())};
}

// Drops the disconnect callback when the request it would close is gone.
class ForgetDisconnect {
 public:
  // relayChat leaves by several returns and by exceptions, so the clearing sits in a destructor.
  // The exchange must outlive this object.
  explicit ForgetDisconnect(Exchange& ex) : ex_(ex) {}
  ~ForgetDisconnect() { ex_.onDisconnect(nullptr); }
  // A copy would clear the callback a second time, possibly after a new one had been set.
  ForgetDisconnect(const ForgetDisconnect&) = delete;
  ForgetDisconnect& operator=(const ForgetDisconnect&) = delete;

 private:
  Exchange& ex_;
};

// The flag belongs to the caller, which shares it between unparsable payloads and stray lines, so
// one request logs one line at most. The keys are looked for in the full line before it is
// shortened; cutting first could leave part of a key that no longer matches.
void logOnce(bool& logged, const std::string& model, const std::string& line, const Store& store) {
  if (logged) return;
  logged = true;
  std::cerr << "[backend] 模型 " << model << " 的服务发来一行无法解析的数据，已跳过（同一请求只记一次）: "
            << utf8Prefix(relayableText(line, knownKeys(store)), 200) << "\n";
}

// Takes an id rather than a User because the callers wait on the network in between, and the
// account may be gone by then. An unknown id records nothing.
void book(Store& store, const std::string& userId, const std::string& model, const TokenUsage& u,
          const std::string& source = "llm") {
  if (User* user = store.userById(userId)) recordUsage(store, *user, source, model, u.input, u.output, u.cacheRead);
}

}  // namespace

// Builds a new body on each call and changes neither argument, which lets openChat build it again
// after the model's reasoningRefused has changed.
ordered_json chatCompletionsBody(const ConfiguredModel& model, const json& request) {
  ordered_json out;
  out["model"] = model.upstream.model;
  ordered_json messages = ordered_json::array();
  std::string system = systemPromptOf(request);
  if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
  if (request.contains("messages") && request["messages"].is_array()) {
    for (const auto& m : request["messages"])
      if (m.is_object()) messages.push_back(mapMessage(model, m));
  }
  out["messages"] = messages;
  ordered_json tools = toolsOf(request);
  if (!tools.empty()) out["tools"] = tools;
  // Optional settings are forwarded only when they have the right type; otherwise the field is
  // left out and the service uses its own default. For maxOutputTokens that includes whole numbers
  // written as 4096.0, which are not integers in JSON terms here.
  if (request.contains("temperature") && request["temperature"].is_number())
    out["temperature"] = request["temperature"];
  if (request.contains("maxOutputTokens") && request["maxOutputTokens"].is_number_integer())
    out["max_tokens"] = request["maxOutputTokens"];
  if (request.contains("reasoning") && request["reasoning"].is_object()) {
    const json& r = request["reasoning"];
    bool enabled = r.contains("enabled") && r["enabled"] == true;
    auto it = model.reasoningEffort.find(stringOr(r, "effort"));
    // The page's effort is a key into the model's own table, whose value is what the service
    // receives. An effort the table lacks sends no field, even with reasoning enabled.
    if (enabled && it != model.reasoningEffort.end()) out["reasoning_effort"] = it->second;
  }
  out["stream"] = true;
  // Asks the service to report its token counts within the stream. Without them relayChat has to
  // estimate the charge from byte counts.
  out["stream_options"] = {{"include_usage", true}};
  return out;
}

// ---- reading the service's stream -------------------------------------------

void SseDataReader::push(std::string_view bytes, std::vector<std::string>& out) {
  // Bytes may be cut anywhere, so an unfinished line waits in partial_. "data: a\r" followed by
  // "\n\n" first emits nothing, then completes the line "data: a", and the blank line after it
  // emits "a".
  if (tooLong_) return;
  partial_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    // The first scanned_ bytes are known to hold no newline. Resuming after them keeps a long line
    // that arrives in small pieces from being searched from its start each time.
    auto nl = partial_.find('\n', std::max(start, scanned_));
    if (nl == std::string::npos) break;
    std::string_view text(partial_.data() + start, nl - start);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    line(text, out);
    if (tooLong_) return;
    start = nl + 1;
  }
  // Erased once after the loop, because the views handed to line() point into this buffer and the
  // offsets count from its start.
  partial_.erase(0, start);
  scanned_ = partial_.size();
  // Bounds a line whose end has not come yet; line() bounds the payload joined from several lines.
  // Once tooLong_ is set, push and end ignore all further input.
  if (partial_.size() > maxLine_) {
    tooLong_ = true;
    partial_.clear();
    data_.clear();
  }
}

// Closes the stream: a last line without a newline still counts, and the blank line then emits
// what is pending. The event stream format would drop such an unclosed event; here a final
// "[DONE]" without its blank line is still delivered.
void SseDataReader::end(std::vector<std::string>& out) {
  if (tooLong_) return;
  if (!partial_.empty()) {
    std::string rest = std::move(partial_);
    partial_.clear();
    if (!rest.empty() && rest.back() == '\r') rest.pop_back();
    line(rest, out);
  }
  line("", out);
}

void SseDataReader::line(std::string_view text, std::vector<std::string>& out) {
  if (text.empty()) {
    // hasData_ is kept apart from the text because a lone "data:" is an event with an empty
    // payload, while a blank line with no data before it emits nothing.
    if (hasData_) out.push_back(std::move(data_));
    data_.clear();
    hasData_ = false;
    return;
  }
  // A leading colon marks a comment, which services often send to keep the connection open.
  if (text.front() == ':') return;
  auto colon = text.find(':');
  // Without a colon the count is npos, so the whole line becomes the field name and the value is
  // empty.
  std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  // Only one space belongs to the syntax: "data:  x" carries " x".
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // Several data lines of one event are joined by newlines: "data: a" and "data: b" give "a\nb".
    if (hasData_) data_ += "\n";
    data_.append(value);
    hasData_ = sawData_ = true;
    if (data_.size() > maxLine_) {
      tooLong_ = true;
      data_.clear();
    }
  } else if (field != "event" && field != "id" && field != "retry" && !stray_) {
    // Only the first line with an unknown field is kept, cut to 512 bytes. A bare JSON line such
    // as {"error":"x"} ends up here, since the text before its first colon is no known field.
    stray_ = std::string(text.substr(0, 512));
  }
}

// Anything but an object gives no result, so a chunk with "usage": null leaves earlier counts
// alone. An object without known fields gives zeros.
std::optional<TokenUsage> readUsage(const json& usage) {
  if (!usage.is_object()) return std::nullopt;
  // A count as the service claims it, held to 0..kMaxCallTokens (NaN and 1e300 included).
  auto count = [](const json& obj, const char* key) -> std::int64_t {
    if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number()) return 0;
    double v = obj[key].get<double>();
    // Written as a negation so that NaN, for which every comparison is false, also becomes 0 along
    // with negative counts. The cap below comes before the cast, because converting a double
    // outside the integer's range is undefined.
    if (!(v > 0)) return 0;
    return static_cast<std::int64_t>(std::min(v, static_cast<double>(kMaxCallTokens)));
  };
  TokenUsage u;
  u.input = count(usage, "prompt_tokens");
  u.output = count(usage, "completion_tokens");
  if (usage.contains("prompt_tokens_details")) u.cacheRead = count(usage["prompt_tokens_details"], "cached_tokens");
  // Services report cached tokens under two names; the second is read only when the first gave
  // nothing. As they are part of the input they are capped by it: 120 cached of 100 input tokens
  // count as 100.
  if (u.cacheRead == 0) u.cacheRead = count(usage, "prompt_cache_hit_tokens");
  u.cacheRead = std::min(u.cacheRead, u.input);
  return u;
}

// The call a fragment belongs to. With an index: the call of that index, unless the fragment
// brings another id. Without one (services that send each call whole): a new id, or a name
// when the current call already has one, starts a new call; anything else continues it.
ChunkMapper::Call& ChunkMapper::callFor(const json& fragment, const std::string& name) {
  std::optional<long long> index;
  if (fragment.contains("index") && fragment["index"].is_number_integer()) index = fragment["index"].get<long long>();
  std::string serviceId = stringOr(fragment, "id");
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    const Call& c = calls_[i];
    // The loop does not stop at a match, so the latest matching call wins. With an index, the id
    // plays no part in this search and is checked separately below.
    bool same = index ? c.index == index : !serviceId.empty() && c.serviceId == serviceId;
    if (same) found = i;
  }
  // For a fragment with neither index nor id. After a call named "a", a fragment with arguments
  // only continues it, while one that brings the name "b" opens a second call.
  if (!index && !found && serviceId.empty() && current_ && !(calls_[*current_].named && !name.empty()))
    found = current_;
  if (found && !serviceId.empty() && !calls_[*found].serviceId.empty() && calls_[*found].serviceId != serviceId)
    found.reset();
  if (!found) {
    Call c;
    c.index = index;
    c.serviceId = serviceId;
    // The page needs distinct ids, so the service's id is used only if it is present and not
    // taken. If indexes 0 and 1 both bring the id "x", the second call gets "call_1_" and random
    // hex digits.
    bool taken = serviceId.empty();
    for (const auto& other : calls_) taken = taken || other.id == serviceId;
    c.id = taken ? "call_" + std::to_string(calls_.size()) + "_" + randomHex(4) : serviceId;
    // A later fragment with this index belongs to the new call.
    if (index)
      for (auto& other : calls_)
        if (other.index == index) other.index.reset();
    calls_.push_back(std::move(c));
    found = calls_.size() - 1;
  }
  current_ = found;
  // The reference points into the vector, so it holds only until a later fragment adds another
  // call.
  return calls_[*found];
}

void ChunkMapper::toolCall(const json& fragment, std::vector<StreamEvent>& out) {
  if (!fragment.is_object()) return;
  const json& fn =
      fragment.contains("function") && fragment["function"].is_object() ? fragment["function"] : json::object();
  std::string name = stringOr(fn, "name");
  // Some services send the arguments as the JSON object itself rather than its text.
  std::string args;
  if (fn.contains("arguments")) {
    const json& a = fn["arguments"];
    args = a.is_string() ? a.get<std::string>() : a.is_object() || a.is_array() ? a.dump() : std::string();
  }
  // Taken before callFor, which may append; the comparison below is how a new call is recognised.
  std::size_t before = calls_.size();
  // Must see the name before it is cleared below, because a name can be what separates a new call
  // from a continued one.
  Call& call = callFor(fragment, name);
  bool first = calls_.size() > before;
  if (call.named) name.clear();  // the page takes a call's first name only
  // A new call is announced even while it has neither name nor arguments; a later fragment that
  // adds nothing is dropped.
  if (!first && name.empty() && args.empty()) return;
  json data = {{"id", call.id}};
  if (!name.empty()) {
    data["name"] = name;
    call.named = true;
  }
  if (!args.empty()) data["argumentsPartial"] = args;
  answerBytes_ += name.size() + args.size();
  out.push_back({"tool_call", data, false});
}

void ChunkMapper::feed(const json& chunk, std::vector<StreamEvent>& out) {
  if (chunk.contains("usage")) {
    // A later report replaces the earlier one and is not added to it. Usage is read before the
    // choices, because the chunk that carries it may have none.
    if (auto u = readUsage(chunk["usage"])) usage_ = u;
  }
  if (!chunk.contains("choices") || !chunk["choices"].is_array()) return;
  for (const auto& choice : chunk["choices"]) {
    if (!choice.is_object()) continue;
    if (choice.contains("index") && choice["index"].is_number_integer() && choice["index"].get<long long>() != 0)
      continue;  // one answer only
    if (choice.contains("usage")) {
      if (auto u = readUsage(choice["usage"])) usage_ = u;
    }
    // A streamed chunk has `delta`, a whole answer has `message`. Accepting both lets relayChat
    // pass a reply that was not streamed through the same code.
    const char* deltaKey = choice.contains("delta") ? "delta" : "message";
    const json& delta = choice.contains(deltaKey) && choice[deltaKey].is_object() ? choice[deltaKey] : json::object();
    for (const char* key : {"reasoning_content", "reasoning"}) {
      std::string r = stringOr(delta, key);
      if (r.empty()) continue;
      answerBytes_ += r.size();
      out.push_back({"reasoning", {{"text", r}}, false});
      // A service may send the same reasoning under both names; stopping at the first non-empty
      // one keeps it from appearing twice.
      break;
    }
    std::string text = stringOr(delta, "content");
    if (!text.empty()) {
      answerBytes_ += text.size();
      out.push_back({"text", {{"text", text}}, false});
    }
    if (delta.contains("tool_calls") && delta["tool_calls"].is_array()) {
      for (const auto& fragment : delta["tool_calls"]) toolCall(fragment, out);
    }
    std::string reason = stringOr(choice, "finish_reason");
    // Chunks without a reason leave an earlier one in place. The older name for a tool stop is
    // turned into the current one, so the page has one to handle.
    if (!reason.empty()) finishReason_ = reason == "function_call" ? "tool_calls" : reason;
  }
}

// Usage is sent only if the service counted it; relayChat's own estimate is not shown to the page.
// The stop event comes last and says "stop" if no reason was given.
void ChunkMapper::finish(std::vector<StreamEvent>& out) const {
  if (usage_) {
    out.push_back(
        {"usage",
         {{"inputTokens", usage_->input}, {"outputTokens", usage_->output}, {"cacheReadTokens", usage_->cacheRead}},
         false});
  }
  out.push_back({"stop", {{"reason", finishReason_.value_or("stop")}}, false});
}

// ---- the routes' upstream halves ----------------------------------------------

namespace {

// A streamed answer ends after this long without a byte (the page gives up then too), or
// after an hour in all; the page's slower reading may leave at most 8 MiB waiting here.
constexpr long kStreamIdleSeconds = 120;
constexpr long kStreamTotalSeconds = 3600;
// relayChat empties the body on each pass, so this bounds what is waiting to be read, not the
// length of the answer.
constexpr std::size_t kStreamMaxBuffered = 8 << 20;

// The request must hold `messages`, since indexing a const json with a missing key is undefined;
// chatCompletionsBody sets it in each body it builds.
bool sendsReasoning(const ordered_json& request) {
  for (const auto& m : request["messages"])
    if (m.contains("reasoning_content")) return true;
  return false;
}

struct ChatOpened {
  std::shared_ptr<Transfer> transfer;  // null: the page left
  // Kept because its length is the basis for estimating the input tokens when the service reports
  // none.
  std::string requestText;
};

// Sends the chat request and waits for the head (and a failure reply's body). A service that
// refuses the reasoning sent back gets the request once more without it, and none from then on.
awaitable<ChatOpened> openChat(Ctx& ctx, const ConfiguredModel& model, const json& body) {
  // Runs at most twice: the second body is built with reasoningRefused set, so sendsReasoning is
  // false and the repeat condition cannot hold again.
  for (;;) {
    ordered_json request = chatCompletionsBody(model, body);
    ChatOpened opened{nullptr, dumpJson(request)};
    Transfer::Options options{"POST", model.upstream.baseUrl + "/chat/completions", opened.requestText,
                              requestHeaders(model.upstream, "text/event-stream")};
    options.maxBody = kStreamMaxBuffered;
    options.idleSeconds = kStreamIdleSeconds;
    options.totalSeconds = kStreamTotalSeconds;
    auto t = startTransfer(ctx, options);
    while (!t->headDone() && !t->done()) co_await t->next();
    // A failure has to be read to its end because its text is searched and classified. A success
    // is handed over right after its head, so that it can be streamed.
    if (t->headDone() && (t->status() < 200 || t->status() > 299))
      while (!t->done()) co_await t->next();
    if (t->cancelled()) co_return ChatOpened{};
    // All conditions are needed: a 400 can have many causes, and only one that names the field, in
    // answer to a request that sent it, calls for a repeat.
    if (t->headDone() && t->status() == 400 && sendsReasoning(request) && contains(t->body(), "reasoning_content")) {
      model.reasoningRefused = true;
      std::cerr << "[backend] 模型 " << model.id << " 的服务不接受发回的 reasoning_content，本次运行不再发送\n";
      continue;
    }
    opened.transfer = std::move(t);
    co_return opened;
  }
}

// One `error` event as the whole answer (a failure the page shows rather than retries).
awaitable<void> answerWithError(Ctx& ctx, const std::string& code, const std::string& message) {
  // A false result means that the page is gone and there is no one to tell. The status is 200
  // because the failure is carried by the event.
  if (!co_await ctx.ex.beginStream(200, sseHeaders())) co_return;
  json error = json::object();
  error["code"] = code;
  error["message"] = message;
  const std::string event = sseEvent("error", error);
  co_await ctx.ex.write(event, 1);
  co_await ctx.ex.finish();
}

// The start of a reply that may be no event stream at all (a JSON error with status 200).
constexpr std::size_t kMaxPlainReply = 64 << 10;

}  // namespace

awaitable<void> relayChat(Ctx& ctx, const ConfiguredModel& model, const json& body) {
  Store& store = ctx.store;
  const std::string userId = ctx.user().id;
  const std::string who = modelWho(model.displayName);
  const std::vector<std::string> keys = knownKeys(store);
  // Declared before `opened`, so it is destroyed after it and clears the callback on each way out,
  // exceptions included.
  ForgetDisconnect forget(ctx.ex);
  ChatOpened opened = co_await openChat(ctx, model, body);
  if (!opened.transfer) co_return;
  Transfer& t = *opened.transfer;
  // Decided before beginStream, while a status can still be chosen: a failure worth repeating is
  // thrown as 503, any other becomes an error event.
  if (!t.headDone() || t.status() < 200 || t.status() > 299) {
    UpstreamFailure f = classifyFailure(who, model.upstream, outcomeOf(t), keys);
    if (f.retryable) throw ApiError(503, f.message, f.code, f.retryAfterSeconds);
    co_await answerWithError(ctx, f.code, f.message);
    co_return;
  }

  if (!co_await ctx.ex.beginStream(200, sseHeaders())) co_return;
  SseDataReader reader;
  ChunkMapper mapper;
  EventRedactor redactor(keys);
  std::string plain;  // the reply's start while it holds no data line
  bool sawDone = false, errorSent = false, logged = false, pageGone = false;
  auto failWith = [&](std::vector<StreamEvent>& events, const std::string& code, const std::string& message) {
    // Whatever text the redactor still holds belongs before the error, so it is released first.
    redactor.flush(events);
    events.push_back({"error", {{"code", code}, {"message", message}}, false});
    errorSent = true;
  };
  for (;;) {
    // Read once and used for the whole pass. If the transfer ends during the write below, this is
    // still false, so another pass picks up the last bytes and closes the reader.
    const bool ended = t.done();
    std::vector<std::string> datas;
    if (!t.body().empty()) {
      // Comes before reader.push, so the bytes that bring the first data line are still copied.
      // Once data has been seen the copy stops growing; before that it is cut at 64 KiB.
      if (!reader.sawData() && plain.size() < kMaxPlainReply)
        plain.append(t.body(), 0, std::min(t.body().size(), kMaxPlainReply - plain.size()));
      reader.push(t.body(), datas);
      // Makes room again under the transfer's limit, which counts the bytes left here.
      t.body().clear();
    }
    if (ended) reader.end(datas);
    std::vector<StreamEvent> events;
    for (const auto& d : datas) {
      // Payloads after the end mark are ignored, even if they came in the same batch of bytes.
      if (trim(d) == "[DONE]") {
        sawDone = true;
        break;
      }
      auto chunk = parseJsonInput(d);
      if (!chunk || !chunk->is_object()) {
        logOnce(logged, model.id, d, store);
        continue;
      }
      // Some services put "error": null into ordinary chunks, so the key alone does not make a
      // failure.
      if (chunk->contains("error") && !(*chunk)["error"].is_null()) {
        UpstreamOutcome o;
        o.status = 200;
        o.body = d;
        UpstreamFailure f = classifyFailure(who, model.upstream, o, keys);
        failWith(events, f.code, f.message);
        continue;
      }
      std::vector<StreamEvent> mapped;
      mapper.feed(*chunk, mapped);
      for (auto& ev : mapped) redactor.push(std::move(ev), events);
    }
    if (reader.strayLine()) logOnce(logged, model.id, *reader.strayLine(), store);
    const bool stopped = reader.tooLong() || t.tooLarge();
    if (ended && !reader.sawData() && !errorSent && !stopped) {
      // No event stream: a JSON error (or a whole answer) with status 200.
      auto whole = parseJsonInput(trim(plain));
      if (whole && whole->is_object() && whole->contains("error")) {
        UpstreamOutcome o;
        o.status = 200;
        o.body = plain;
        UpstreamFailure f = classifyFailure(who, model.upstream, o, keys);
        failWith(events, f.code, f.message);
      } else if (whole && whole->is_object() && whole->contains("choices")) {
        std::vector<StreamEvent> mapped;
        mapper.feed(*whole, mapped);
        for (auto& ev : mapped) redactor.push(std::move(ev), events);
        // A whole answer brings no "[DONE]"; setting the flag sends it through the normal ending
        // below.
        sawDone = true;
      }
    }
    // The order of these branches matters: a reply stopped by a limit must not pass as complete,
    // and a missing end mark is accepted only if the connection closed cleanly after a finish
    // reason.
    if (stopped && !errorSent) {
      failWith(events, "upstream_too_long",
               who + "的服务发来的数据" +
                   (reader.tooLong() ? "一行超过了 " + std::to_string(SseDataReader::kMaxLine >> 20) + " MiB"
                                     : "积压超过了 " + std::to_string(kStreamMaxBuffered >> 20) + " MiB") +
                   "，已停止读取，请重试：这不是正常的回答流");
    } else if (sawDone || (ended && !t.failed() && mapper.finishReasonSeen())) {
      // The held text must reach the page before the usage and stop events that finish adds.
      redactor.flush(events);
      mapper.finish(events);
    } else if (ended && !errorSent) {
      std::string why = t.failed() ? relayableText(t.errorText(), keys) : "连接在回答结束前关闭";
      failWith(events, "upstream_interrupted", who + "的回答中途断开了，请重试：" + why);
    }
    if (!events.empty()) {
      std::string out;
      for (const auto& ev : events) out += sseEvent(ev.name, ev.data);
      // All events of a pass go out in one write, together with their count.
      if (!co_await ctx.ex.write(out, static_cast<unsigned>(events.size()))) {
        pageGone = true;
        break;
      }
    }
    if (sawDone || ended || stopped || ctx.ex.disconnected()) break;
    // Waits only if nothing arrived during the write above; otherwise the bytes already here would
    // sit until the next sign from the transfer.
    if (t.body().empty() && !t.done()) co_await t.next();
  }
  // After "[DONE]", a limit or the page leaving, the service may still be sending, so the
  // connection is closed here.
  t.cancel();
  // The account is charged what the service counted (else an estimate from the bytes), before
  // the page learns that the answer is over.
  TokenUsage used = mapper.usage().value_or(TokenUsage{static_cast<std::int64_t>((opened.requestText.size() + 3) / 4),
                                                       static_cast<std::int64_t>((mapper.answerBytes() + 3) / 4), 0});
  // Also reached when the page left midway, so the part already produced is charged. An estimate
  // takes four bytes for a token, rounded up: 1001 bytes count as 251.
  book(store, userId, model.id, used);
  if (!pageGone && !ctx.ex.disconnected()) co_await ctx.ex.finish();
}

awaitable<void> upstreamEmbeddings(Ctx& ctx, const EmbeddingModel& model, const std::vector<std::string>& texts) {
  const std::string userId = ctx.user().id;
  const std::string who = "embedding 模型 " + model.upstream.model;
  // The texts go in batches of at most `batchSize`; a batch the service refuses as too large
  // (400, 413) is tried again in halves, and the smaller size holds for the rest.
  std::vector<ordered_json> vectors;
  TokenUsage used;
  std::size_t size = model.batchSize;
  // `at` moves only after a batch succeeds, so the vectors keep the order of the texts and a
  // refused batch starts again at the same place. The batch size must be at least 1, or `at` would
  // never move. No texts means no request and an empty list.
  for (std::size_t at = 0; at < texts.size();) {
    const std::size_t n = std::min(size, texts.size() - at);
    const std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(at),
                                         texts.begin() + static_cast<std::ptrdiff_t>(at + n));
    ordered_json request;
    request["model"] = model.upstream.model;
    request["input"] = batch;
    request["encoding_format"] = "float";
    auto reply = co_await fetchWhole(ctx, who, model.upstream, "/embeddings", dumpJson(request));
    if (!reply) co_return;
    if ((reply->status == 400 || reply->status == 413) && n > 1) {
      // Halves what was sent, not the limit: with 3 texts left and a limit of 64, half the limit
      // would send the same 3 again. Ten texts with a limit of 8 that is refused go as 4, 4 and 2.
      // A single refused text falls through to the failure below.
      size = n / 2;
      continue;
    }
    if (reply->status < 200 || reply->status > 299)
      failBeforeAnswer(who, model.upstream, reply->status, reply->body, ctx.store);
    const json parsed = parseJsonInput(reply->body).value_or(json());
    for (auto& v : embeddingVectors(parsed, n, model.dimension, who)) vectors.push_back(std::move(v));
    std::size_t bytes = 0;
    for (const auto& t : batch) bytes += t.size();
    // The type is tested first because value() throws on anything but an object. Without a usable
    // count the batch is charged by its bytes: 10 bytes count as 3 tokens.
    TokenUsage part = readUsage(parsed.is_object() ? parsed.value("usage", json()) : json())
                          .value_or(TokenUsage{static_cast<std::int64_t>((bytes + 3) / 4), 0, 0});
    used.input += part.input;
    used.output += part.output;
    used.cacheRead += part.cacheRead;
    at += n;
  }
  // One entry covers all batches, under the service's model name and the source "embedding".
  book(ctx.store, userId, model.upstream.model, used, "embedding");
  ordered_json out;
  out["vectors"] = vectors;
  out["dimension"] = model.dimension;
  out["model"] = model.upstream.model;
  co_await ctx.ex.send(envelope(out));
}

awaitable<void> upstreamVision(Ctx& ctx, const ConfiguredModel& model, const std::string& mediaType,
                               const std::string& base64, const std::string& question) {
  const std::string userId = ctx.user().id;
  ordered_json request;
  request["model"] = model.upstream.model;
  // An empty question is replaced by a request, in Chinese, to describe the image in detail.
  std::string ask = question.empty() ? std::string("请用中文详细描述这张图片的内容。") : question;
  request["messages"] = ordered_json::array(
      {{{"role", "user"},
        {"content", ordered_json::array({{{"type", "text"}, {"text", ask}},
                                         {{"type", "image_url"},
                                          {"image_url", {{"url", "data:" + mediaType + ";base64," + base64}}}}})}}});
  request["stream"] = false;
  const std::string who = modelWho(model.displayName);
  // A description, not a document: 4 MiB is far more than any.
  auto reply = co_await fetchWhole(ctx, who, model.upstream, "/chat/completions", dumpJson(request), 4 << 20);
  if (!reply) co_return;
  if (reply->status < 200 || reply->status > 299)
    failBeforeAnswer(who, model.upstream, reply->status, reply->body, ctx.store);
  auto parsed = parseJsonInput(reply->body);
  std::string description;
  if (parsed && parsed->is_object() && (*parsed).contains("choices") && (*parsed)["choices"].is_array() &&
      !(*parsed)["choices"].empty()) {
    const json& choice = (*parsed)["choices"][0];
    // plainText accepts both a string and a list of blocks as content. A choice without a message
    // leaves the description empty and is not an error.
    if (choice.contains("message") && choice["message"].is_object()) description = plainText(choice["message"]);
  } else {
    throw ApiError(424, who + "的回答不是 chat completions 格式", "UpstreamBadReply");
  }
  // `parsed` holds an object here, since the branch above throws otherwise. Unlike the chat and
  // embedding paths, a reply without usage books nothing.
  if (parsed->contains("usage")) {
    if (auto used = readUsage((*parsed)["usage"])) book(ctx.store, userId, model.id, *used);
  }
  ordered_json out;
  out["description"] = description;
  co_await ctx.ex.send(envelope(out));
}

}  // namespace kb

#pragma GCC diagnostic pop
