/*
 * Turns a JSON text describing model services into a checked ModelsConfig, and reports the first
 * problem as a ModelsConfigError that names the place in the document. loadModelsConfig reads a
 * file and passes it to loadModelsConfigText, which supplies the process environment to
 * parseModelsConfig; that in turn uses readModel and readUpstream for each entry. Keys come from
 * environment variables named in the text. Afterwards resolve and catalog serve lookups and
 * listings, while keys gathers the secrets in the form redactKeys takes.
 */
#include "upstream_config.hpp"

#include "json_input.hpp"
#include "util.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

namespace kb {

namespace {

using ordered_json = nlohmann::ordered_json;

// Being noreturn, it lets callers use an iterator or optional right after the check that calls it.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ModelsConfigError(where + "：" + what);
}

// Missing, non-string and blank values fail alike, and the returned text is trimmed, so callers
// never see surrounding whitespace.
std::string requireText(const ordered_json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || trim(it->get<std::string>()).empty())
    fail(where, std::string("缺少 ") + key + "（非空字符串）");
  return trim(it->get<std::string>());
}

// Null means the same as absent, but a blank string is an error and not a way to leave the option
// out.
std::optional<std::string> optionalText(const ordered_json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string() || trim(it->get<std::string>()).empty()) fail(where, std::string(key) + " 必须是非空字符串");
  return trim(it->get<std::string>());
}

Upstream readUpstream(const ordered_json& obj, const std::string& where, const EnvLookup& env) {
  if (!obj.is_object()) fail(where, "必须是 JSON 对象");
  Upstream u;
  u.baseUrl = requireText(obj, "baseUrl", where);
  if (!startsWith(u.baseUrl, "http://") && !startsWith(u.baseUrl, "https://"))
    fail(where, "baseUrl 必须以 http:// 或 https:// 开头");
  while (!u.baseUrl.empty() && u.baseUrl.back() == '/') u.baseUrl.pop_back();
  u.model = requireText(obj, "model", where);
  // The configuration names a variable, not the key. An unset or blank variable stops loading here
  // and not at the first request; trimming removes a stray newline around the key.
  if (auto name = optionalText(obj, "apiKeyEnv", where)) {
    u.apiKeyEnv = *name;
    auto key = env(*name);
    if (!key || trim(*key).empty()) fail(where, "环境变量 " + *name + " 没有设置（它应当保存这个模型服务的密钥）");
    u.apiKey = trim(*key);
  }
  if (auto it = obj.find("headers"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) fail(where, "headers 必须是 {名称: 值} 对象");
    for (const auto& [name, value] : it->items()) {
      // A colon would end the header name early and a line break would start another header line,
      // hence the ban. The string test must come first, since get<std::string> throws on other
      // types.
      if (!value.is_string() || name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
          value.get<std::string>().find_first_of("\r\n") != std::string::npos)
        fail(where, "headers 里的 " + name + " 必须是单行字符串");
      u.headers.emplace_back(name, value.get<std::string>());
    }
  }
  return u;
}

ConfiguredModel readModel(const ordered_json& entry, std::size_t index, const EnvLookup& env) {
  std::string where = "models[" + std::to_string(index) + "]";
  if (!entry.is_object()) fail(where, "必须是 JSON 对象");
  ConfiguredModel m;
  // The id is read first so that later messages can carry it next to the index.
  m.id = requireText(entry, "id", where);
  where += "（\"" + m.id + "\"）";
  auto up = entry.find("upstream");
  if (up == entry.end()) fail(where, "缺少 upstream {baseUrl, model, apiKeyEnv}");
  m.upstream = readUpstream(*up, where + ".upstream", env);
  // info is the public copy of the entry: upstream, with its address, headers and variable name,
  // is removed because catalog returns info as it is. The trimmed id is written back so that
  // listed ids match what resolve compares. The iterator up still points into entry, which is not
  // changed.
  m.info = entry;
  m.info.erase("upstream");
  m.info["id"] = m.id;
  m.displayName = m.info.contains("displayName") && m.info["displayName"].is_string()
                      ? m.info["displayName"].get<std::string>()
                      : m.id;
  m.supportsVision = m.info.value("supportsVision", false) == true;
  // Comparing with true makes any non-boolean value count as false instead of throwing.
  bool reasoning = entry.contains("supportsReasoning") && entry["supportsReasoning"] == true;
  m.sendReasoning = reasoning;
  // An explicit reasoningContent overrides the default taken from supportsReasoning: true there
  // and false here gives sendReasoning false.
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

// An unknown id falls back to the first model, so the order in the configuration matters. front()
// needs a non-empty list, which parseModelsConfig guarantees. The reference lives as long as
// models is left unchanged.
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

// Models without a key are skipped; two models that share a variable yield the same key twice.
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
  // The round trip through text yields an ordered_json, the type the readers above take.
  ordered_json root = ordered_json::parse(parsed->dump());
  ModelsConfig config;
  auto list = root.find("models");
  if (list == root.end() || !list->is_array() || list->empty()) throw ModelsConfigError("models 必须是非空数组");
  std::set<std::string> ids;
  for (std::size_t i = 0; i < list->size(); ++i) {
    ConfiguredModel m = readModel((*list)[i], i, env);
    // Ids are compared after trimming, so "a" and " a " collide. Uniqueness is what lets resolve
    // stop at its first match.
    if (!ids.insert(m.id).second) fail("models[" + std::to_string(i) + "]", "id \"" + m.id + "\" 重复");
    config.models.push_back(std::move(m));
  }
  if (auto it = root.find("embedding"); it != root.end() && !it->is_null()) {
    EmbeddingModel e;
    e.upstream = readUpstream(*it, "embedding", env);
    auto dim = it->find("dimension");
    // The range is checked as long long before the narrowing to int below, so an oversized number
    // is refused and not truncated.
    if (dim == it->end() || !dim->is_number_integer() || dim->get<long long>() < 1 || dim->get<long long>() > 65536)
      fail("embedding", "dimension 必须是 1 到 65536 之间的整数（这个模型的向量维度）");
    e.dimension = dim->get<int>();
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
    // Stores an index and not a pointer, which stays valid when the config is moved. Ids are
    // unique, so at most one entry matches. The text is not trimmed here, unlike model ids.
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

ModelsConfig loadModelsConfigText(const std::string& text) {
  // Passing the lookup as a function keeps parseModelsConfig independent of the process
  // environment. The value is copied because getenv's storage can change later.
  return parseModelsConfig(text, [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

std::string redactKeys(std::string text, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    // An empty key would match at every position and the loop would never end.
    if (key.empty()) continue;
    // The search resumes after the three inserted characters, so the replacement itself is not
    // scanned again for the same key.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
      text.replace(at, key.size(), "***");
  }
  return text;
}

}  // namespace kb
