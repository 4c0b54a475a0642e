// Update checks, the plugin catalog with its archives, and the runtime archive.
#include "suite_backend.hpp"
#include "util/util.hpp"
#include "util/zip.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>

namespace kbt {
namespace {

// Checks that what the backend advertises is what it serves: release offers, plugin records and
// the runtime manifest are read as JSON, then the package or archive they describe is fetched and
// compared by content, digest or size. The control endpoints put releases and plugins in place,
// and the public or admin endpoints are then asked about them. Tests that need an administrator
// sign in with the number given to the admin option, while auth() stands for an ordinary account.
// Within a test the order of steps matters, because exact counts depend on what was posted or
// refused before.
class ProvisioningTest : public SignedInSuiteTest<ProvisioningTest> {
 public:
  // This number must stay the same as the one the upload and blocklist tests sign in with, and as
  // the addedByPhone value they expect.
  static std::vector<std::string> backendArgs() { return {"--admin", "13900139000"}; }
};

// An empty channel leaves the parameter out altogether, which selects the updater's reply instead
// of the front end's offer. Values go into the query unescaped, so pass only characters that are
// valid there, as in 0.3.0-beta.1.
std::string checkUrl(const std::string& base, const std::string& version, const std::string& channel) {
  std::string u = base + "/api/updates/check?platform=linux-x86_64&version=" + version;
  if (!channel.empty()) u += "&channel=" + channel;
  return u;
}

TEST_F(ProvisioningTest, UpdateCheckWithAndWithoutChannel) {
  // With no release left, both forms of the check must answer 204; this also keeps releases from
  // elsewhere out of the comparisons below.
  control(*backend, "DELETE", "/__control/updates");
  EXPECT_EQ(get(checkUrl(url(), "0.1.16", "stable")).status, 204);
  EXPECT_EQ(get(checkUrl(url(), "0.1.16", "")).status, 204);

  // The packageBase64 field below has to encode exactly this text, since the downloaded package is
  // compared with it byte for byte. Change both together.
  std::string package = "new kelvro executable bytes";
  std::string minisig =
      "untrusted comment: signature from minisign secret key\nRWQAAAAAAAAAAA==\ntrusted comment: timestamp:1\nAAAA\n";
  // This release names neither channel, force nor revoked versions, so the offer read back also
  // proves the defaults: stable, false and an empty list.
  control(*backend, "POST", "/__control/updates",
          {{"version", "0.2.0"},
           {"notes", "## 新功能\n- 更快"},
           {"pub_date", "2025-03-01T00:00:00Z"},
           {"minisig", minisig},
           {"packageBase64", "bmV3IGtlbHZybyBleGVjdXRhYmxlIGJ5dGVz"}});
  // The second release brings a ready signature and address instead of a minisig text and a
  // package, which is the other way to describe one.
  control(*backend, "POST", "/__control/updates",
          {{"version", "0.3.0-beta.1"},
           {"channel", "canary"},
           {"force", true},
           {"revoked_versions", {"0.2.0"}},
           {"signature", "c2ln"},
           {"url", "http://127.0.0.1:1/never"}});

  // The front end's offer: bare JSON, no envelope, no sign-in.
  HttpReply stable = get(checkUrl(url(), "0.1.16", "stable"));
  ASSERT_EQ(stable.status, 200) << stable.body;
  json offer = stable.bodyJson();
  EXPECT_FALSE(offer.contains("data"));
  EXPECT_EQ(offer["version"], "0.2.0");
  EXPECT_EQ(offer["notes"], "## 新功能\n- 更快");
  EXPECT_EQ(offer["force"], false);
  EXPECT_EQ(offer["channel"], "stable");
  EXPECT_EQ(offer["pub_date"], "2025-03-01T00:00:00Z");
  EXPECT_EQ(offer["revoked_versions"], json::array());

  json canary = get(checkUrl(url(), "0.1.16", "canary")).bodyJson();
  EXPECT_EQ(canary["version"], "0.3.0-beta.1");
  EXPECT_EQ(canary["channel"], "canary");
  EXPECT_EQ(canary["force"], true);
  EXPECT_EQ(canary["revoked_versions"], json::array({"0.2.0"}));

  // A client on 0.2.0 already has the newest stable release, so it gets 204 even though
  // 0.3.0-beta.1 waits in canary. An unknown channel is a 400, not a quiet "no update".
  EXPECT_EQ(get(checkUrl(url(), "0.2.0", "stable")).status, 204);
  EXPECT_EQ(get(checkUrl(url(), "0.1.16", "nightly")).status, 400);

  // The updater's release description: stable first, with the signature and the package address.
  HttpReply upd = get(checkUrl(url(), "0.1.16", ""));
  ASSERT_EQ(upd.status, 200) << upd.body;
  json rel = upd.bodyJson();
  // Both releases are newer than 0.1.16, yet 0.2.0 has to win over the higher 0.3.0-beta.1 because
  // it is stable.
  EXPECT_EQ(rel["version"], "0.2.0");
  EXPECT_EQ(rel["pub_date"], "2025-03-01T00:00:00Z");
  EXPECT_EQ(rel["notes"], "## 新功能\n- 更快");
  // Counting the keys pins the reply to version, pub_date, notes, url and signature; a field of
  // the other format, such as force, would make it six and fail.
  std::vector<std::string> keys;
  for (auto& [k, v] : rel.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 5u);
  HttpReply pkg = get(rel["url"].get<std::string>());
  EXPECT_EQ(pkg.status, 200);
  EXPECT_EQ(pkg.body, package);
  // The minisig text is served Base64-encoded whole.
  EXPECT_EQ(rel["signature"], kb::base64Encode(minisig));

  // Past every stable release, the updater gets the canary one with the given address.
  json later = get(checkUrl(url(), "0.2.0", "")).bodyJson();
  EXPECT_EQ(later["version"], "0.3.0-beta.1");
  EXPECT_EQ(later["url"], "http://127.0.0.1:1/never");
  // A signature given directly comes back unchanged, without the extra Base64 step that the
  // minisig text goes through.
  EXPECT_EQ(later["signature"], "c2ln");
  // The releases were posted without a platform, and a Windows client on an old version is still
  // offered nothing.
  EXPECT_EQ(get(url() + "/api/updates/check?platform=windows-x86_64&version=0.1.16").status, 204);
}

// Compares three views of one archive for each listed plugin: the list entry gives the size, the
// detail gives the digest and manifest, and the download gives the bytes.
TEST_F(ProvisioningTest, PluginDownloadMatchesTheDetailDigest) {
  // Browse and download without a bearer token, as the host does.
  HttpReply list = get(url() + "/api/marketplace/plugins?page=1&size=200");
  ASSERT_EQ(list.status, 200);
  json plugins = list.bodyJson()["data"]["plugins"];
  // Stops here on a short list, because the loop below would otherwise pass without checking
  // anything.
  ASSERT_GE(plugins.size(), 2u);
  for (const auto& p : plugins) {
    SCOPED_TRACE(p["name"].get<std::string>());
    // The tags are a string that itself holds JSON, so they are parsed a second time; the same
    // goes for the manifest below.
    EXPECT_TRUE(json::parse(p["tags"].get<std::string>()).is_array());
    std::string id = p["id"];
    json detail = get(url() + "/api/marketplace/plugins/" + id).bodyJson()["data"];
    std::string zip = get(url() + "/api/marketplace/plugins/" + id + "/download").body;
    EXPECT_EQ(sha256Hex(zip), detail["zipSha256"]);
    EXPECT_EQ(zip.size(), p["zipSizeBytes"].get<std::size_t>());
    json manifest = json::parse(detail["manifest"].get<std::string>());
    EXPECT_EQ(manifest["name"], p["name"]);
    auto files = kb::readZip(zip);
    ASSERT_TRUE(files.has_value());
    bool found = false;
    // The archive keeps its files in a folder named after the plugin, so unit-convert must contain
    // unit-convert/manifest.json.
    for (const auto& f : *files) found = found || f.name == p["name"].get<std::string>() + "/manifest.json";
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(get(url() + "/api/marketplace/plugins/plg_9999/download").status, 404);
}

TEST_F(ProvisioningTest, PublishedPluginAppearsInSearchUpdatesAndCounts) {
  json rec =
      control(*backend, "POST", "/__control/plugins",
              {{"name", "unit-convert"},
               {"version", "2.0.0"},
               {"description", "单位换算"},
               {"category", "tools"},
               {"files", {{"skills/convert.md", "---\nname: convert\ndescription: 换算\n---\n\n换算 $ARG1\n"}}}});
  std::string id = rec["id"];
  // The upper-case search term must still find unit-convert, so the match ignores case.
  json found =
      get(url() + "/api/marketplace/plugins?page=1&size=200&category=tools&search=UNIT").bodyJson()["data"]["plugins"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], id);

  // Two names are asked about and one entry comes back: an unknown name is left out rather than
  // failing the request.
  HttpReply upd = postJson(url() + "/api/marketplace/plugins/check-updates", json::array({"unit-convert", "nope"}));
  json latest = upd.bodyJson()["data"]["latest"];
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0]["latestVersion"], "2.0.0");
  EXPECT_EQ(latest[0]["id"], id);

