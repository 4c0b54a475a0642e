// plugin_download_and_install through the command mechanism, against the loopback server.
#include "download_fixture.hpp"

using namespace std::string_literals;

namespace kelvro::test {
namespace {

class PluginInstall : public DownloadFixture {
 protected:
  PluginInstall() {
    v1_ = zip_bytes([](ZipBuilder& z) {
      z.dir("demo/").file("demo/manifest.json", R"({"name":"demo","version":"1"})").file("demo/old-only.txt", "old");
    });
    v2_ = zip_bytes([](ZipBuilder& z) {
      z.dir("demo/")
          .file("demo/manifest.json", R"({"name":"demo","version":"2"})")
          .file("demo/bin/server", "#!/bin/sh\necho up\n", ZipBuilder::Deflate, 0755)
          .file("demo/skills/a.md", "# skill");
    });
    serve("v1.zip", v1_);
    serve("v2.zip", v2_);
  }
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
  write_file(plugins() / "demo/.kelvro-source.json", "{}");

  auto o = install("/files/v2.zip", sha256_hex(v2_));
  ASSERT_TRUE(o.answer.ok) << o.answer.error;
  const auto root = plugins() / "demo";
  const std::uint64_t size =
      R"({"name":"demo","version":"2"})"s.size() + "#!/bin/sh\necho up\n"s.size() + "# skill"s.size();
  EXPECT_EQ(o.answer.value.dump(), ojson({{"plugin_root", root.string()}, {"size_bytes", size}}).dump());
  EXPECT_EQ(tree(root), (std::vector<std::string>{"bin/", "bin/server", "manifest.json", "skills/", "skills/a.md"}));
  EXPECT_EQ(run_ok({(root / "bin/server").string()}), "up\n");
  // Nothing but the plugin's folder is left in the plugins folder.
  EXPECT_EQ(tree(plugins()).front(), "demo/");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(plugins()), stdfs::directory_iterator()), 1);

  auto ph = phases(o.events);
  EXPECT_EQ(ph.front(), "started");
  EXPECT_EQ(std::vector<std::string>(ph.end() - 3, ph.end()),
            (std::vector<std::string>{"verifying", "extracting", "done"}));
  EXPECT_EQ(o.events.back().dump(),
            ojson({{"phase", "done"}, {"plugin_root", root.string()}, {"size_bytes", size}}).dump());
  EXPECT_EQ(o.events[o.events.size() - 4]["received"], v2_.size());
}

TEST_F(PluginInstall, NamesAreCheckedBeforeTheDiskIsTouched) {
  for (const std::string& bad : std::vector<std::string>{"../x", ".hidden", "a b", "", std::string(65, 'n')}) {
    SCOPED_TRACE(bad);
    auto o = install("/files/v1.zip", sha256_hex(v1_), bad);
    EXPECT_EQ(o.answer.error, "plugin_name 不合法: " + bad);
    EXPECT_TRUE(o.events.empty());
  }
  EXPECT_FALSE(stdfs::exists(host_.documents() / "kelvro"));
  EXPECT_EQ(server_.requests(), 0);
  auto ok = install("/files/v1.zip", sha256_hex(v1_), "my-plugin_1.0");
  EXPECT_TRUE(ok.answer.ok) << ok.answer.error;
  EXPECT_TRUE(stdfs::exists(plugins() / "my-plugin_1.0/manifest.json"));
}

TEST_F(PluginInstall, NotFoundSendsNoEvent) {
  auto o = install("/nothing.zip", sha256_hex(v1_));
  EXPECT_EQ(o.answer.error, "HTTP 404 Not Found from " + url("/nothing.zip"));
  EXPECT_TRUE(o.events.empty());
  EXPECT_FALSE(stdfs::exists(plugins() / ".demo.zip.download"));
}

TEST_F(PluginInstall, TotalIsOneWithoutLength) {
  auto o = install("/chunked/v1.zip", sha256_hex(v1_));
  ASSERT_TRUE(o.answer.ok) << o.answer.error;
  for (const auto& e : o.events)
    if (e["phase"] == "started" || e["phase"] == "progress") {
      EXPECT_EQ(e["total"], 1);
    }
}

TEST_F(PluginInstall, DigestMismatchKeepsTheInstalledVersion) {
  ASSERT_TRUE(install("/files/v1.zip", sha256_hex(v1_)).answer.ok);
  std::string upper = sha256_hex(v2_);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto bad = install("/files/v2.zip", sha256_hex(v2_) + " ");
  EXPECT_EQ(bad.answer.error, "sha256 不匹配 — 实际 " + sha256_hex(v2_) + " vs 期望 " + sha256_hex(v2_) + " ");
  EXPECT_FALSE(stdfs::exists(plugins() / ".demo.zip.download"));
  EXPECT_EQ(read_file(plugins() / "demo/manifest.json"), R"({"name":"demo","version":"1"})");
  EXPECT_TRUE(install("/files/v2.zip", upper).answer.ok);
}

TEST_F(PluginInstall, BrokenArchiveKeepsTheInstalledVersion) {
  ASSERT_TRUE(install("/files/v1.zip", sha256_hex(v1_)).answer.ok);
  const std::vector<std::pair<std::string, std::string>> broken = {
      {zip_bytes([](ZipBuilder& z) { z.file("demo/manifest.json", "{}").file("demo/../../escape.txt", "x"); }),
       "解压失败: 非法 zip entry: demo/../../escape.txt"},
      {zip_bytes(
           [](ZipBuilder& z) { z.file("demo/manifest.json", "{}").symlink("demo/key", "/home/user/.ssh/id_rsa"); }),
       "解压失败: 非法 zip entry: demo/key"},
      {"PK not really a zip", ""},
  };
  for (const auto& [bytes, text] : broken) {
    serve("broken.zip", bytes);
    auto o = install("/files/broken.zip", sha256_hex(bytes));
    ASSERT_FALSE(o.answer.ok);
    if (!text.empty()) {
      EXPECT_EQ(o.answer.error, text);
    } else {
      EXPECT_EQ(o.answer.error.rfind("解压失败: zip parse 失败: ", 0), 0u) << o.answer.error;
    }
    EXPECT_EQ(read_file(plugins() / "demo/manifest.json"), R"({"name":"demo","version":"1"})");
    EXPECT_EQ(tree(plugins()), (std::vector<std::string>{"demo/", "demo/manifest.json", "demo/old-only.txt"}));
  }
  EXPECT_FALSE(stdfs::exists(plugins().parent_path() / "escape.txt"));
}

TEST_F(PluginInstall, ArgumentRecord) {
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
