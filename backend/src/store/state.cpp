/*
 * Turns the store into one JSON document and back again. Saving copies the lasting records and
 * their counters into an ordered tree, writes it to a temporary file and renames that over the
 * target. Loading parses the file, checks its format number and fills the given store section by
 * section. The two functions agree only through their key names, so a new field has to be added to
 * both. SMS codes, scripts, quota settings and the request log are not written and start afresh
 * with the process.
 */
#include "store/state.hpp"

#include "http/json_input.hpp"
#include "util/util.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kb {

namespace {

// Compared for equality on load, and a file without the key counts as 0 and is refused. Raising
// this number therefore shuts out all earlier files unless loadState learns to convert them.
constexpr int kFormat = 1;

// An unset optional becomes JSON null, which optString reads back as unset, so it stays distinct
// from an empty string.
template <class J>
J opt(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

// A missing key, null or a value of another type all give nullopt without an error. The contains
// test must come first, because operator[] on a const json needs the key to exist.
std::optional<std::string> optString(const json& j, const char* key) {
  if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return std::nullopt;
}

// More strict than optString: a missing key gives "", but a value of another type, null included,
// throws a json exception that ends the load.
std::string str(const json& j, const char* key) { return j.value(key, std::string()); }

// Throws runtime_error itself, so the message naming the key passes through the json-only catch in
// loadState unchanged.
std::string decoded(const json& j, const char* key) {
  auto v = base64Decode(str(j, key));
  if (!v) throw std::runtime_error(std::string("字段 ") + key + " 不是有效的 Base64");
  return *v;
}

}  // namespace

// Takes the store as const, so clearing its dirty flag is left to the caller.
void saveState(const Store& s, const std::string& path) {
  ordered_json root;
  root["format"] = kFormat;
  root["savedAt"] = isoNow();
  ordered_json users = ordered_json::array();
  // The map runs in id order, so the same accounts are written in the same order each time. The
  // phone index is not written, as loadState rebuilds it from these records.
  for (const auto& [id, u] : s.usersById) {
    users.push_back({{"id", u.id},
                     {"phone", u.phone},
                     {"nickname", opt<ordered_json>(u.nickname)},
                     {"organizationId", opt<ordered_json>(u.organizationId)},
                     {"createdAt", u.createdAt},
                     {"lastLoginAt", opt<ordered_json>(u.lastLoginAt)},
                     {"isAdmin", u.isAdmin},
                     {"tierCode", u.tierCode},
                     {"tierExpiresAt", opt<ordered_json>(u.tierExpiresAt)},
                     {"tokenPackBalance", u.tokenPackBalance},
                     {"lifetimeRecharged", u.lifetimeRecharged},
                     {"lifetimeConsumed", u.lifetimeConsumed}});
  }
  root["users"] = users;
  // The counter is kept beside the records so that numbering goes on from where it stood, whatever
  // the number of records.
  root["nextUserNo"] = s.nextUserNo;
  ordered_json access = ordered_json::array();
  for (const auto& [hash, t] : s.accessTokens) {
    // The record does not hold its own digest, so the map key has to be written with it.
    access.push_back({{"sha256", hash},
                      {"userId", t.userId},
                      {"refreshSha256", t.refreshHash},
                      {"issuedAtMs", t.issuedAtMs},
                      {"expired", t.expired}});
  }
  root["accessTokens"] = access;
  ordered_json refresh = ordered_json::array();
  for (const auto& [hash, t] : s.refreshTokens) {
    refresh.push_back({{"sha256", hash}, {"userId", t.userId}, {"deviceId", t.deviceId}, {"issuedAtMs", t.issuedAtMs}});
  }
  root["refreshTokens"] = refresh;
  ordered_json orders = ordered_json::array();
  for (const auto& [no, o] : s.orders) {
    orders.push_back({{"orderNo", o.orderNo},
                      {"userId", o.userId},
                      {"skuType", o.skuType},
                      {"skuCode", o.skuCode},
                      {"amountCents", o.amountCents},
                      {"description", o.description},
                      {"codeUrl", o.codeUrl},
                      {"status", o.status},
                      {"createdAtMs", o.createdAtMs},
                      {"expiresAtMs", o.expiresAtMs},
                      {"paidAt", opt<ordered_json>(o.paidAt)},
                      {"fulfilledAt", opt<ordered_json>(o.fulfilledAt)}});
  }
  root["orders"] = orders;
  root["nextOrderNo"] = s.nextOrderNo;
  ordered_json usage = ordered_json::array();
  // Written in deque order and appended in the same order on load, so the sequence of calls
  // survives a restart.
  for (const auto& u : s.usage) {
    usage.push_back({{"atMs", u.atMs},
                     {"userId", u.userId},
                     {"source", u.source},
                     {"model", u.model},
                     {"inputTokens", u.inputTokens},
                     {"outputTokens", u.outputTokens},
                     {"cachedReadTokens", u.cachedReadTokens},
                     {"cachedWriteTokens", u.cachedWriteTokens},
                     {"tokenCost", u.tokenCost}});
  }
  root["usage"] = usage;
  ordered_json plugins = ordered_json::array();
  for (const auto& p : s.plugins) {
    // The archive is binary and JSON strings are text, hence the Base64. Its SHA-256 is left out
    // here and computed again on load.
    plugins.push_back({{"id", p.id},
                       {"name", p.name},
                       {"version", p.version},
                       {"description", p.description},
                       {"author", p.author},
                       {"category", p.category},
                       {"tags", p.tags},
                       {"status", p.status},
                       {"zipKey", p.zipKey},
                       {"manifest", p.manifestText},
                       {"createdAt", p.createdAt},
                       {"publishedAt", opt<ordered_json>(p.publishedAt)},
                       {"downloadCount", p.downloadCount},
                       {"zipBase64", base64Encode(p.zip)}});
  }
  root["plugins"] = plugins;
  root["nextPluginNo"] = s.nextPluginNo;
  ordered_json block = ordered_json::array();
  for (const auto& e : s.blocklist) {
    block.push_back({{"id", e.id},
                     {"pluginName", e.pluginName},
                     {"versionGlob", e.versionGlob},
                     {"reason", e.reason},
                     {"addedByPhone", e.addedByPhone},
                     {"createdAt", e.createdAt}});
  }
  root["blocklist"] = block;
  root["nextBlockId"] = s.nextBlockId;
  ordered_json releases = ordered_json::array();
  for (const auto& r : s.releases) {
    ordered_json j = {{"version", r.version},
                      {"notes", r.notes},
                      {"force", r.force},
                      {"channels", r.channels},
                      {"platforms", r.platforms},
                      {"pub_date", r.pubDate},
                      {"revoked_versions", r.revokedVersions},
                      {"url", r.url},
                      {"signature", r.signature}};
    // The key is written only when there is a package, because loadState tests for its presence; a
    // null here would make the load fail.
    if (r.package) j["packageBase64"] = base64Encode(*r.package);
    releases.push_back(j);
  }
  root["releases"] = releases;

  // The temporary file sits beside the target, so the rename stays within one directory and the
  // old state remains in place until the new one is fully written.
  std::string tmp = path + ".tmp";
  {
    // The inner block closes this stream before the rename. Truncation drops whatever a failed
    // earlier save left behind.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("无法写入 " + tmp);
    // The replace handler turns invalid UTF-8 into the replacement character; with the default
    // handler one bad byte in a nickname would make the dump throw and no state would be saved.
    out << root.dump(1, ' ', false, ordered_json::error_handler_t::replace) << "\n";
    // Pushes the buffered bytes out now, so that an error such as a full disk shows in the check
    // below instead of being lost in the destructor.
    out.flush();
    if (!out) throw std::runtime_error("写入 " + tmp + " 失败");
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) throw std::runtime_error("无法替换 " + path + ": " + ec.message());
}

// Expects a fresh store: nothing is cleared first, so loading twice would double the usage,
// plugins, blocklist and releases. A throw part way leaves the sections read so far in the store.
bool loadState(Store& s, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Separates a first start, where no file exists yet, from a file that is there but cannot be
    // opened.
    if (!std::filesystem::exists(path)) return false;
    throw std::runtime_error("无法打开");
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed parse becomes null, so broken text and valid JSON that is no object, such as [1], are
  // both refused by the next check.
  json root = parseJsonInput(text).value_or(json(nullptr));
  if (!root.is_object()) throw std::runtime_error("不是有效的 JSON 对象");
  if (root.value("format", 0) != kFormat) throw std::runtime_error("格式版本不受支持");
  try {
    // A missing section counts as an empty array. The loop keeps the returned temporary alive
    // while it runs.
    for (const auto& j : root.value("users", json::array())) {
      User u;
      u.id = str(j, "id");
      u.phone = str(j, "phone");
      u.nickname = optString(j, "nickname");
      u.organizationId = optString(j, "organizationId");
      u.createdAt = str(j, "createdAt");
      u.lastLoginAt = optString(j, "lastLoginAt");
      u.isAdmin = j.value("isAdmin", false);
      u.tierCode = j.value("tierCode", std::string("free"));
      u.tierExpiresAt = optString(j, "tierExpiresAt");
      u.tokenPackBalance = j.value("tokenPackBalance", 0LL);
      u.lifetimeRecharged = j.value("lifetimeRecharged", 0LL);
      u.lifetimeConsumed = j.value("lifetimeConsumed", 0LL);
      // Both values serve as map keys, so an account without them could not be found again.
      if (u.id.empty() || u.phone.empty()) throw std::runtime_error("用户记录缺 id 或 phone");
      // If two records share a phone, the later one takes the index entry while both stay in
      // usersById.
      s.userIdByPhone[u.phone] = u.id;
      s.usersById[u.id] = u;
    }
    // Without a saved counter the numbering follows the count: three accounts give 4.
    s.nextUserNo = root.value("nextUserNo", s.usersById.size() + 1);
    for (const auto& j : root.value("accessTokens", json::array())) {
      // The values are matched to the fields by position, so reordering the struct's members would
      // silently swap the two strings.
      s.accessTokens[str(j, "sha256")] =
          AccessToken{str(j, "userId"), str(j, "refreshSha256"), j.value("issuedAtMs", 0LL), j.value("expired", false)};
    }
    for (const auto& j : root.value("refreshTokens", json::array())) {
      s.refreshTokens[str(j, "sha256")] =
          RefreshToken{str(j, "userId"), str(j, "deviceId"), j.value("issuedAtMs", 0LL)};
    }
    for (const auto& j : root.value("orders", json::array())) {
      Order o;
      o.orderNo = str(j, "orderNo");
      o.userId = str(j, "userId");
      o.skuType = str(j, "skuType");
      o.skuCode = str(j, "skuCode");
      o.amountCents = j.value("amountCents", 0LL);
      o.description = str(j, "description");
      o.codeUrl = str(j, "codeUrl");
      o.status = j.value("status", std::string("pending"));
      o.createdAtMs = j.value("createdAtMs", 0LL);
      o.expiresAtMs = j.value("expiresAtMs", 0LL);
      o.paidAt = optString(j, "paidAt");
      o.fulfilledAt = optString(j, "fulfilledAt");
      s.orders[o.orderNo] = o;
    }
    s.nextOrderNo = root.value("nextOrderNo", 1ULL);
    for (const auto& j : root.value("usage", json::array())) {
      UsageRecord u;
      u.atMs = j.value("atMs", 0LL);
      u.userId = str(j, "userId");
      u.source = str(j, "source");
      u.model = str(j, "model");
      u.inputTokens = j.value("inputTokens", 0LL);
      u.outputTokens = j.value("outputTokens", 0LL);
      u.cachedReadTokens = j.value("cachedReadTokens", 0LL);
      u.cachedWriteTokens = j.value("cachedWriteTokens", 0LL);
      u.tokenCost = j.value("tokenCost", 0LL);
      s.usage.push_back(u);
    }
    for (const auto& j : root.value("plugins", json::array())) {
      Plugin p;
      p.id = str(j, "id");
      p.name = str(j, "name");
      p.version = str(j, "version");
      p.description = str(j, "description");
      p.author = str(j, "author");
      p.category = str(j, "category");
      // Tags that are not strings are skipped, so they do not stop the load.
      for (const auto& t : j.value("tags", json::array()))
        if (t.is_string()) p.tags.push_back(t.get<std::string>());
      p.status = j.value("status", std::string("published"));
      p.zipKey = str(j, "zipKey");
      p.manifestText = str(j, "manifest");
      p.createdAt = str(j, "createdAt");
      p.publishedAt = optString(j, "publishedAt");
      p.downloadCount = j.value("downloadCount", 0LL);
      p.zip = decoded(j, "zipBase64");
      // Computed from the bytes just decoded, so the digest cannot disagree with the archive. It
      // has to happen before the plugin is moved away.
      p.zipSha256 = sha256Hex(p.zip);
      s.plugins.push_back(std::move(p));
    }
    s.nextPluginNo = root.value("nextPluginNo", s.plugins.size() + 1);
    for (const auto& j : root.value("blocklist", json::array())) {
      s.blocklist.push_back(BlockEntry{j.value("id", 0LL), str(j, "pluginName"), str(j, "versionGlob"),
                                       str(j, "reason"), str(j, "addedByPhone"), str(j, "createdAt")});
    }
    // The cast gives the fallback the counter's own signed type; two entries without a saved
    // counter give 3.
    s.nextBlockId = root.value("nextBlockId", static_cast<std::int64_t>(s.blocklist.size()) + 1);
    for (const auto& j : root.value("releases", json::array())) {
      Release r;
      r.version = str(j, "version");
      r.notes = str(j, "notes");
      r.force = j.value("force", false);
      // These fallbacks repeat the defaults of the struct, since the assignment replaces them.
      // Unlike plugin tags, an element that is not a string makes the whole load fail.
      r.channels = j.value("channels", std::vector<std::string>{"stable"});
      r.platforms = j.value("platforms", std::vector<std::string>{"linux-x86_64"});
      r.pubDate = str(j, "pub_date");
      r.revokedVersions = j.value("revoked_versions", std::vector<std::string>{});
      r.url = str(j, "url");
      r.signature = str(j, "signature");
      if (j.contains("packageBase64")) r.package = decoded(j, "packageBase64");
      s.releases.push_back(std::move(r));
    }
  } catch (const json::exception& e) {
    // Only json errors are translated, to keep the header's promise of runtime_error; those thrown
    // inside the block already have that type and pass by.
    throw std::runtime_error(std::string("内容不合法: ") + e.what());
  }
  return true;
}

}  // namespace kb