  // Reporting the installation is what raises the counter here; the test never downloads the
  // archive, and one report must give exactly 1.
  EXPECT_EQ(postRaw(url() + "/api/marketplace/plugins/" + id + "/installed", "", auth()).status, 200);
  json detail = get(url() + "/api/marketplace/plugins/" + id).bodyJson()["data"];
  EXPECT_EQ(detail["downloadCount"], 1);

  // The endpoint takes a bare array of names, so an object is refused.
  EXPECT_EQ(postJson(url() + "/api/marketplace/plugins/check-updates", {{"names", 1}}).status, 400);
}

// Follows an uploaded plugin from refusal for an ordinary account, through the pending state, to
// publication by an administrator.
TEST_F(ProvisioningTest, AdminUploadAndPublish) {
  Session admin = signIn(*backend, "13900139000");
  // The modes are octal, and the folder is an entry of its own with a trailing slash and no
  // content.
  std::vector<kb::ZipEntry> entries = {
      {"todo-list/", "", 0755},
      {"todo-list/manifest.json", R"({"name":"todo-list","version":"0.1.0","description":"待办"})", 0644}};
  std::string zip = kb::buildZip(entries);

  // Only administrators may upload.
  HttpReply refused = postFile(url() + "/api/admin/marketplace/plugins", "zipFile", "todo.zip", zip, auth());
  // The same bytes are accepted from the administrator below, so the 403 is about the account and
  // not the archive.
  EXPECT_EQ(refused.status, 403);

  HttpReply up =
      postFile(url() + "/api/admin/marketplace/plugins", "zipFile", "todo.zip", zip, {bearer(admin.accessToken)});
  ASSERT_EQ(up.status, 200) << up.body;
  json rec = up.bodyJson()["data"];
  EXPECT_EQ(rec["name"], "todo-list");
  EXPECT_EQ(rec["version"], "0.1.0");
  EXPECT_EQ(rec["status"], "pending");
  // The digest must be that of the uploaded bytes, so the archive may not be repacked on the way
  // in.
  EXPECT_EQ(rec["zipSha256"], sha256Hex(zip));
  EXPECT_TRUE(rec["zipKey"].is_string());
  std::string id = rec["id"];
  // A pending plugin looks absent to the public endpoint until the PATCH below publishes it.
  EXPECT_EQ(get(url() + "/api/marketplace/plugins/" + id).status, 404);

  HttpRequest patch{"PATCH",
                    url() + "/api/admin/marketplace/plugins/" + id,
                    R"({"status":"published"})",
                    true,
                    {bearer(admin.accessToken), "Content-Type: application/json"}};
  EXPECT_EQ(send(patch).status, 200);
  EXPECT_EQ(get(url() + "/api/marketplace/plugins/" + id).bodyJson()["data"]["zipSha256"], sha256Hex(zip));

  // One input is no zip at all, the other is a valid zip without a manifest. Both must end in the
  // same error code.
  for (const auto& bad : std::vector<std::string>{"not a zip", kb::buildZip({{"readme.txt", "no manifest", 0644}})}) {
    HttpReply r =
        postFile(url() + "/api/admin/marketplace/plugins", "zipFile", "bad.zip", bad, {bearer(admin.accessToken)});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.bodyJson()["data"]["errorCode"], "BadArchive");
  }
}

