/*
 * Turns the text of a models file into a ModelsConfig, or throws ModelsConfigError at the first
 * thing wrong with it. loadModelsConfig reads the file and loadModelsConfigText supplies the
 * process environment; both end in parseModelsConfig, which reads the models first, then
 * embedding, then vision, because vision refers to a model by id. A `where` string such as
 * `models[0]` travels down through the readers so that an error can name its entry. The keys
 * collected by keys() are meant for redactKeys, which blanks them out of texts.
 */
#include "model/upstream_config.hpp"

#include "http/json_input.hpp"
#include "util/util.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

namespace kb {

namespace {

using ordered_json = nlohmann::ordered_json;

// Marked noreturn, so callers can use a value right after the check that guards it: past a failed
// check no code runs.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ModelsConfigError(where + "：" + what);
}

// Returns the trimmed text, and a value of blanks alone counts as missing. An id written as " a "
// is therefore stored, compared and listed as "a".
std::string requireText(const ordered_json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || trim(it->get<std::string>()).empty())
    fail(where, std::string("缺少 ") + key + "（非空字符串）");
  return trim(it->get<std::string>());
}

// Absent and null both mean "not given"; a value that is present but blank or not a string is an
// error rather than being ignored.
std::optional<std::string> optionalText(const ordered_json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string() || trim(it->get<std::string>()).empty()) fail(where, std::string(key) + " 必须是非空字符串");
  return trim(it->get<std::string>());
}

