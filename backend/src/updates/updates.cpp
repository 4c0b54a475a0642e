/*
 * Answers update checks, package downloads and requests for the runtime manifest out of data held
 * in Store. publishRelease validates a definition and puts it in store.releases; check then lets
 * newest choose among those entries by platform, channel and version, and shapes the choice into
 * one of two JSON replies. When a release carries its own bytes, packageUrl points the client at
 * the route that package serves. loadRuntimeArchive sets the runtime archive and its hash
 * together, manifest describes them and archive sends the bytes; an empty archive counts as none
 * loaded.
 */
#include "updates/updates.hpp"

#include "util/util.hpp"

#include <fstream>
#include <iterator>

namespace kb {

namespace {

bool has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// An explicit url wins over stored package bytes. The version is percent-encoded so that it stays
// one path segment: "1.0+b" becomes "1.0%2Bb". With neither source the result is an empty string,
// not an error.
std::string packageUrl(const Store& store, const Release& r) {
  if (!r.url.empty()) return r.url;
  if (r.package) return store.origin() + "/api/updates/package/" + percentEncode(r.version);
  return "";
}

// Returns a pointer into store.releases, or null when nothing qualifies, so the result must not be
// kept across a publish, which erases and appends entries.
const Release* newest(const Store& store, const std::string& platform, const std::string& current,
                      const std::vector<std::string>& channels) {
  const Release* best = nullptr;
  for (const auto& r : store.releases) {
    // The version must be strictly greater than the caller's, so an equal or older release is
    // never offered as an update.
    if (!has(r.platforms, platform) || compareVersions(r.version, current) <= 0) continue;
    bool inChannel = false;
    for (const auto& c : channels) inChannel = inChannel || has(r.channels, c);
    if (!inChannel) continue;
    // The strict comparison keeps the earlier entry when two versions compare equal, as "1.2" and
    // "1.2.0" do.
    if (!best || compareVersions(r.version, best->version) > 0) best = &r;
  }
  return best;
}

Response noUpdate() {
  Response r;
  r.status = 204;
  return r;
}

// The presence of the channel parameter selects the reply format: with it the front end's fields,
// without it the updater's fields with url and signature. An empty channel value counts as present
// and is rejected.
Response check(Ctx& ctx) {
  const auto& q = ctx.req().query;
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = q.find(k);
    if (it == q.end()) return std::nullopt;
    return it->second;
  };
  auto platform = get("platform");
  auto version = get("version");
  if (!platform || platform->empty()) throw ApiError(400, "缺少 platform 参数", "BadRequest");
  if (!version || version->empty()) throw ApiError(400, "缺少 version 参数", "BadRequest");
  auto channel = get("channel");
  if (channel) {
    // The front end's offer: bare JSON, 204 when there is nothing newer.
    if (*channel != "stable" && *channel != "canary")
      throw ApiError(400, "channel 只能是 stable 或 canary", "BadRequest");
    // A canary client also sees stable releases and gets the highest version of both: with stable
    // 1.3 and canary 1.2 it is offered 1.3.
    std::vector<std::string> channels = {"stable"};
    if (*channel == "canary") channels.push_back("canary");
    const Release* r = newest(ctx.store, *platform, *version, channels);
    if (!r) return noUpdate();
    ordered_json j;
    j["version"] = r->version;
    j["notes"] = r->notes;
    j["force"] = r->force;
    // Reports the requested channel if the release belongs to it. A canary client that is offered
    // a stable-only release therefore reads "stable".
    j["channel"] = has(r->channels, *channel) ? *channel : std::string("stable");
    j["pub_date"] = r->pubDate;
    j["revoked_versions"] = r->revokedVersions;
    return jsonResponse(200, dumpJson(j));
  }
  // The host's updater: its release description. Stable releases first; a canary
  // release only when no stable one is newer.
  const Release* r = newest(ctx.store, *platform, *version, {"stable"});
  // Unlike the branch above, this is a fallback and not a merge: with stable 1.1 and canary 1.2, a
  // client on 1.0 gets 1.1.
  if (!r) r = newest(ctx.store, *platform, *version, {"canary"});
  if (!r) return noUpdate();
  ordered_json j;
  j["version"] = r->version;
  j["notes"] = r->notes;
  j["pub_date"] = r->pubDate;
  j["url"] = packageUrl(ctx.store, *r);
  j["signature"] = r->signature;
  return jsonResponse(200, dumpJson(j));
}

// A release that has a matching version but no stored bytes is passed over and ends in the same
// 404 as an unknown version.
Response package(Ctx& ctx) {
  for (const auto& r : ctx.store.releases) {
    if (r.version == ctx.params.at(0) && r.package) {
      Response res;
      res.headers = {{"Content-Type", "application/octet-stream"}};
      res.body = *r.package;
      return res;
    }
  }
  throw ApiError(404, "更新包不存在", "NotFound");
}

Response manifest(Ctx& ctx) {
  // The result is unused; the call comes first so that anything it throws ends the request before
  // the manifest is built.
  ctx.user();
  const Store& s = ctx.store;
  // Anything but an object in the override is treated as empty, which lets the lookups below test
  // for keys alone. Each read of o[...] is guarded by contains because the const operator[] needs
  // an existing key.
  const json& o = s.runtimeOverride.is_object() ? s.runtimeOverride : json::object();
  ordered_json data;
  data["latestVersion"] = o.contains("latestVersion") ? ordered_json(o["latestVersion"]) : ordered_json("3.11.2");
  ordered_json platforms = ordered_json::object();
  // An object under "platforms" replaces the whole map. Otherwise one entry is built from the
  // loaded archive, with url, mirrors, sha256 and sizeBytes each open to override. With no
  // archive, or with omitEntry true, platforms stays an empty object.
  if (o.contains("platforms") && o["platforms"].is_object()) {
    platforms = o["platforms"];
  } else if (!s.runtimeArchive.empty() && !o.value("omitEntry", false)) {
    ordered_json entry;
    entry["url"] = o.contains("url") ? ordered_json(o["url"])
                                     : ordered_json(s.origin() + "/api/runtime/archive/" + kRuntimePlatform + ".zip");
    entry["mirrors"] = o.contains("mirrors") ? ordered_json(o["mirrors"]) : ordered_json::array();
    entry["sha256"] = o.contains("sha256") ? ordered_json(o["sha256"]) : ordered_json(s.runtimeArchiveSha256);
    entry["sizeBytes"] = o.contains("sizeBytes") ? ordered_json(o["sizeBytes"]) : ordered_json(s.runtimeArchive.size());
    platforms[kRuntimePlatform] = entry;
  }
  data["platforms"] = platforms;
  return envelope(data);
}

Response archive(Ctx& ctx) {
  if (ctx.params.at(0) != std::string(kRuntimePlatform) + ".zip" || ctx.store.runtimeArchive.empty()) {
    throw ApiError(404, "运行时压缩包不存在", "NotFound");
  }
  Response r;
  r.headers = {{"Content-Type", "application/zip"}};
  r.body = ctx.store.runtimeArchive;
  return r;
}

// The fallback applies just to a missing key; an empty array stays empty and null is an error. A
// single string becomes a list of one, so "channel": "canary" gives {"canary"}.
std::vector<std::string> stringArray(const json& def, const char* key, std::vector<std::string> fallback) {
  if (!def.contains(key)) return fallback;
  if (def[key].is_string()) return {def[key].get<std::string>()};
  if (!def[key].is_array()) throw ApiError(400, std::string(key) + " 必须是字符串数组", "BadRequest");
  std::vector<std::string> out;
  for (const auto& v : def[key]) {
    if (!v.is_string()) throw ApiError(400, std::string(key) + " 必须是字符串数组", "BadRequest");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// All checks run on a local Release before the store is touched, so a rejected definition leaves
// an already published version in place.
ordered_json publishRelease(Store& store, const json& def) {
  if (!def.is_object()) throw ApiError(400, "请求体必须是 JSON 对象", "BadRequest");
  Release r;
  r.version = trim(requireString(def, "version", "缺少 version"));
  if (r.version.empty()) throw ApiError(400, "version 不能为空", "BadRequest");
  if (def.contains("notes") && def["notes"].is_string()) r.notes = def["notes"].get<std::string>();
  if (def.contains("force")) {
    if (!def["force"].is_boolean()) throw ApiError(400, "force 必须是布尔值", "BadRequest");
    r.force = def["force"].get<bool>();
  }
  // "channels" takes precedence when both spellings are present.
  r.channels = stringArray(def, def.contains("channels") ? "channels" : "channel", {"stable"});
  for (const auto& c : r.channels) {
    if (c != "stable" && c != "canary") throw ApiError(400, "channel 只能是 stable 或 canary", "BadRequest");
  }
  r.platforms = stringArray(def, "platforms", {kRuntimePlatform});
  r.pubDate = def.contains("pub_date") && def["pub_date"].is_string() ? def["pub_date"].get<std::string>() : isoNow();
  r.revokedVersions = stringArray(def, "revoked_versions", {});
  if (def.contains("url") && def["url"].is_string()) r.url = def["url"].get<std::string>();
  if (def.contains("signature") && def["signature"].is_string()) r.signature = def["signature"].get<std::string>();
  // Comes after "signature" on purpose: minisig text, once Base64-encoded, overrides a signature
  // given directly.
  if (def.contains("minisig") && def["minisig"].is_string())
    r.signature = base64Encode(def["minisig"].get<std::string>());
  if (def.contains("packageBase64")) {
    // A non-string value takes the same path as undecodable text, so both end in the 400 below.
    auto bytes =
        def["packageBase64"].is_string() ? base64Decode(def["packageBase64"].get<std::string>()) : std::nullopt;
    if (!bytes) throw ApiError(400, "packageBase64 不是有效的 Base64", "BadRequest");
    r.package = std::move(*bytes);
  }
  // Publishing a version again replaces it.
  std::erase_if(store.releases, [&](const Release& old) { return old.version == r.version; });
  // r is moved only after the erase above has finished comparing against r.version; from here on
  // the release must be read through back().
  store.releases.push_back(std::move(r));
  return releaseJson(store, store.releases.back());
}

ordered_json releaseJson(const Store& store, const Release& r) {
  ordered_json j;
  j["version"] = r.version;
  j["notes"] = r.notes;
  j["force"] = r.force;
  j["channels"] = r.channels;
  j["platforms"] = r.platforms;
  j["pub_date"] = r.pubDate;
  j["revoked_versions"] = r.revokedVersions;
  j["url"] = packageUrl(store, r);
  j["signature"] = r.signature;
  j["packageBytes"] = r.package ? r.package->size() : 0;
  return j;
}

bool loadRuntimeArchive(Store& store, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return false;
  // The hash is taken before the move, which leaves bytes in an unspecified state. Both failure
  // returns come earlier, so a failed load keeps the previous archive and hash.
  store.runtimeArchiveSha256 = sha256Hex(bytes);
  store.runtimeArchive = std::move(bytes);
  return true;
}

void registerUpdateRoutes(Router& router) {
  router.addSync("GET", "/api/updates/check", check);
  router.addSync("GET", "/api/updates/package/{}", package);
  router.addSync("GET", "/api/runtime/manifest", manifest);
  router.addSync("GET", "/api/runtime/archive/{}", archive);
}

}  // namespace kb