TEST_F(ProvisioningTest, BlocklistIsPublicAndAdministered) {
  Session admin = signIn(*backend, "13900139000");
  // The public list is later compared with this whole object, so an extra field there, such as who
  // added the entry, would fail the test.
  json entry = {{"pluginName", "evil-plugin"}, {"versionGlob", "<=1.5.0"}, {"reason", "会上传剪贴板内容"}};
  // The refused post must store nothing, which the count of one entry further down confirms.
  EXPECT_EQ(postJson(url() + "/api/admin/marketplace/blocklist", entry, auth()).status, 403);
  ASSERT_EQ(postJson(url() + "/api/admin/marketplace/blocklist", entry, {bearer(admin.accessToken)}).status, 200);

  HttpReply pub = get(url() + "/api/marketplace/blocklist");
  ASSERT_EQ(pub.status, 200);
  json data = pub.bodyJson()["data"];
  EXPECT_TRUE(data["fetchedAt"].is_string());
  ASSERT_EQ(data["entries"].size(), 1u);
  EXPECT_EQ(data["entries"][0], entry);

  json adminList =
      get(url() + "/api/admin/marketplace/blocklist", {bearer(admin.accessToken)}).bodyJson()["data"]["entries"];
  ASSERT_EQ(adminList.size(), 1u);
  EXPECT_EQ(adminList[0]["addedByPhone"], "13900139000");
  // The id is a number in the list but becomes part of the path for the DELETE below.
  std::string id = std::to_string(adminList[0]["id"].get<long long>());

  // Each entry has one fault: an upper-case letter in the name, a version pattern starting with a
  // tilde, or a reason made only of a space.
  for (const json& bad : {json{{"pluginName", "Evil"}, {"versionGlob", "*"}, {"reason", "x"}},
                          json{{"pluginName", "evil"}, {"versionGlob", "~1.2.3"}, {"reason", "x"}},
                          json{{"pluginName", "evil"}, {"versionGlob", "*"}, {"reason", " "}}}) {
    EXPECT_EQ(postJson(url() + "/api/admin/marketplace/blocklist", bad, {bearer(admin.accessToken)}).status, 400)
        << bad;
  }

  HttpRequest del{"DELETE", url() + "/api/admin/marketplace/blocklist/" + id, "", false, {bearer(admin.accessToken)}};
  EXPECT_EQ(send(del).status, 200);
  EXPECT_TRUE(get(url() + "/api/marketplace/blocklist").bodyJson()["data"]["entries"].empty());
}