// The loop variable must be unsigned: as a signed char, a UTF-8 byte such as 0xE4 would be -28,
// below 0x20, and Chinese text would be refused as control characters.
bool hasControlChar(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// An absolute http(s) address with a host, in one line: what curl is to connect to.
void checkBaseUrl(const std::string& url, const std::string& where) {
  if (hasControlChar(url) || url.find(' ') != std::string::npos)
    fail(where, "baseUrl 里不能有空格、换行或其他控制字符");
  if (!startsWith(url, "http://") && !startsWith(url, "https://"))
    fail(where, "baseUrl 必须以 http:// 或 https:// 开头");
  // curl's own URL parser decides what a host is. `host` starts as null because curl_url_get is
  // skipped when the address does not parse, and curl_free accepts null. Both frees come before
  // fail, which throws and would otherwise leak them.
  CURLU* u = curl_url();
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* host = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && host[0] != '\0';
  curl_free(host);
  curl_url_cleanup(u);
  if (!ok) fail(where, "baseUrl \"" + url + "\" 不是带主机名的地址（例如 http://127.0.0.1:11434/v1）");
}

// The headers the stand-in sets itself, or that frame the request: a file must not replace them
// (an Authorization header would also bypass apiKeyEnv and leave a key in the file unscrubbed).
bool reservedHeader(const std::string& name) {
  static const char* kReserved[] = {"authorization", "host",   "content-length", "transfer-encoding",
                                    "content-type",  "accept", "expect",         "connection"};
  // Header names are case-insensitive in HTTP, so the name is lowered before comparing; new
  // entries in kReserved must be written in lower case to match.
  std::string lower = toLowerAscii(name);
  for (const char* r : kReserved)
    if (lower == r) return true;
  return false;
}

// A header name is an HTTP token: letters, digits and !#$%&'*+-.^_`|~.
bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

// Absent or null headers give an empty list. A header value may be empty, but must be a string.
HeaderList readHeaders(const ordered_json& obj, const std::string& where) {
  HeaderList headers;
  auto it = obj.find("headers");
  if (it == obj.end() || it->is_null()) return headers;
  if (!it->is_object()) fail(where, "headers 必须是 {名称: 值} 对象");
  for (const auto& [name, value] : it->items()) {
    if (!isToken(name))
      fail(where, "headers 里的名称 \"" + name + "\" 不是合法的请求头名称（不能为空，只能有字母、数字和 -_ 等）");
    if (reservedHeader(name))
      fail(where, "headers 里不能设置 " + name + "（由服务端自己设置；密钥请用 apiKeyEnv 指定的环境变量给出）");
    // A line break inside a value would end this header and start another one in the request, so
    // control characters are refused here, before the pair is stored.
    if (!value.is_string() || hasControlChar(value.get<std::string>()))
      fail(where, "headers 里的 " + name + " 必须是单行字符串（不能有换行、NUL 等控制字符）");
    headers.emplace_back(name, value.get<std::string>());
  }
  return headers;
}

// Shared by the chat models and the embedding model, so both follow the same rules for address,
// model name, key and headers.
Upstream readUpstream(const ordered_json& obj, const std::string& where, const EnvLookup& env) {
  if (!obj.is_object()) fail(where, "必须是 JSON 对象");
  Upstream u;
  auto base = obj.find("baseUrl");
  if (base == obj.end() || !base->is_string() || trim(base->get<std::string>()).empty())
    fail(where, "缺少 baseUrl（非空字符串）");
  // Checked before trimming: a line break at either end is refused too, not cut away.
  u.baseUrl = base->get<std::string>();
  checkBaseUrl(u.baseUrl, where);
  while (!u.baseUrl.empty() && u.baseUrl.back() == '/') u.baseUrl.pop_back();
  u.model = requireText(obj, "model", where);
  // Without apiKeyEnv the key stays empty, which means no Authorization header. Once a variable is
  // named it has to hold a key: an unset or blank one stops the loading here instead of failing at
  // the first request.
  if (auto name = optionalText(obj, "apiKeyEnv", where)) {
    u.apiKeyEnv = *name;
    auto key = env(*name);
    if (!key || trim(*key).empty()) fail(where, "环境变量 " + *name + " 没有设置（它应当保存这个模型服务的密钥）");
    u.apiKey = trim(*key);
    if (hasControlChar(u.apiKey)) fail(where, "环境变量 " + *name + " 里的密钥含有换行或其他控制字符");
  }
  u.headers = readHeaders(obj, where);
  return u;
}

// Errors carry the index until the id is known, then both: `models[0]` becomes `models[0]（"a"）`,
// and problems inside the service part add `.upstream`.
ConfiguredModel readModel(const ordered_json& entry, std::size_t index, const EnvLookup& env) {
  std::string where = "models[" + std::to_string(index) + "]";
  if (!entry.is_object()) fail(where, "必须是 JSON 对象");
  ConfiguredModel m;
  m.id = requireText(entry, "id", where);
  where += "（\"" + m.id + "\"）";
  auto up = entry.find("upstream");
  if (up == entry.end()) fail(where, "缺少 upstream {baseUrl, model, apiKeyEnv}");
  m.upstream = readUpstream(*up, where + ".upstream", env);
  // The catalog entry keeps the fields of the file except upstream, which must be erased because
  // catalog() hands info out and the service's address and variable name are not part of it. The
  // id is written back trimmed, so the listed id is the one resolve() compares with.
  m.info = entry;
  m.info.erase("upstream");
  m.info["id"] = m.id;
  m.displayName = m.info.contains("displayName") && m.info["displayName"].is_string()
                      ? m.info["displayName"].get<std::string>()
                      : m.id;
  m.supportsVision = m.info.value("supportsVision", false) == true;
  bool reasoning = entry.contains("supportsReasoning") && entry["supportsReasoning"] == true;
  m.sendReasoning = reasoning;
  // An explicit reasoningContent overrides the default taken from supportsReasoning, in either
  // direction; null counts as not given.
  if (auto it = up->find("reasoningContent"); it != up->end() && !it->is_null()) {
    if (!it->is_boolean()) fail(where + ".upstream", "reasoningContent 必须是 true 或 false");
    m.sendReasoning = it->get<bool>();
  }
  if (auto it = up->find("reasoningEffort"); it != up->end() && !it->is_null()) {
    if (!it->is_object()) fail(where + ".upstream", "reasoningEffort 必须是 {界面档位: 服务的 reasoning_effort} 对象");
    for (const auto& [effort, value] : it->items()) {
      if (!value.is_string() || value.get<std::string>().empty())
        fail(where + ".upstream", "reasoningEffort 里的 " + effort + " 必须是非空字符串");
      m.reasoningEffort[effort] = value.get<std::string>();
    }
  }
  return m;
}

}  // namespace

// Needs at least one model, since front() of an empty vector is undefined. parseModelsConfig
// ensures this by refusing an empty list.
const ConfiguredModel& ModelsConfig::resolve(const std::string& id) const {
  for (const auto& m : models)
    if (m.id == id) return m;
  return models.front();
}

