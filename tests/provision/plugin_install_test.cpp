// plugin_download_and_install through the command mechanism, against the loopback server.
#include "download_fixture.hpp"

using namespace std::string_literals;

namespace kelvro::test {
namespace {

// Installs small plugin archives from a loopback server through the command and checks three
// things together: the answer, the events sent on the way, and the files in the plugins folder.
// The fixture serves two versions of one plugin, so a test can install the first and then try to
// replace it. After a failed attempt the first version has to be there unchanged. A derived
// fixture starts the host with a small byte limit to test where downloading and unpacking stop.
class PluginInstall : public DownloadFixture {
 protected:
  // The options are handed on to the host, which is how the derived fixture sets its limit.
  explicit PluginInstall(std::map<std::string, std::string> options = {}) : DownloadFixture(std::move(options)) {
    // Version 1 has a file that version 2 lacks, so a merge of the two folders could be told from
    // a replacement.
    v1_ = zip_bytes([](ZipBuilder& z) {
      z.dir("demo/").file("demo/manifest.json", R"({"name":"demo","version":"1"})").file("demo/old-only.txt", "old");
    });
    // Version 2 adds an executable script and a nested folder, for the checks on file modes and
    // subfolders.
    v2_ = zip_bytes([](ZipBuilder& z) {
      z.dir("demo/")
          .file("demo/manifest.json", R"({"name":"demo","version":"2"})")
          .file("demo/bin/server", "#!/bin/sh\necho up\n", ZipBuilder::Deflate, 0755)
          .file("demo/skills/a.md", "# skill");
    });
    serve("v1.zip", v1_);
    serve("v2.zip", v2_);
  }
  // The digest is passed separately from the path, so a test can send one that does not match.
  Outcome install(const std::string& path, const std::string& sha, const std::string& name = "demo") {
    return call("plugin_download_and_install",
                ojson{{"args", {{"download_url", url(path)}, {"expected_sha256", sha}, {"plugin_name", name}}}});
  }
  stdfs::path plugins() const { return host_.documents() / "kelvro/plugins"; }
  std::string v1_, v2_;
};

TEST_F(PluginInstall, InstallThenUpgradeReplacesTheWholeFolder) {
  auto first = install("/files/v1.zip", sha256_hex(v1_));
  ASSERT_TRUE(first.answer.ok) << first.answer.error;
  // A file added after the install belongs to neither archive. It has to vanish with the upgrade,
  // like old-only.txt.
  write_file(plugins() / "demo/.kelvro-source.json", "{}");

  auto o = install("/files/v2.zip", sha256_hex(v2_));
  ASSERT_TRUE(o.answer.ok) << o.answer.error;
  const auto root = plugins() / "demo";
  // The reported size is the sum of the unpacked files, 29 + 18 + 7 = 54 bytes here. Folders add
  // nothing, and the size of the archive plays no part.
  const std::uint64_t size =
      R"({"name":"demo","version":"2"})"s.size() + "#!/bin/sh\necho up\n"s.size() + "# skill"s.size();
  EXPECT_EQ(o.answer.value.dump(), ojson({{"plugin_root", root.string()}, {"size_bytes", size}}).dump());
  EXPECT_EQ(tree(root), (std::vector<std::string>{"bin/", "bin/server", "manifest.json", "skills/", "skills/a.md"}));
  // Running the script shows that the mode 0755 stored in the archive was applied.
  EXPECT_EQ(run_ok({(root / "bin/server").string()}), "up\n");
  // Nothing but the plugin's folder is left in the plugins folder.
  EXPECT_EQ(tree(plugins()).front(), "demo/");
  // Iterating over the folder also counts hidden names, so a leftover download or staging folder
  // would raise the number above 1.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(plugins()), stdfs::directory_iterator()), 1);

  auto ph = phases(o.events);
  EXPECT_EQ(ph.front(), "started");
  EXPECT_EQ(std::vector<std::string>(ph.end() - 3, ph.end()),
            (std::vector<std::string>{"verifying", "extracting", "done"}));
  EXPECT_EQ(o.events.back().dump(),
            ojson({{"phase", "done"}, {"plugin_root", root.string()}, {"size_bytes", size}}).dump());
  // The fourth event from the end comes just before verifying. It has to report the whole archive,
  // counted in compressed bytes.
  EXPECT_EQ(o.events[o.events.size() - 4]["received"], v2_.size());
}

TEST_F(PluginInstall, NamesAreCheckedBeforeTheDiskIsTouched) {
  // A parent path, a leading dot, a space, an empty name and 65 characters are each refused.
  for (const std::string& bad : std::vector<std::string>{"../x", ".hidden", "a b", "", std::string(65, 'n')}) {
    SCOPED_TRACE(bad);
    auto o = install("/files/v1.zip", sha256_hex(v1_), bad);
    EXPECT_EQ(o.answer.error, "plugin_name 不合法: " + bad);
    EXPECT_TRUE(o.events.empty());
  }
  EXPECT_FALSE(stdfs::exists(host_.documents() / "kelvro"));
  // No request reached the server either, so the name is checked before the download.
  EXPECT_EQ(server_.requests(), 0);
  auto ok = install("/files/v1.zip", sha256_hex(v1_), "my-plugin_1.0");
  EXPECT_TRUE(ok.answer.ok) << ok.answer.error;
  // The archive's own top folder is demo, yet the files land under the requested name: the leading
  // folder is replaced by plugin_name.
  EXPECT_TRUE(stdfs::exists(plugins() / "my-plugin_1.0/manifest.json"));
}

TEST_F(PluginInstall, NotFoundSendsNoEvent) {
  auto o = install("/nothing.zip", sha256_hex(v1_));
  EXPECT_EQ(o.answer.error, "HTTP 404 Not Found from " + url("/nothing.zip"));
  EXPECT_TRUE(o.events.empty());
  // The download is kept under this hidden name in the plugins folder, beside the installed
  // plugins.
  EXPECT_FALSE(stdfs::exists(plugins() / ".demo.zip.download"));
}

TEST_F(PluginInstall, TotalIsOneWithoutLength) {
  auto o = install("/chunked/v1.zip", sha256_hex(v1_));
  ASSERT_TRUE(o.answer.ok) << o.answer.error;
  // A chunked reply announces no length, and the events then give 1 as the total.
  for (const auto& e : o.events)
    if (e["phase"] == "started" || e["phase"] == "progress") {
      EXPECT_EQ(e["total"], 1);
    }
}

TEST_F(PluginInstall, DigestMismatchKeepsTheInstalledVersion) {
  ASSERT_TRUE(install("/files/v1.zip", sha256_hex(v1_)).answer.ok);
  std::string upper = sha256_hex(v2_);
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is right but for a trailing space. Nothing is trimmed, so it counts as a mismatch,
  // whereas the upper case form at the end is accepted.
  auto bad = install("/files/v2.zip", sha256_hex(v2_) + " ");
  EXPECT_EQ(bad.answer.error, "sha256 不匹配 — 实际 " + sha256_hex(v2_) + " vs 期望 " + sha256_hex(v2_) + " ");
  EXPECT_FALSE(stdfs::exists(plugins() / ".demo.zip.download"));
  EXPECT_EQ(read_file(plugins() / "demo/manifest.json"), R"({"name":"demo","version":"1"})");
  EXPECT_TRUE(install("/files/v2.zip", upper).answer.ok);
}

TEST_F(PluginInstall, BrokenArchiveKeepsTheInstalledVersion) {
  ASSERT_TRUE(install("/files/v1.zip", sha256_hex(v1_)).answer.ok);
  // Apart from the text that is no zip at all, each archive starts with a valid manifest, so a
  // good first entry must not be enough to replace the installed version.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {zip_bytes([](ZipBuilder& z) { z.file("demo/manifest.json", "{}").file("demo/../../escape.txt", "x"); }),
       "解压失败: 非法 zip entry: demo/../../escape.txt"},
      {zip_bytes(
           [](ZipBuilder& z) { z.file("demo/manifest.json", "{}").symlink("demo/key", "/home/user/.ssh/id_rsa"); }),
       "解压失败: 非法 zip entry: demo/key"},
      {"PK not really a zip", ""},
      // 10 MiB of zeros deflate to a few kilobytes; the entry claims 16 bytes.
      {with_declared_size(zip_bytes([](ZipBuilder& z) {
                            // Entries are counted from 0, so big.bin is entry 1. It unpacks to
                            // 10485760 bytes against the 16 it declares, and the mismatch has to
                            // stop the install.
                            z.file("demo/manifest.json", "{}").file("demo/big.bin", std::string(10 << 20, '\0'));
                          }),
                          "demo/big.bin", 16),
       "解压失败: zip entry 1 读失败: 解压出的数据与声明的大小 16 字节不符"},
  };
  for (const auto& [bytes, text] : broken) {
    serve("broken.zip", bytes);
    auto o = install("/files/broken.zip", sha256_hex(bytes));
    ASSERT_FALSE(o.answer.ok);
    // A case without a full text is compared by its prefix, which leaves the details of the parse
    // error open.
    if (!text.empty()) {
      EXPECT_EQ(o.answer.error, text);
    } else {
      EXPECT_EQ(o.answer.error.rfind("解压失败: zip parse 失败: ", 0), 0u) << o.answer.error;
    }
    EXPECT_EQ(read_file(plugins() / "demo/manifest.json"), R"({"name":"demo","version":"1"})");
    // The whole tree is compared after each archive, so partly unpacked files would show up too.
    EXPECT_EQ(tree(plugins()), (std::vector<std::string>{"demo/", "demo/manifest.json", "demo/old-only.txt"}));
  }
  // This is where demo/../../escape.txt would land when resolved from the plugins folder.
  EXPECT_FALSE(stdfs::exists(plugins().parent_path() / "escape.txt"));
}

