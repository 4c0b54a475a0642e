/*
 * Serves the plugin marketplace: public listing, download and update checks, a blocklist, and the
 * administrators' side of both. Plugins enter through addPluginArchive, whether uploaded, defined
 * as JSON or seeded at startup, so the same archive and manifest checks apply to them. Plugins and
 * block entries live in the shared Store, and code that changes them calls store.changed(). A
 * plugin's status decides its visibility: public handlers show only "published" ones.
 */
#include "marketplace/marketplace.hpp"

#include "http/json_input.hpp"
#include "util/util.hpp"
#include "util/zip.hpp"

#include <algorithm>
#include <cstdio>
#include <regex>

namespace kb {

namespace {

// 1 to 64 characters: one letter or digit, then up to 63 more that may include "-", "." and "_".
// Slashes, quotes and capitals cannot occur, which matters because the name becomes part of
// zipKey, a folder name and the download's file name.
const std::regex kPluginName("^[a-z0-9][-a-z0-9._]{0,63}$");
// Accepts "*" or one full three-part version with an optional comparison, such as "1.2.3" or
// ">=1.2.3-beta.1". "1.2", "1.*" and two comparisons in a row do not match.
const std::regex kVersionGlob(R"(^(\*|(<=|<|>=|>)?\s*[0-9]+\.[0-9]+\.[0-9]+([-+][A-Za-z0-9_.\-]+)?)$)");

ordered_json listEntry(const Plugin& p) {
  ordered_json j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["version"] = p.version;
  j["description"] = p.description;
  j["author"] = p.author;
  j["category"] = p.category;
  // Tags travel as JSON text inside a string, not as an array: the tags a and b give the string
  // ["a","b"], which the client has to parse again.
  j["tags"] = dumpJson(json(p.tags));
  j["zipSizeBytes"] = p.zip.size();
  j["downloadCount"] = p.downloadCount;
  j["publishedAt"] = p.publishedAt ? ordered_json(*p.publishedAt) : ordered_json(nullptr);
  return j;
}

// Pending, unpublished and superseded plugins give the same 404 as an unknown id, so the public
// routes do not reveal that they exist.
Plugin& publishedPlugin(Ctx& ctx) {
  Plugin* p = ctx.store.pluginById(ctx.params.at(0));
  if (!p || p->status != "published") throw ApiError(404, "插件不存在", "PluginNotFound");
  return *p;
}

Response list(Ctx& ctx) {
  const auto& q = ctx.req().query;
  // A missing or empty parameter gives the default. Anything else must be a whole number in range:
  // "5x" stops stoi after one character and is refused, and a stoi exception falls through to the
  // same 400.
  auto intParam = [&](const char* key, int def, int lo, int hi) {
    auto it = q.find(key);
    if (it == q.end() || it->second.empty()) return def;
    try {
      std::size_t used = 0;
      int v = std::stoi(it->second, &used);
      if (used == it->second.size() && v >= lo && v <= hi) return v;
    } catch (const std::exception&) {
    }
    throw ApiError(400, std::string(key) + " 参数不合法", "BadRequest");
  };
  int page = intParam("page", 1, 1, 1000000);
  int size = intParam("size", 20, 1, 200);
  std::string category = q.count("category") ? q.at("category") : "";
  std::string search = q.count("search") ? toLowerAscii(trim(q.at("search"))) : "";
  // All matches are collected before paging, so total counts every hit and not just the page. The
  // pointers stay valid because nothing changes the plugin list during this call.
  std::vector<const Plugin*> hits;
  for (const auto& p : ctx.store.plugins) {
    if (p.status != "published") continue;
    if (!category.empty() && p.category != category) continue;
    if (!search.empty() && !contains(toLowerAscii(p.name), search) && !contains(toLowerAscii(p.description), search))
      continue;
    hits.push_back(&p);
  }
  ordered_json plugins = ordered_json::array();
  // Pages count from 1. With 45 hits, page 3 of size 20 starts at index 40 and returns 5 entries;
  // page 4 starts at 60 and returns an empty list, not an error.
  std::size_t from = static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(size);
  for (std::size_t i = from; i < hits.size() && i < from + static_cast<std::size_t>(size); ++i) {
    plugins.push_back(listEntry(*hits[i]));
  }
  ordered_json data;
  data["plugins"] = plugins;
  data["total"] = hits.size();
  data["page"] = page;
  data["size"] = size;
  return envelope(data);
}

Response detail(Ctx& ctx) {
  Plugin& p = publishedPlugin(ctx);
  ordered_json j = listEntry(p);
  j["zipSha256"] = p.zipSha256;
  j["manifest"] = p.manifestText;
  return envelope(j);
}

// Fetching the archive leaves downloadCount alone; the count rises only when a client calls the
// installed route.
Response download(Ctx& ctx) {
  Plugin& p = publishedPlugin(ctx);
  Response r;
  r.headers = {{"Content-Type", "application/zip"},
               {"Content-Disposition", "attachment; filename=\"" + p.name + "-" + p.version + ".zip\""}};
  r.body = p.zip;
  return r;
}

Response installed(Ctx& ctx) {
  Plugin& p = publishedPlugin(ctx);
  ++p.downloadCount;
  ctx.store.changed();
  return envelope(ordered_json{{"downloadCount", p.downloadCount}});
}

Response checkUpdates(Ctx& ctx) {
  const json& body = ctx.body();
  if (!body.is_array()) throw ApiError(400, "请求体必须是插件名数组", "BadRequest");
  // The limit counts the names as sent, before duplicates are removed.
  if (body.size() > 200) throw ApiError(400, "一次最多查询 200 个插件", "BadRequest");
  ordered_json latest = ordered_json::array();
  std::set<std::string> seen;
  for (const auto& n : body) {
    if (!n.is_string()) throw ApiError(400, "请求体必须是插件名数组", "BadRequest");
    std::string name = n.get<std::string>();
    // A repeated name is answered once, at its first position. Names without a published version
    // are left out of the reply, so it can be shorter than the request.
    if (!seen.insert(name).second) continue;
    const Plugin* best = nullptr;
    for (const auto& p : ctx.store.plugins) {
      if (p.status != "published" || p.name != name) continue;
      // Only a strictly newer version replaces best, so among equal versions the one stored first
      // wins.
      if (!best || compareVersions(p.version, best->version) > 0) best = &p;
    }
    if (!best) continue;
    latest.push_back({{"name", best->name},
                      {"latestVersion", best->version},
                      {"id", best->id},
                      {"publishedAt", best->publishedAt ? ordered_json(*best->publishedAt) : ordered_json(nullptr)}});
  }
  return envelope(ordered_json{{"latest", latest}});
}

Response blocklist(Ctx& ctx) {
  ordered_json entries = ordered_json::array();
  for (const auto& e : ctx.store.blocklist) {
    // This list needs no sign-in, so it leaves out the administrator's phone number that
    // adminEntry includes.
    entries.push_back({{"pluginName", e.pluginName}, {"versionGlob", e.versionGlob}, {"reason", e.reason}});
  }
  return envelope(ordered_json{{"entries", entries}, {"fetchedAt", isoNow()}});
}

// ---- administration -----------------------------------------------------

ordered_json adminEntry(const BlockEntry& e) {
  return {{"id", e.id},         {"pluginName", e.pluginName},     {"versionGlob", e.versionGlob},
          {"reason", e.reason}, {"addedByPhone", e.addedByPhone}, {"createdAt", e.createdAt}};
}

Response adminList(Ctx& ctx) {
  // Called for its check alone: it throws 401 or 403 before anything is read. The other
  // administrator handlers begin the same way.
  ctx.admin();
  ordered_json entries = ordered_json::array();
  for (const auto& e : ctx.store.blocklist) entries.push_back(adminEntry(e));
  return envelope(ordered_json{{"entries", entries}});
}

Response adminAdd(Ctx& ctx) {
  User& admin = ctx.admin();
  BlockEntry e = validatedBlockEntry(ctx.body());
  // The number is taken only after validation, so a refused entry does not use one up.
  e.id = ctx.store.nextBlockId++;
  e.addedByPhone = admin.phone;
  e.createdAt = isoNow();
  ctx.store.blocklist.push_back(e);
  ctx.store.changed();
  return envelope(adminEntry(e), "已加入 blocklist");
}

Response adminRemove(Ctx& ctx) {
  ctx.admin();
  const std::string& id = ctx.params.at(0);
  auto& list = ctx.store.blocklist;
  // The ids are compared as text, so a path value such as "abc" or "007" matches nothing and gives
  // 404 without any number parsing.
  auto it = std::find_if(list.begin(), list.end(), [&](const BlockEntry& e) { return std::to_string(e.id) == id; });
  if (it == list.end()) throw ApiError(404, "blocklist 条目不存在", "NotFound");
  list.erase(it);
  ctx.store.changed();
  return envelope(nullptr, "已移除");
}

struct FormPart {
  std::string name;
  std::string filename;
  std::string content;
};

// Cuts a form upload into its parts by searching for the boundary from the Content-Type header.
// Part contents are copied byte for byte, so binary archives survive; a part without a
// Content-Disposition header keeps empty names.
std::vector<FormPart> parseMultipart(const Request& req) {
  std::string type = req.header("Content-Type").value_or("");
  // The position is found in a lowercase copy but used on the original, because the boundary
  // itself is case-sensitive. Lowercasing ASCII keeps every position the same.
  auto b = toLowerAscii(type).find("boundary=");
  if (!startsWith(toLowerAscii(type), "multipart/form-data") || b == std::string::npos) {
    throw ApiError(400, "需要 multipart/form-data 请求体", "BadRequest");
  }
  std::string boundary = type.substr(b + 9);
  // Drops later parameters, then surrounding quotes: boundary="ab"; charset=utf-8 leaves ab.
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  boundary = trim(boundary);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty()) throw ApiError(400, "multipart 缺少 boundary", "BadRequest");
  const std::string& body = req.body;
  std::string delim = "--" + boundary;
  std::vector<FormPart> parts;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    auto headerEnd = body.find("\r\n\r\n", pos);
    if (headerEnd == std::string::npos) break;
    std::string headers = body.substr(pos, headerEnd - pos);
    std::size_t contentStart = headerEnd + 4;
    // The line break before a delimiter belongs to the delimiter, not to the content. With
    // boundary X, the text hi, CRLF, --X-- gives the content "hi". Finding no further delimiter
    // means the upload was cut short, so it is refused instead of being stored in part.
    auto next = body.find("\r\n" + delim, contentStart);
    if (next == std::string::npos) throw ApiError(400, "multipart 请求体不完整", "BadRequest");
    FormPart p;
    std::smatch m;
    static const std::regex nameRe(R"(name="([^"]*)\")", std::regex::icase);
    static const std::regex fileRe(R"(filename="([^"]*)\")", std::regex::icase);
    std::string disposition;
    // headers excludes the blank line's CRLF, so its last line has no line break; the npos test
    // handles that line and then ends the loop.
    for (std::size_t s = 0; s <= headers.size();) {
      auto e = headers.find("\r\n", s);
      std::string line = headers.substr(s, e == std::string::npos ? std::string::npos : e - s);
      if (startsWith(toLowerAscii(line), "content-disposition:")) disposition = line;
      if (e == std::string::npos) break;
      s = e + 2;
    }
    // "filename=" also contains "name=": look for the name parameter on its own.
    std::string withoutFile = std::regex_replace(disposition, fileRe, "");
    if (std::regex_search(withoutFile, m, nameRe)) p.name = m[1].str();
    if (std::regex_search(disposition, m, fileRe)) p.filename = m[1].str();
    p.content = body.substr(contentStart, next - contentStart);
    parts.push_back(std::move(p));
    // Skips only the line break, so pos stands on the next delimiter, as the top of the loop
    // expects.
    pos = next + 2;
  }
  return parts;
}

Response adminUpload(Ctx& ctx) {
  ctx.admin();
  auto parts = parseMultipart(ctx.req());
  const FormPart* zipPart = nullptr;
  // If several parts are called zipFile, the last one is used.
  for (const auto& p : parts)
    if (p.name == "zipFile") zipPart = &p;
  if (!zipPart) throw ApiError(400, "缺少 zipFile 文件", "BadRequest");
  if (zipPart->content.size() > 50u * 1024 * 1024) throw ApiError(400, "文件超过 50.00 MB 上限", "BadRequest");
  // Uploads start as "pending" and stay out of the public list until adminPatch publishes them.
  Plugin& p = addPluginArchive(ctx.store, zipPart->content, "pending");
  return envelope(pluginRecordJson(p), "上传成功");
}

Response adminPatch(Ctx& ctx) {
  ctx.admin();
  Plugin* p = ctx.store.pluginById(ctx.params.at(0));
  if (!p) throw ApiError(404, "插件不存在", "PluginNotFound");
  const json& body = ctx.body();
  if (body.is_object() && body.contains("status")) {
    // A status that is not text becomes "" and fails the check below. That check comes before the
    // first change, so a refused request leaves the plugin untouched. "superseded" cannot be set
    // by hand.
    std::string status = body["status"].is_string() ? body["status"].get<std::string>() : "";
    if (status != "published" && status != "pending" && status != "unpublished") {
      throw ApiError(400, "status 只能是 published、pending 或 unpublished", "BadRequest");
    }
    if (status == "published") {
      // Keeps at most one published plugin for a name and version: publishing this one retires the
      // others.
      for (auto& other : ctx.store.plugins) {
        if (&other != p && other.name == p->name && other.version == p->version && other.status == "published") {
          other.status = "superseded";
        }
      }
      // The first publication date is kept when a plugin is withdrawn and published again.
      if (!p->publishedAt) p->publishedAt = isoNow();
    }
    p->status = status;
  }
  for (const char* key : {"description", "category", "author"}) {
    if (body.is_object() && body.contains(key) && body[key].is_string()) {
      std::string v = body[key].get<std::string>();
      if (std::string(key) == "description") p->description = v;
      if (std::string(key) == "category") p->category = v;
      if (std::string(key) == "author") p->author = v;
    }
  }
  ctx.store.changed();
  return envelope(pluginRecordJson(*p));
}

Response adminPlugins(Ctx& ctx) {
  ctx.admin();
  ordered_json list = ordered_json::array();
  for (const auto& p : ctx.store.plugins) list.push_back(pluginRecordJson(p));
  return envelope(ordered_json{{"plugins", list}});
}

// Where manifest.json lies: at the root, or inside one wrapper folder.
std::optional<std::string> manifestPath(const std::vector<ZipFile>& files) {
  // A manifest at the root wins at once. Otherwise the files must all share one top folder:
  // a/manifest.json with a/x.md gives "a/manifest.json", while an extra b/y.md gives nullopt. A
  // root file also clears single, but the loop goes on because a root manifest may still follow.
  std::optional<std::string> top;
  bool single = true;
  for (const auto& f : files) {
    if (f.name == "manifest.json") return f.name;
    auto slash = f.name.find('/');
    std::string first = slash == std::string::npos ? std::string() : f.name.substr(0, slash);
    if (first.empty() || (top && *top != first)) single = false;
    top = first;
  }
  if (single && top) {
    std::string candidate = *top + "/manifest.json";
    for (const auto& f : files)
      if (f.name == candidate) return candidate;
  }
  return std::nullopt;
}

std::string textField(const json& m, const char* key) {
  // Accepts both "author": "x" and "author": {"name": "x"}. Any other shape reads as empty, so a
  // wrong type in a field such as description does not refuse the archive.
  if (!m.contains(key)) return {};
  if (m[key].is_string()) return m[key].get<std::string>();
  if (m[key].is_object() && m[key].contains("name") && m[key]["name"].is_string())
    return m[key]["name"].get<std::string>();
  return {};
}

}  // namespace

ordered_json pluginRecordJson(const Plugin& p) {
  ordered_json j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["version"] = p.version;
  j["zipKey"] = p.zipKey;
  j["zipSha256"] = p.zipSha256;
  j["status"] = p.status;
  j["zipSizeBytes"] = p.zip.size();
  j["publishedAt"] = p.publishedAt ? ordered_json(*p.publishedAt) : ordered_json(nullptr);
  return j;
}

BlockEntry validatedBlockEntry(const json& body) {
  if (!body.is_object()) throw ApiError(400, "请求体必须是 JSON 对象", "BadRequest");
  BlockEntry e;
  // A field that is missing or not text becomes empty and is judged by the checks below, so both
  // cases give the same 400 message.
  e.pluginName =
      body.contains("pluginName") && body["pluginName"].is_string() ? trim(body["pluginName"].get<std::string>()) : "";
  e.versionGlob = body.contains("versionGlob") && body["versionGlob"].is_string()
                      ? trim(body["versionGlob"].get<std::string>())
                      : "";
  e.reason = body.contains("reason") && body["reason"].is_string() ? trim(body["reason"].get<std::string>()) : "";
  // Without a version the entry covers all versions. This must come before the pattern check,
  // which refuses an empty glob.
  if (e.versionGlob.empty()) e.versionGlob = "*";
  if (!std::regex_match(e.pluginName, kPluginName))
    throw ApiError(400, "pluginName 需 kebab-case，1-64 字符", "BadRequest");
  if (!std::regex_match(e.versionGlob, kVersionGlob))
    throw ApiError(400, "versionGlob 不合法（* / 1.2.3 / >=1.2.3 等）", "BadRequest");
  // Length is measured on the decoded text, so characters count and not bytes: 300 Chinese
  // characters take 900 bytes in UTF-8 and still pass the limit of 512.
  std::size_t reasonLen = utf8Decode(e.reason).size();
  if (reasonLen < 1 || reasonLen > 512) throw ApiError(400, "reason 必填且不超过 512 字符", "BadRequest");
  return e;
}

// Checks the archive and its manifest fully before touching the store, so a refused archive leaves
// no plugin and uses no number. The returned reference points into store.plugins; the callers here
// use it at once, before adding another plugin.
Plugin& addPluginArchive(Store& store, std::string zip, const std::string& status) {
  auto files = readZip(zip);
  if (!files) throw ApiError(400, "上传的文件不是有效的 zip 压缩包", "BadArchive");
  auto path = manifestPath(*files);
  if (!path) throw ApiError(400, "压缩包里没有 manifest.json", "BadArchive");
  std::string text;
  for (const auto& f : *files)
    if (f.name == *path) text = f.content;
  json manifest = parseJsonInput(text).value_or(json(nullptr));
  if (!manifest.is_object()) throw ApiError(400, "manifest.json 不是有效的 JSON 对象", "BadArchive");
  std::string name = textField(manifest, "name");
  std::string version = textField(manifest, "version");
  if (!std::regex_match(name, kPluginName))
    throw ApiError(400, "manifest.name 不合法（需 kebab-case，1-64 字符）", "BadArchive");
  if (version.empty() || version.size() > 32) throw ApiError(400, "manifest.version 缺失或超过 32 字符", "BadArchive");

  Plugin p;
  char id[32];
  // Four digits are the minimum width, not a limit: 7 gives plg_0007 and 12345 gives plg_12345.
  std::snprintf(id, sizeof id, "plg_%04llu", static_cast<unsigned long long>(store.nextPluginNo++));
  p.id = id;
  p.name = name;
  p.version = version;
  p.description = textField(manifest, "description");
  p.author = textField(manifest, "author");
  p.category = textField(manifest, "category");
  if (manifest.contains("tags") && manifest["tags"].is_array()) {
    for (const auto& t : manifest["tags"])
      if (t.is_string()) p.tags.push_back(t.get<std::string>());
  }
  p.status = status;
  // The hash covers the archive exactly as received, so it must be taken before zip is moved away
  // below. Its first 12 hex digits in zipKey keep two different archives of the same name and
  // version apart.
  p.zipSha256 = sha256Hex(zip);
  p.zipKey = "plugins/" + name + "/" + version + "/" + p.zipSha256.substr(0, 12) + ".zip";
  p.manifestText = text;
  p.createdAt = isoNow();
  if (status == "published") {
    p.publishedAt = p.createdAt;
    // Runs before the new plugin joins the list; afterwards the loop would match the new one too
    // and supersede it at once.
    for (auto& other : store.plugins) {
      if (other.name == name && other.version == version && other.status == "published") other.status = "superseded";
    }
  }
  p.zip = std::move(zip);
  store.plugins.push_back(std::move(p));
  store.changed();
  return store.plugins.back();
}

// Takes either a finished archive in zipBase64 or a description from which one is built. With
// zipBase64 the other fields, apart from status, are ignored, since the archive's own manifest
// supplies them.
Plugin& publishPlugin(Store& store, const json& def) {
  if (!def.is_object()) throw ApiError(400, "请求体必须是 JSON 对象", "BadRequest");
  std::string status =
      def.contains("status") && def["status"].is_string() ? def["status"].get<std::string>() : "published";
  if (status != "published" && status != "pending")
    throw ApiError(400, "status 只能是 published 或 pending", "BadRequest");
  if (def.contains("zipBase64")) {
    auto bytes = def["zipBase64"].is_string() ? base64Decode(def["zipBase64"].get<std::string>()) : std::nullopt;
    if (!bytes) throw ApiError(400, "zipBase64 不是有效的 Base64", "BadRequest");
    return addPluginArchive(store, std::move(*bytes), status);
  }
  std::string name = requireString(def, "name", "缺少 name");
  std::string version = requireString(def, "version", "缺少 version");
  ordered_json manifest;
  manifest["name"] = name;
  manifest["version"] = version;
  for (const char* key : {"description", "author", "category"}) {
    if (def.contains(key) && def[key].is_string()) manifest[key] = def[key];
  }
  if (def.contains("tags") && def["tags"].is_array()) manifest["tags"] = def["tags"];
  // These fields are copied last and so replace the ones above, name and version included. The
  // plugin is registered under what the manifest says, while the wrapper folder keeps the name
  // from def.
  if (def.contains("manifest") && def["manifest"].is_object()) {
    for (const auto& [k, v] : def["manifest"].items()) manifest[k] = v;
  }
  bool wrapper = def.value("wrapper", true);
  std::string prefix = wrapper ? name + "/" : "";
  std::vector<ZipEntry> entries;
  if (wrapper) entries.push_back({prefix, "", 0755});
  bool hasManifest = false;
  if (def.contains("files") && def["files"].is_object()) {
    for (const auto& [path, content] : def["files"].items()) {
      if (!content.is_string()) throw ApiError(400, "files 的值必须是文本", "BadRequest");
      if (path.empty() || path.front() == '/' || contains(path, ".."))
        throw ApiError(400, "files 里有不合法的路径: " + path, "BadRequest");
      if (path == "manifest.json") hasManifest = true;
      entries.push_back({prefix + path, content.get<std::string>(), 0644});
    }
  }
  // A manifest.json given in files takes the place of the generated one. The generated one goes
  // right after the folder entry if there is a wrapper, otherwise first.
  if (!hasManifest)
    entries.insert(entries.begin() + (wrapper ? 1 : 0), {prefix + "manifest.json", manifest.dump(2) + "\n", 0644});
  // The folder and manifest alone make 2 entries, or 1 without a wrapper; only then is a README
  // added, so the plugin has some content.
  if (entries.size() == (wrapper ? 2u : 1u)) {
    entries.push_back({prefix + "README.md", "# " + name + "\n\n由本地演示后端生成的插件。\n", 0644});
  }
  // The built archive is read back and checked like an upload, so a bad name or version is refused
  // there.
  return addPluginArchive(store, buildZip(entries), status);
}

void seedPlugins(Store& store) {
  // In these initializer lists a list of pairs becomes an object and a plain list of texts an
  // array, so the double braces in manifest and files matter. No status is given, so publishPlugin
  // publishes both plugins.
  json writing = {{"name", "writing-helper"},
                  {"version", "1.2.0"},
                  {"description", "写作润色与改写的技能合集"},
                  {"author", "Kelvro 示例"},
                  {"category", "writing"},
                  {"tags", {"写作", "润色"}},
                  {"manifest", {{"skills", "skills"}}},
                  {"files",
                   {{"skills/polish.md",
                     "---\nname: polish\ndescription: 润色一段中文文字，让表达更通顺\narguments:\n  - text\n---\n\n"
                     "请润色下面这段文字，保持原意，改正语病，让句子更通顺：\n\n$ARG1\n"},
                    {"README.md", "# writing-helper\n\n写作润色技能的示例插件。\n"}}}};
  json daily = {{"name", "daily-report"},
                {"version", "0.3.0"},
                {"description", "按模板生成每日工作日报"},
                {"author", "Kelvro 示例"},
                {"category", "productivity"},
                {"tags", {"日报", "模板"}},
                {"manifest", {{"commands", "commands"}}},
                {"files",
                 {{"commands/daily.md",
                   "---\nname: daily\ndescription: 根据今天做的事整理一份日报\n---\n\n"
                   "请把用户今天做的事整理成日报，分为「已完成」「进行中」「明日计划」三部分。\n"}}}};
  publishPlugin(store, writing);
  publishPlugin(store, daily);
}

// Each "{}" reaches the handler as ctx.params.at(0): a plugin id, or the entry number for the
// blocklist. The router checks no rights itself, so a new handler under /api/admin/ has to call
// ctx.admin() on its own.
void registerMarketplaceRoutes(Router& router) {
  router.addSync("GET", "/api/marketplace/plugins", list);
  router.addSync("POST", "/api/marketplace/plugins/check-updates", checkUpdates);
  router.addSync("GET", "/api/marketplace/plugins/{}", detail);
  router.addSync("GET", "/api/marketplace/plugins/{}/download", download);
  router.addSync("POST", "/api/marketplace/plugins/{}/installed", installed);
  router.addSync("GET", "/api/marketplace/blocklist", blocklist);
  router.addSync("GET", "/api/admin/marketplace/blocklist", adminList);
  router.addSync("POST", "/api/admin/marketplace/blocklist", adminAdd);
  router.addSync("DELETE", "/api/admin/marketplace/blocklist/{}", adminRemove);
  router.addSync("GET", "/api/admin/marketplace/plugins", adminPlugins);
  router.addSync("POST", "/api/admin/marketplace/plugins", adminUpload);
  router.addSync("PATCH", "/api/admin/marketplace/plugins/{}", adminPatch);
}

}  // namespace kb
