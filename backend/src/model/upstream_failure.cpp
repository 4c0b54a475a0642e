/*
 * Turns a failed request to a model service into an UpstreamFailure: whether trying again can
 * help, a code, a message for the user and sometimes a wait in seconds. classifyFailure is the
 * entry point; without a status it goes by curl's result, otherwise by status and reply body.
 * serviceSaid digs the readable reason out of that body, be it JSON, an HTML page or plain text.
 * Service text passes through relayableText, which removes the keys, before it is shortened and
 * put into a message.
 */
#include "model/upstream_failure.hpp"

#include "http/json_input.hpp"
#include "util/util.hpp"

#include <cctype>
#include <cmath>
#include <ctime>
#include <regex>

namespace kb {

namespace {

using json = nlohmann::json;

// The limit for quoted service text, handed to utf8Prefix so that a cut does not split a
// character; the "…" comes on top of it.
constexpr std::size_t kSaidCodePoints = 200;

// Gives an empty text for a missing or non-string field. The contains test must come first:
// operator[] on a const json with an absent key is undefined behaviour.
std::string textField(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return {};
  return obj[key].get<std::string>();
}

// `detail` of a validation failure: a text, or a list of {msg, loc}.
std::string detailText(const json& detail) {
  if (detail.is_string()) return detail.get<std::string>();
  if (!detail.is_array()) return {};
  std::string out;
  // For example {"loc": ["body", 0, "model"], "msg": "required"} becomes "body.0.model: required",
  // the number being written out by dump(). Entries without a msg are skipped, including those
  // that are no objects, and the rest are joined with "; ".
  for (const auto& d : detail) {
    std::string msg = textField(d, "msg");
    if (msg.empty()) continue;
    if (d.contains("loc") && d["loc"].is_array()) {
      std::string loc;
      for (const auto& part : d["loc"])
        loc += (loc.empty() ? "" : ".") + (part.is_string() ? part.get<std::string>() : part.dump());
      if (!loc.empty()) msg = loc + ": " + msg;
    }
    out += (out.empty() ? "" : "; ") + msg;
  }
  return out;
}

// The message of a JSON error body, empty when it has none.
std::string jsonMessage(const json& j) {
  // Looks from the most specific place outwards: error as text, error.message, error.detail, then
  // message and detail at the top level. An error object that has a detail ends the search, even
  // when that detail yields no text.
  if (!j.is_object()) return {};
  if (j.contains("error")) {
    const json& e = j["error"];
    if (e.is_string()) return e.get<std::string>();
    std::string m = textField(e, "message");
    if (!m.empty()) return m;
    if (e.is_object() && e.contains("detail")) return detailText(e["detail"]);
  }
  std::string m = textField(j, "message");
  if (!m.empty()) return m;
  if (j.contains("detail")) return detailText(j["detail"]);
  return {};
}

// The service's error code (or type), empty when it has none.
std::string jsonCode(const json& j) {
  // Reads inside the error object when there is one, else at the top level. An empty code falls
  // through to type, and a numeric code becomes text, 400 giving "400".
  const json& e = j.is_object() && j.contains("error") && j["error"].is_object() ? j["error"] : j;
  for (const char* key : {"code", "type"}) {
    if (!e.is_object() || !e.contains(key)) continue;
    if (e[key].is_string() && !e[key].get<std::string>().empty()) return e[key].get<std::string>();
    if (e[key].is_number_integer()) return std::to_string(e[key].get<long long>());
  }
  return {};
}

std::string decodeEntities(std::string text) {
  static const std::pair<const char*, const char*> kEntities[] = {{"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},
                                                                  {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
  for (const auto& [from, to] : kEntities) {
    std::string f = from;
    // The search resumes behind the start of the replacement, so a decoded "&" is not taken for
    // the beginning of the same entity again: "&amp;amp;" becomes "&amp;" in this pass.
    for (auto at = text.find(f); at != std::string::npos; at = text.find(f, at + 1)) text.replace(at, f.size(), to);
  }
  return text;
}

// Looks at the first 512 bytes and wants a leading "<" as well as a typical HTML tag, so an XML
// reply like "<error>…" is not treated as a web page.
bool looksLikeHtml(std::string_view text) {
  std::string head = toLowerAscii(text.substr(0, 512));
  return startsWith(head, "<") && (contains(head, "<html") || contains(head, "<!doctype") || contains(head, "<head") ||
                                   contains(head, "<body") || contains(head, "<title"));
}

// An HTML page's title (its first heading when it has none).
std::string htmlTitle(std::string_view page) {
  // The lowered copy serves only for searching; it has the same length, so its offsets also fit
  // the page, from which the title is taken in its original case.
  std::string lower = toLowerAscii(page);
  for (const char* tag : {"title", "h1"}) {
    std::string open = std::string("<") + tag;
    auto at = lower.find(open);
    if (at == std::string::npos) continue;
    // Searching for ">" skips attributes in the opening tag. If it is not found, the next find
    // starts at npos and fails as well, so one check covers both. "<title>502 Bad Gateway</title>"
    // yields "502 Bad Gateway"; a blank title moves on to h1.
    auto start = lower.find('>', at);
    auto end = lower.find(std::string("</") + tag, start);
    if (start == std::string::npos || end == std::string::npos) continue;
    std::string t = trim(decodeEntities(std::string(page.substr(start + 1, end - start - 1))));
    if (!t.empty()) return t;
  }
  return "（一个没有标题的网页）";
}

std::string cutSaid(const std::string& text) {
  std::string cut = utf8Prefix(text, kSaidCodePoints);
  return cut.size() < text.size() ? cut + "…" : cut;
}

// The code and the message are both searched, since a service may name the context limit in just
// one of them. The Chinese word needs no lowering.
bool isContextFailure(const std::string& code, const std::string& said) {
  std::string c = toLowerAscii(code), s = toLowerAscii(said);
  return contains(c, "context") || contains(s, "context") || contains(said, "上下文");
}

bool isTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

// A failure where no reply came: the address does not answer (the page tries again), the
// secure connection cannot be made (it cannot mend by itself), or the reply stopped coming.
UpstreamFailure transportFailure(const std::string& who, const UpstreamOutcome& o,
                                 const std::vector<std::string>& keys) {
  std::string said = cutSaid(relayableText(o.curlText, keys));
  // Tested before `connected`, so that a certificate or handshake error is reported as not worth
  // retrying whatever that flag says.
  if (isTlsFailure(o.curlCode))
    return {
        false, "upstream_tls",
        who + "的服务无法建立安全连接（证书或 TLS 出错），请检查 models 文件里的服务地址 baseUrl 和服务的证书：" + said,
        std::nullopt};
  // Both remaining cases can be retried and share a code; just the advice to the user differs.
  if (!o.connected)
    return {true, "UpstreamUnavailable",
            who + "的服务连不上，请确认它已经启动、models 文件里的服务地址 baseUrl 正确：" + said, std::nullopt};
  return {true, "UpstreamUnavailable", who + "的服务没有正常回应，请稍后再试：" + said, std::nullopt};
}

std::string status(long s) { return "（状态 " + std::to_string(s) + "）"; }

}  // namespace

// Keys are replaced first, on the untouched text: a key with two spaces inside would no longer
// match once blanks are merged.
std::string relayableText(std::string_view text, const std::vector<std::string>& keys) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  for (unsigned char c : redactKeys(std::string(text), keys)) {
    // A run of blanks and control characters is only remembered here and written as one space
    // before the next visible character. Leading and trailing ones thus vanish: "  a \n\n b "
    // becomes "a b".
    if (c < 0x20 || c == 0x7f || c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c);
  }
  // The page reads "HTTP 401", "HTTP 402" and "HTTP 4xx" in a failure text as classes of their own.
  static const std::regex kStatus("(HTTP) ([0-9])", std::regex::icase);
  // "HTTP 401" becomes "HTTP-401", so a quoted service text does not trigger the page's own
  // handling. This runs after the merging of blanks, which means a line break between the two
  // parts is caught as well.
  return std::regex_replace(out, kStatus, "$1-$2");
}

std::string serviceSaid(std::string_view body, const std::vector<std::string>& keys) {
  std::string text = trim(body);
  // An object gives its message, or its code when it has no message. A JSON array is not an
  // object, so it ends in the next branch with broken JSON.
  if (auto parsed = parseJsonInput(text); parsed && parsed->is_object()) {
    std::string m = jsonMessage(*parsed);
    text = m.empty() ? jsonCode(*parsed) : m;
  } else if (startsWith(text, "{") || startsWith(text, "[")) {
    text = "（服务的说明不是完整的 JSON）";  // cut off, or broken: never shown as it stands
  } else if (looksLikeHtml(text)) {
    text = htmlTitle(text);
  }
  text = relayableText(text, keys);
  // Shortened after the keys are removed: cutting first could leave the front half of a key, which
  // would no longer match and would be shown.
  return text.empty() ? std::string("（服务没有说明）") : cutSaid(text);
}

std::string modelWho(const std::string& displayName) { return "模型「" + displayName + "」"; }

// The order of the tests matters. 429 and 5xx come first and stay retryable whatever their text
// says; 401, 402 and 403 follow, so a mention of "context" there does not hide a key or balance
// problem. The context test then precedes 404, 413 and the general case, because a 400 or 413
// about an overlong conversation needs that more precise advice.
UpstreamFailure classifyFailure(const std::string& who, const Upstream& upstream, const UpstreamOutcome& o,
                                const std::vector<std::string>& keys) {
  if (o.status == 0) return transportFailure(who, o, keys);
  const std::string said = serviceSaid(o.body, keys);
  auto parsed = parseJsonInput(trim(o.body));
  // Cleaned like the message, because for a 2xx reply this text leaves as the failure's code.
  const std::string serviceCode = parsed ? relayableText(jsonCode(*parsed), keys) : std::string();
  const std::string key = upstream.apiKeyEnv.empty()
                              ? std::string("models 文件里这个模型的 apiKeyEnv（现在没有给出密钥）")
                              : "环境变量 " + upstream.apiKeyEnv + " 里的密钥";
  const long s = o.status;
  if (s == 429) {
    std::optional<double> wait;
    // The cap applies to the wait handed back in the result; the sentence below names the
    // service's own figure, rounded up so that 1.2 reads as 2 seconds and nobody is told to return
    // too early.
    if (o.retryAfter) wait = std::min(*o.retryAfter, kMaxRetryAfterSeconds);
    std::string when = o.retryAfter
                           ? "请约 " + std::to_string(static_cast<long long>(std::ceil(*o.retryAfter))) + " 秒后再试"
                           : std::string("请稍后再试");
    return {true, "UpstreamRateLimited", who + "的服务限制了请求频率，" + when + "：" + said, wait};
  }
  if (s >= 500)
    return {true, "UpstreamUnavailable", who + "的服务暂时出错" + status(s) + "，请稍后再试：" + said, std::nullopt};
  if (s == 401)
    return {false, "upstream_auth", who + "的服务不接受密钥" + status(s) + "，请检查" + key + "：" + said,
            std::nullopt};
  if (s == 402)
    return {
        false, "upstream_balance",
        who + "的服务账户余额不足" + status(s) + "，请到这个模型服务充值后再试（与你在云雀阁AI 的额度无关）：" + said,
        std::nullopt};
  if (s == 403)
    return {false, "upstream_forbidden",
            who + "的服务拒绝了访问" + status(s) + "，原因见服务的说明；若是密钥的权限，请检查" + key + "：" + said,
            std::nullopt};
  if (isContextFailure(serviceCode, said))
    return {false, "context_length_exceeded",
            "这段对话超出了" + who + "的上下文长度，请压缩对话或新建对话后再试：" + said, std::nullopt};
  if (s == 404)
    return {false, "upstream_not_found",
            who + "的服务找不到所请求的模型或地址" + status(s) + "，请检查 models 文件里的 model 名称（" +
                relayableText(upstream.model, keys) + "）和服务地址 baseUrl：" + said,
            std::nullopt};
  if (s == 413)
    return {false, "upstream_too_large",
            "发给" + who + "的请求太大，服务拒收了" + status(s) + "，请缩短或压缩对话后再试：" + said, std::nullopt};
  // A success status can still end up here, with the error reported in the body. The service's own
  // code is then passed on, with a general one if it gave none.
  if (s >= 200 && s <= 299)
    return {false, serviceCode.empty() ? std::string("upstream_error") : serviceCode,
            who + "的服务报错，请稍后重试；若一再出现，请检查 models 文件里这个模型的配置：" + said, std::nullopt};
  return {false, "upstream_rejected",
          who + "的服务拒绝了这次请求" + status(s) + "，请检查 models 文件里这个模型的配置：" + said, std::nullopt};
}

// Accepts both forms of Retry-After, a number of seconds or an HTTP date, and returns nullopt for
// anything it cannot read. The result is never negative.
std::optional<double> parseRetryAfter(std::string_view value) {
  std::string v = trim(value);
  if (v.empty()) return std::nullopt;
  // Allowing digits and dots alone keeps strtod from accepting "inf", "nan" or "1e9". A lone "."
  // leaves `end` at the start, and an overlong row of digits becomes infinite; both give nullopt.
  if (std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; })) {
    char* end = nullptr;
    double seconds = std::strtod(v.c_str(), &end);
    if (end == v.c_str() || !std::isfinite(seconds)) return std::nullopt;
    return std::max(0.0, seconds);
  }
  std::tm tm{};
  if (!strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return std::nullopt;
  // HTTP dates are in GMT, hence timegm and not mktime, which would apply the local time zone. A
  // date 30 seconds ahead gives 30, one already past gives 0.
  double seconds = std::difftime(timegm(&tm), std::time(nullptr));
  return std::max(0.0, seconds);
}

}  // namespace kb