TEST_F(ProvisioningTest, RuntimeArchiveMatchesTheManifestAndRuns) {
  // The manifest needs a sign-in, while the archive it points to is fetched below without a token.
  EXPECT_EQ(get(url() + "/api/runtime/manifest").status, 401);
  HttpReply m = get(url() + "/api/runtime/manifest", auth());
  ASSERT_EQ(m.status, 200);
  // A missing platform yields null here rather than an exception, so the next check reports it
  // together with the whole reply.
  json entry = m.bodyJson()["data"]["platforms"]["linux-x86_64"];
  ASSERT_TRUE(entry.is_object()) << m.body;
  EXPECT_TRUE(entry["mirrors"].is_array());
  HttpReply archive = get(entry["url"].get<std::string>());
  ASSERT_EQ(archive.status, 200);
  EXPECT_EQ(sha256Hex(archive.body), entry["sha256"]);
  EXPECT_EQ(archive.body.size(), entry["sizeBytes"].get<std::size_t>());

  auto files = kb::readZip(archive.body);
  ASSERT_TRUE(files.has_value());
  // The process id keeps parallel runs apart, and the removal below clears what an earlier process
  // with the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("kelvro-runtime-test-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::map<std::string, unsigned> modes;
  for (const auto& f : *files) {
    modes[f.name] = f.mode;
    auto path = dir / f.name;
    if (f.isDir) {
      std::filesystem::create_directories(path);
      continue;
    }
    // The parent is created here as well, so unpacking does not depend on the archive listing a
    // folder before its files.
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement. The content is therefore complete
    // before the program is run, and Linux would refuse to execute a file still open for writing.
    std::ofstream(path, std::ios::binary) << f.content;
    // A newly written file is not executable, so without the archive's mode the programs below
    // could not start.
    chmod(path.c_str(), f.mode);
  }
  // A name absent from the archive reads as mode 0 from the map, so this catches missing programs
  // as well as wrong modes.
  for (const char* exe : {"python/bin/python3", "bin/uv", "bin/uvx"}) EXPECT_EQ(modes[exe], 0755u) << exe;

  // Returns the command's standard output. If the pipe cannot be opened the result is empty, and
  // the comparisons below fail.
  auto run = [](const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
  };
  EXPECT_EQ(run((dir / "python/bin/python3").string() + " -c 'print(6*7)'"), "42\n");
  // Searching backwards from position 0 is a prefix test. The space after the name matters, since
  // "uv" alone would also accept the output of uvx.
  EXPECT_EQ(run((dir / "bin/uv").string() + " --version").rfind("uv ", 0), 0u);
  EXPECT_EQ(run((dir / "bin/uvx").string() + " --version").rfind("uvx ", 0), 0u);
  std::filesystem::remove_all(dir);

  // The manifest can be scripted to lack the entry.
  control(*backend, "POST", "/__control/runtime", {{"omitEntry", true}});
  EXPECT_TRUE(get(url() + "/api/runtime/manifest", auth()).bodyJson()["data"]["platforms"].empty());
  // Takes back the scripted omission so it does not outlast this test.
  control(*backend, "DELETE", "/__control/runtime");
}

}  // namespace
}  // namespace kbt
