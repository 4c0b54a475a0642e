// The main window's grants and the scopes that guard the services.
#include "config_data.hpp"
#include "host_harness.hpp"
#include "kelvro/fw/grants.hpp"
#include "kelvro/fw/scope.hpp"

#include <gtest/gtest.h>

#include <fstream>

using kelvro::fw::ojson;
using kelvro::test::HostHarness;
using kelvro::test::TempDir;
namespace stdfs = std::filesystem;

namespace {
kelvro::fw::Grants table() { return kelvro::fw::Grants::parse(ojson::parse(kelvro::config::grants_json())); }
}  // namespace

TEST(Grants, TableHoldsTheGrantedCommandsOfTheMainWindow) {
  auto g = table();
  // 156 commands of the platform services plus get/set/delete of the protected credential store,
  // the SQL service's batch, the file service's scan_modified and find_nearest_text_file and
  // the HTTP service's fetch_save_body.
  EXPECT_EQ(g.command_count(), 163u);
  EXPECT_EQ(g.entry_count(), 178u);  // fifteen commands are granted by two permissions
  EXPECT_TRUE(g.granted("main", "window", "show"));
  EXPECT_TRUE(g.granted("main", "window", "start_dragging"));
  EXPECT_TRUE(g.granted("main", "sql", "select"));
  EXPECT_TRUE(g.granted("main", "sql", "batch"));
  EXPECT_TRUE(g.granted("main", "fs", "scan_modified"));
  EXPECT_TRUE(g.granted("main", "fs", "find_nearest_text_file"));
  EXPECT_TRUE(g.granted("main", "http", "fetch_save_body"));
  for (const char* refused : {"hide", "set_size", "set_position", "set_decorations", "destroy"})
    EXPECT_FALSE(g.granted("main", "window", refused)) << refused;
  EXPECT_FALSE(g.granted("other", "window", "show"));
  EXPECT_FALSE(g.granted("main", "shell", "execute"));
  EXPECT_TRUE(g.granted("main", "secrets", "get"));
  EXPECT_TRUE(g.granted("main", "updater", "restart"));
}

TEST(Grants, CommandScopesCombineEveryMatchingEntry) {
  auto g = table();
  auto sql = g.command_scope("main", "sql", "load");
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_EQ(sql[0], ojson({{"name", "sqlite:kelvro.db"}}));
  auto http = g.command_scope("main", "http", "fetch");
  EXPECT_EQ(http.size(), 3u);
  EXPECT_TRUE(g.command_scope("main", "http", "fetch_send").empty());
}

TEST(Grants, RefusedServiceCommandsNeverReachAService) {
  HostHarness h;
  auto a = h.call("plugin:window|hide");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.error.find("not allowed"), std::string::npos) << a.error;
  auto b = h.call("plugin:nosuch|thing");
  EXPECT_FALSE(b.ok);
  auto c = h.call("plugin:malformed");
  EXPECT_EQ(c.error, "Command plugin:malformed not found");
}

TEST(UrlScope, HttpScopeAllowsOnlyTheLoopbackBackendAndHttps) {
  auto g = table();
  ojson allow = ojson::array();
  for (auto& e : g.command_scope("main", "http", "fetch")) allow.push_back(e);
  auto scope = kelvro::fw::UrlScope::from_allow(allow);
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5212/api/models", true},
      {"http://localhost:5212", true},
      {"HTTP://LOCALHOST:5212/api/me?x=1", true},
      {"https://example.com/anything", true},
      {"http://127.0.0.1:5213/api", false},
      {"http://127.0.0.1/api", false},
      {"http://example.com/", false},
      {"http://127.0.0.1:5212@example.com/", false},
      {"http://example.com/?u=http://127.0.0.1:5212", false},
      {"ftp://127.0.0.1:5212/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.url), c.allowed) << c.url;
}

TEST(FsScope, CanonicalPathsKeepLinksAndDotDotInside) {
  TempDir t;
  stdfs::create_directories(t / "allowed/sub");
  stdfs::create_directories(t / "outside");
  std::ofstream(t / "outside/secret.txt") << "x";
  stdfs::create_symlink(t / "outside", t / "allowed/link");
  kelvro::fw::FsScope scope;
  scope.allow_directory(t / "allowed");
  EXPECT_TRUE(scope.allows(t / "allowed"));
  EXPECT_TRUE(scope.allows(t / "allowed/sub/new-file.txt"));
  EXPECT_FALSE(scope.allows(t / "allowed/../outside/secret.txt"));
  EXPECT_FALSE(scope.allows(t / "allowed/link/secret.txt"));
  EXPECT_FALSE(scope.allows(t / "allowed/link/../../outside"));
  EXPECT_FALSE(scope.allows(t / "allowedness"));  // a sibling whose name only starts the same
  EXPECT_FALSE(scope.allows("relative/path"));
}

TEST(FsScope, GrantedFolderBecomesReachableThroughWorkdirAllowPath) {
  HostHarness h;
  auto dir = h.root() / "projects/demo";
  stdfs::create_directories(dir);
  EXPECT_FALSE(h.app().fs_scope().allows(dir / "notes.md"));
  EXPECT_TRUE(h.app().fs_scope().allows(h.documents() / "kelvro/users/default/conversations"));
  EXPECT_TRUE(h.app().fs_scope().allows(h.local_data() / "permissions.json"));
  auto a = h.call("workdir_allow_path", {{"path", dir.string()}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(h.app().fs_scope().allows(dir / "notes.md"));
  EXPECT_TRUE(h.app().fs_scope().allows(dir));
  // Granting twice succeeds too.
  EXPECT_TRUE(h.call("workdir_allow_path", {{"path", dir.string()}}).ok);
}

TEST(FsScope, WorkdirAllowPathRefusals) {
  HostHarness h;
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"project", "workdir_allow_path 需要绝对路径，收到: project"},
      {"", "workdir_allow_path 需要绝对路径，收到: "},
      {"/", "拒绝把根目录加进 fs scope: / —— 至少需要一层子目录"},
      {"//", "拒绝把根目录加进 fs scope: // —— 至少需要一层子目录"},
      {"/..", "拒绝把根目录加进 fs scope: /.. —— 至少需要一层子目录"},
  };
  for (const auto& c : cases) {
    auto a = h.call("workdir_allow_path", {{"path", c.path}});
    EXPECT_FALSE(a.ok) << c.path;
    EXPECT_EQ(a.error, c.error);
  }
  EXPECT_FALSE(h.app().fs_scope().allows("/etc/passwd"));
}