ordered_json ModelsConfig::catalog() const {
  ordered_json list = ordered_json::array();
  for (const auto& m : models) list.push_back(m.info);
  return list;
}

// Models without a key add nothing. A key used by two models is listed twice.
std::vector<std::string> ModelsConfig::keys() const {
  std::vector<std::string> out;
  for (const auto& m : models)
    if (!m.upstream.apiKey.empty()) out.push_back(m.upstream.apiKey);
  if (embedding && !embedding->upstream.apiKey.empty()) out.push_back(embedding->upstream.apiKey);
  return out;
}

ModelsConfig parseModelsConfig(const std::string& text, const EnvLookup& env) {
  auto parsed = parseJsonInput(text);
  if (!parsed || !parsed->is_object()) throw ModelsConfigError("不是 JSON 对象 {\"models\": [...]}");
  // Parsed a second time from its own dump to get the ordered_json type that the readers here take
  // and that ConfiguredModel stores.
  ordered_json root = ordered_json::parse(parsed->dump());
  ModelsConfig config;
  auto list = root.find("models");
  if (list == root.end() || !list->is_array() || list->empty()) throw ModelsConfigError("models 必须是非空数组");
  std::set<std::string> ids;
  for (std::size_t i = 0; i < list->size(); ++i) {
    ConfiguredModel m = readModel((*list)[i], i, env);
    // Ids are compared after trimming, so "a" and " a" count as duplicates. Without this check
    // resolve() could never reach the second one.
    if (!ids.insert(m.id).second) fail("models[" + std::to_string(i) + "]", "id \"" + m.id + "\" 重复");
    config.models.push_back(std::move(m));
  }
  if (auto it = root.find("embedding"); it != root.end() && !it->is_null()) {
    EmbeddingModel e;
    e.upstream = readUpstream(*it, "embedding", env);
    auto dim = it->find("dimension");
    // The range is tested as long long before the value becomes an int: 4294967297 would otherwise
    // wrap to 1 and pass. A number written with a fraction, such as 768.0, is not an integer here
    // and is refused.
    if (dim == it->end() || !dim->is_number_integer() || dim->get<long long>() < 1 || dim->get<long long>() > 65536)
      fail("embedding", "dimension 必须是 1 到 65536 之间的整数（这个模型的向量维度）");
    e.dimension = dim->get<int>();
    // When batchSize is absent or null, the default in EmbeddingModel stays.
    if (auto size = it->find("batchSize"); size != it->end() && !size->is_null()) {
      if (!size->is_number_integer() || size->get<long long>() < 1 || size->get<long long>() > 2048)
        fail("embedding", "batchSize 必须是 1 到 2048 之间的整数（一次请求最多发给服务的文本条数）");
      e.batchSize = size->get<std::size_t>();
    }
    config.embedding = std::move(e);
  }
  if (auto it = root.find("vision"); it != root.end() && !it->is_null()) {
    if (!it->is_string()) throw ModelsConfigError("vision 必须是 models 里某个模型的 id");
    std::string id = it->get<std::string>();
    // Stored as an index, not a pointer, so it stays valid when the config is moved or copied. Ids
    // are unique by now, so at most one entry matches.
    for (std::size_t i = 0; i < config.models.size(); ++i)
      if (config.models[i].id == id) config.vision = i;
    if (!config.vision) fail("vision", "models 里没有 id 为 \"" + id + "\" 的模型");
    if (!config.models[*config.vision].supportsVision)
      fail("vision", "模型 \"" + id + "\" 没有标明 supportsVision: true");
  }
  return config;
}

ModelsConfig loadModelsConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelsConfigError("无法读取");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return loadModelsConfigText(text);
}

// getenv's null for an unset variable becomes nullopt; the value is copied at once, since the
// returned pointer belongs to the environment.
ModelsConfig loadModelsConfigText(const std::string& text) {
  return parseModelsConfig(text, [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

// An empty key is skipped because it would match at every position. The search goes on after the
// three stars just written: with the key "*", "a*b" becomes "a***b" and ends, while searching from
// the same place would replace its own output forever.
std::string redactKeys(std::string text, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (key.empty()) continue;
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
      text.replace(at, key.size(), "***");
  }
  return text;
}

}  // namespace kb