// With a lower byte limit given to the host: what an install may download and unpack.
class PluginInstallLimit : public PluginInstall {
 protected:
  // 65536 bytes. The same limit applies to the bytes downloaded and to the total unpacked.
  static constexpr std::uint64_t kLimit = 64 * 1024;
  PluginInstallLimit() : PluginInstall({{"headless", "1"}, {"plugin-install-limit", std::to_string(kLimit)}}) {}
};

TEST_F(PluginInstallLimit, DownloadsAndUnpackingStopAtTheLimit) {
  ASSERT_TRUE(install("/files/v1.zip", sha256_hex(v1_)).answer.ok);
  // A small archive that unpacks to more than the limit, and one that is larger itself.
  const auto zeros = zip_bytes([](ZipBuilder& z) { z.file("demo/zeros.bin", std::string(kLimit + 1, '\0')); });
  // Random bytes do not compress, so here the archive itself is over the limit and the download
  // has to stop.
  const auto noise = zip_bytes([](ZipBuilder& z) { z.file("demo/noise.bin", random_bytes(kLimit + 1, 9)); });
  // The two asserts secure the premise of the cases below; if compression behaved differently,
  // they would test the wrong stage.
  ASSERT_LT(zeros.size(), kLimit);
  ASSERT_GT(noise.size(), kLimit);
  serve("zeros.zip", zeros);
  serve("noise.zip", noise);
  const auto exact = zip_bytes([](ZipBuilder& z) { z.file("demo/exact.bin", std::string(kLimit, '\0')); });
  serve("exact.zip", exact);
  const std::string limit = std::to_string(kLimit);
  struct Case {
    std::string path, sha, error;
  };
  // The same oversized archive is sent twice. Chunked, it has no announced length and is stopped
  // while bytes arrive; with a length, it is refused on the announced number.
  const std::vector<Case> cases = {
      {"/files/zeros.zip", sha256_hex(zeros), "解压失败: 解压总量超过上限: " + limit + " 字节"},
      {"/chunked/noise.zip", sha256_hex(noise), "下载流出错: 下载超过上限 " + limit + " 字节"},
      {"/files/noise.zip", sha256_hex(noise),
       "下载流出错: 声明的长度 " + std::to_string(noise.size()) + " 字节超过上限 " + limit + " 字节"},
      // Nothing is taken past the announced length: the archive arrives cut and fails its digest.
      {"/overlong/v2.zip", sha256_hex(v2_),
       "sha256 不匹配 — 实际 " + sha256_hex(v2_.substr(0, v2_.size() / 2)) + " vs 期望 " + sha256_hex(v2_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto o = install(c.path, c.sha);
    EXPECT_EQ(o.answer.error, c.error);
    for (const auto& e : o.events)
      if (e["phase"] == "progress") {
        // Even in a download that is cut off, progress may not report more than the limit.
        EXPECT_LE(e["received"].get<std::uint64_t>(), kLimit);
      }
    EXPECT_EQ(tree(plugins()), (std::vector<std::string>{"demo/", "demo/manifest.json", "demo/old-only.txt"}))
        << "the installed version stays, no download or staging folder is left";
  }
  // Exactly at the limit is fine.
  auto at = install("/files/exact.zip", sha256_hex(exact));
  ASSERT_TRUE(at.answer.ok) << at.answer.error;
  EXPECT_EQ(at.answer.value["size_bytes"], kLimit);
}

TEST_F(PluginInstall, ADownloadEndsWithThePageThatAskedForIt) {
  ASSERT_TRUE(install("/files/v1.zip", sha256_hex(v1_)).answer.ok);
  // The server holds this reply back, so the page closes while the download is still running.
  auto o = call_then_close_page(
      "plugin_download_and_install",
      ojson{{"args",
             {{"download_url", url("/held/v2.zip")}, {"expected_sha256", sha256_hex(v2_)}, {"plugin_name", "demo"}}}});
  EXPECT_EQ(o.answer.error, "下载流出错: 页面已关闭,下载已停止");
  // The events end with started: no verifying, extracting or done follows once the page is gone.
  EXPECT_EQ(phases(o.events), std::vector<std::string>{"started"});
  EXPECT_EQ(read_file(plugins() / "demo/manifest.json"), R"({"name":"demo","version":"1"})");
  // A page that is already gone starts no download at all.
  const int asked = server_.requests();
  auto late = install("/files/v2.zip", sha256_hex(v2_));
  EXPECT_EQ(late.answer.error, "下载流出错: 页面已关闭,下载已停止");
  EXPECT_EQ(server_.requests(), asked);
  EXPECT_EQ(read_file(plugins() / "demo/manifest.json"), R"({"name":"demo","version":"1"})");
}

TEST_F(PluginInstall, ArgumentRecord) {
  // The digest is not a real one, which does not matter: the record is refused for its missing
  // field before anything is downloaded.
  auto missing = call("plugin_download_and_install",
                      ojson{{"args", {{"download_url", url("/files/v1.zip")}, {"expected_sha256", "x"}}}});
  EXPECT_EQ(missing.answer.error,
            "invalid args `args` for command `plugin_download_and_install`: missing field `plugin_name`");
  // The record as an array of its fields.
  auto o = call("plugin_download_and_install",
                ojson{{"args", ojson::array({url("/files/v1.zip"), sha256_hex(v1_), "demo"})}});
  EXPECT_TRUE(o.answer.ok) << o.answer.error;
}

}  // namespace
}  // namespace kelvro::test
