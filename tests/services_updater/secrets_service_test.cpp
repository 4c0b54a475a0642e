// The secrets service: the file-backed store of headless tests, and the refusal to store
// anything when no Secret Service can be reached.
#include "net_fixture.hpp"
#include "services.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>

namespace kelvro::test {
namespace {

using fw::Answer;

TEST(Secrets, TheFileStoreKeepsValuesPerServiceAndKeyReadableByTheOwnerOnly) {
  ScratchDir dir;
  auto file = dir.path / "secrets.json";
  TestApp host({fw::make_secrets_service}, {}, {{"secrets-file", file.string()}});
  EXPECT_TRUE(host.call("plugin:secrets|get", {{"service", "weather"}, {"key", "apiKey"}}).value.is_null());
  ASSERT_TRUE(host.call("plugin:secrets|set", {{"service", "weather"}, {"key", "apiKey"}, {"value", "s3cr=t 密"}}).ok);
  ASSERT_TRUE(host.call("plugin:secrets|set", {{"service", "maps"}, {"key", "apiKey"}, {"value", "other"}}).ok);
  ASSERT_TRUE(host.call("plugin:secrets|set", {{"key", "token"}, {"value", "app's own"}}).ok);
  EXPECT_EQ(host.call("plugin:secrets|get", {{"service", "weather"}, {"key", "apiKey"}}).value, "s3cr=t 密");
  EXPECT_EQ(host.call("plugin:secrets|get", {{"service", "maps"}, {"key", "apiKey"}}).value, "other");
  EXPECT_EQ(host.call("plugin:secrets|get", {{"key", "token"}}).value, "app's own");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(host.call("plugin:secrets|delete", {{"service", "weather"}, {"key", "apiKey"}}).ok);
  ASSERT_TRUE(host.call("plugin:secrets|delete", {{"service", "weather"}, {"key", "apiKey"}}).ok);  // twice is fine
  EXPECT_TRUE(host.call("plugin:secrets|get", {{"service", "weather"}, {"key", "apiKey"}}).value.is_null());
  EXPECT_EQ(host.call("plugin:secrets|get", {{"service", "maps"}, {"key", "apiKey"}}).value, "other");

  // A second application on the same file sees what the first stored.
  TestApp again({fw::make_secrets_service}, {}, {{"secrets-file", file.string()}});
  EXPECT_EQ(again.call("plugin:secrets|get", {{"service", "maps"}, {"key", "apiKey"}}).value, "other");

  for (const auto& bad : {ojson{{"service", "x"}}, ojson{{"key", ""}, {"value", "v"}},
                          ojson{{"key", "k"}, {"value", 5}}, ojson{{"key", "k"}, {"service", 1}, {"value", "v"}}}) {
    Answer a = host.call("plugin:secrets|set", bad);
    EXPECT_FALSE(a.ok) << bad.dump();
    EXPECT_NE(a.error.find("invalid args for command set"), std::string::npos) << a.error;
  }
}

TEST(Secrets, WithoutASecretServiceNothingIsStoredAndTheErrorSaysSo) {
  ScratchDir bus;
  // A session bus address where nothing listens: the Secret Service cannot be reached.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (bus.path / "no-bus").string()).c_str(), 1);
  TestApp host({fw::make_secrets_service});
  Answer a = host.call("plugin:secrets|set", {{"service", "weather"}, {"key", "apiKey"}, {"value", "s3cret"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error.rfind("保存敏感配置失败:系统密钥服务不可用,值没有保存", 0), 0u) << a.error;
  Answer g = host.call("plugin:secrets|get", {{"service", "weather"}, {"key", "apiKey"}});
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.error.rfind("读取敏感配置失败", 0), 0u) << g.error;
  // Nothing reached any file of the application's folders.
  for (const auto& e : stdfs::recursive_directory_iterator(host.dir.path))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

}  // namespace
}  // namespace kelvro::test
