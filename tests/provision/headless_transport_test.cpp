// The provisioning commands through the real IPC of kelvro-headless (WebSocket on loopback).
#include "download_fixture.hpp"

namespace kelvro::test {
namespace {

class OverWebSocket : public ::testing::Test {
 protected:
  HeadlessProcess host_{KELVRO_HEADLESS_BIN};
  stdfs::path data() const { return host_.root() / "data/com.kelvro.app"; }
};

TEST_F(OverWebSocket, ProbesAndLocations) {
  auto loc = host_.call("resolve_runtime_locations");
  ASSERT_TRUE(loc.ok) << loc.error;
  EXPECT_EQ(loc.value["candidatesTried"][0], (data() / "runtime").string());
  EXPECT_TRUE(loc.value["runtimeRoot"].is_null());

  auto uv = host_.call("check_uv_version");
  ASSERT_TRUE(uv.ok) << uv.error;
  EXPECT_TRUE(uv.value["uvAvailable"].is_boolean());

  // The probes' own limits are the product's (a few seconds); on a loaded machine they may
  // pass, so only the records' form is checked here. The direct tests give their own limits.
  auto py = host_.call("system_python_probe");
  ASSERT_TRUE(py.ok) << py.error;
  ASSERT_TRUE(py.value["found"].is_boolean()) << py.value.dump();
  if (py.value["found"] == true) {
    EXPECT_TRUE(py.value["version"].is_string()) << py.value.dump();
  }

  auto git = host_.call("marketplace_check_git");
  ASSERT_TRUE(git.ok);
  EXPECT_TRUE(git.value.is_boolean()) << git.value.dump();
}

TEST_F(OverWebSocket, DownloadsAndErrors) {
  auto plugin = zip_bytes([](ZipBuilder& z) { z.dir("p/").file("p/manifest.json", "{}"); });
  HttpServer server([&](const std::string& target) {
    if (target == "/p.zip") return HttpReply{200, "OK", {}, plugin, {}, HttpReply::Length};
    return HttpReply{404, "Not Found", {}, "", {}, HttpReply::Length};
  });
  auto channel = ojson{{"__channel__", 7}};
  auto missing = host_.call(
      "download_runtime",
      ojson{{"url", server.url("/none.zip")}, {"sha256", "00"}, {"expectedSizeBytes", 10}, {"onEvent", channel}});
  EXPECT_EQ(missing.error, "HTTP 404 Not Found 自:" + server.url("/none.zip"));

  auto installed = host_.call(
      "plugin_download_and_install",
      ojson{{"args",
             {{"download_url", server.url("/p.zip")}, {"expected_sha256", sha256_hex(plugin)}, {"plugin_name", "p"}}},
            {"onEvent", channel}});
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(
      installed.value.dump(),
      ojson({{"plugin_root", (host_.root() / "home/Documents/kelvro/plugins/p").string()}, {"size_bytes", 2}}).dump());

  EXPECT_EQ(host_.call("install_pip_packages", ojson{{"packages", ojson::array()}, {"onEvent", channel}}).error,
            "packages 不能为空");
  EXPECT_EQ(host_.call("marketplace_git_fetch", ojson{{"args", {{"git_url", "x"}, {"path", "../m.json"}}}}).error,
            "path 非法: ../m.json");
  // A conversation without backups has nothing to export; a folder outside the scope is refused first.
  auto export_from = [&](const std::string& backups) {
    return host_.call("file_history_export_bundle",
                      ojson{{"args",
                             {{"conversation_id", "c"},
                              {"backups_dir", backups},
                              {"output_path", (host_.root() / "home/Documents/kelvro/exports/h.bundle").string()},
                              {"snapshots", ojson::array()}}}});
  };
  EXPECT_EQ(export_from((host_.root() / "home/Documents/kelvro/plugins").string()).error,
            "此 conv 没有任何 snapshot，无法导出");
  EXPECT_EQ(export_from("/nonexistent").error, "path not allowed by the scope of the main window: /nonexistent");
}

}  // namespace
}  // namespace kelvro::test
