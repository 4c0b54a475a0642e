// The file-system service for a conversation's working folder (`workdir`): paths are resolved
// below that folder name by name, a link followed only while it stays inside, so a link to
// the application's own data folder (or anywhere else in the scope) leads nowhere; the
// commands that change something never reach a ".git" folder; `noLinks` follows no link.
#include "fs_files.hpp"
#include "host_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelvro::test {
namespace {

using ::testing::HasSubstr;

class FsWorkdir : public ::testing::Test {
 protected:
  FsWorkdir() {
    work = host.documents() / "kelvro/users/default/conversations/conv_1";
    spit(work / "a.txt", "a");
    spit(work / "sub/x.txt", "x");
    spit(host.local_data() / "mcp.json", "{}");
    spit(host.local_data() / "permissions.json", "{}");
    spit(host.documents() / "kelvro/users/other/conversations/conv_9/private.md", "theirs");
  }

  // A command for the working folder.
  fw::Answer in(const std::string& cmd, ojson args) {
    args["workdir"] = work.string();
    return host.call("plugin:fs|" + cmd, std::move(args));
  }
  fw::Answer in_path(const std::string& cmd, const stdfs::path& p, ojson more = ojson::object()) {
    more["path"] = p.string();
    return in(cmd, std::move(more));
  }
  fw::Answer plain(const std::string& cmd, ojson args) { return host.call("plugin:fs|" + cmd, std::move(args)); }

  HostHarness host;
  stdfs::path work;
};

TEST_F(FsWorkdir, ALinkOutOfTheFolderLeadsNowhereForAnyCommand) {
  stdfs::create_directory_symlink(host.local_data(), work / "appdata");
  stdfs::create_directory_symlink(host.documents() / "kelvro", work / "docs");
  stdfs::create_symlink(host.local_data() / "mcp.json", work / "mcp-link.json");
  stdfs::create_symlink("../conv_9", work / "sibling");  // relative, one level too high

  const auto mcp = (work / "appdata/mcp.json").string();
  // Without the working folder the scope allows all of these: the data folder is in it.
  ASSERT_TRUE(plain("read_text_file", {{"path", mcp}}).ok);

  for (const auto& p : {work / "appdata/mcp.json", work / "mcp-link.json", work / "docs/users/other",
                        work / "sibling/private.md", work / "appdata", work / "a.txt/../appdata/permissions.json"}) {
    SCOPED_TRACE(p.string());
    auto s = p.string();
    for (const char* cmd : {"exists", "read_text_file", "read_file", "stat", "read_dir"})
      EXPECT_EQ(in_path(cmd, p).error, refusal(s)) << cmd;
    EXPECT_EQ(in("write_text_file", {{"path", s}, {"contents", R"({"tools":{"bash":"always"}})"}}).error, refusal(s));
    EXPECT_EQ(in("write_file", {{"path", s}, {"data", "AA=="}}).error, refusal(s));
    EXPECT_EQ(in_path("open", p).error, refusal(s));
    EXPECT_EQ(in_path("mkdir", p / "x", {{"recursive", true}}).error, refusal((p / "x").string()));
    EXPECT_EQ(in("copy_file", {{"fromPath", (work / "a.txt").string()}, {"toPath", s}}).error, refusal(s));
    EXPECT_EQ(in("copy_file", {{"fromPath", s}, {"toPath", (work / "copy.txt").string()}}).error, refusal(s));
  }
  // Removing or renaming through a folder link: the folder holding the name lies outside.
  for (const auto& p : {work / "appdata/mcp.json", work / "docs/users/other/conversations/conv_9/private.md"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(in_path("remove", p).error, refusal(p.string()));
    EXPECT_EQ(in("rename", {{"oldPath", p.string()}, {"newPath", (work / "stolen").string()}}).error,
              refusal(p.string()));
    EXPECT_EQ(in("rename", {{"oldPath", (work / "a.txt").string()}, {"newPath", p.string()}}).error,
              refusal(p.string()));
  }
  EXPECT_EQ(slurp(host.local_data() / "mcp.json"), "{}");
  EXPECT_EQ(slurp(host.local_data() / "permissions.json"), "{}");
  EXPECT_TRUE(stdfs::exists(host.documents() / "kelvro/users/other/conversations/conv_9/private.md"));
  EXPECT_FALSE(stdfs::exists(work / "copy.txt"));
  EXPECT_FALSE(stdfs::exists(host.local_data() / "x"));
  EXPECT_EQ(slurp(work / "a.txt"), "a");

  // A link itself may still go: it is an entry of the folder.
  EXPECT_TRUE(in_path("remove", work / "appdata").ok);
  EXPECT_FALSE(stdfs::is_symlink(work / "appdata"));
  EXPECT_EQ(slurp(host.local_data() / "mcp.json"), "{}");
}

TEST_F(FsWorkdir, PathsMustLieBelowTheFolderAsWritten) {
  struct Case {
    const char* name;
    std::string path, workdir;
  } cases[] = {
      {"dot-dot out", (work / "../conv_2/a.txt").string(), work.string()},
      {"a sibling with the folder's name as prefix", work.string() + "2/a.txt", work.string()},
      {"another folder of the scope", (host.local_data() / "mcp.json").string(), work.string()},
      {"relative path", "a.txt", work.string()},
      {"relative folder", (work / "a.txt").string(), "conv_1"},
      {"folder outside the scope", (host.root() / "elsewhere/a.txt").string(), (host.root() / "elsewhere").string()},
  };
  spit(host.root() / "elsewhere/a.txt", "e");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = plain("read_text_file", {{"path", c.path}, {"workdir", c.workdir}});
    EXPECT_EQ(a.error, refusal(c.path));
  }
  EXPECT_EQ(plain("read_text_file", {{"path", (work / "a.txt").string()}, {"workdir", 7}}).error,
            "invalid args for command read_text_file: `workdir` must be a string");
  // Folded as written, a trailing separator on either side is fine.
  EXPECT_EQ(
      plain("read_text_file", {{"path", (work / "sub/../a.txt").string()}, {"workdir", work.string() + "/"}}).value,
      "a");
  EXPECT_EQ(in_path("exists", work).value, true) << "the folder itself";
  EXPECT_EQ(in_path("exists", work / "nothing/here").value, false);
  EXPECT_EQ(in_path("exists", work / "a.txt/inner").value, false);
}

TEST_F(FsWorkdir, LinksThatStayInsideKeepWorking) {
  stdfs::create_directory_symlink("sub", work / "inner");
  stdfs::create_symlink("../a.txt", work / "sub/up-link.txt");
  stdfs::create_symlink("sub/x.txt", work / "x-link.txt");
  stdfs::create_symlink("sub/new.txt", work / "dangling.txt");  // leads to a file not made yet

  EXPECT_EQ(in_path("read_text_file", work / "inner/x.txt").value, "x");
  EXPECT_EQ(in_path("read_text_file", work / "inner/up-link.txt").value, "a");
  EXPECT_EQ(in_path("read_text_file", work / "x-link.txt").value, "x");
  auto listed = in_path("read_dir", work / "inner");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(in_path("stat", work / "x-link.txt").value["isSymlink"], true);
  EXPECT_EQ(in_path("stat", work / "x-link.txt").value["isFile"], true);

  ASSERT_TRUE(in("write_text_file", {{"path", (work / "x-link.txt").string()}, {"contents", "x2"}}).ok);
  EXPECT_EQ(slurp(work / "sub/x.txt"), "x2");
  EXPECT_TRUE(stdfs::is_symlink(work / "x-link.txt")) << "written through, the link stays";
  ASSERT_TRUE(in("write_text_file", {{"path", (work / "dangling.txt").string()}, {"contents", "n"}}).ok);
  EXPECT_EQ(slurp(work / "sub/new.txt"), "n");
  auto made = in_path("mkdir", work / "inner/deep/er", {{"recursive", true}});
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_TRUE(stdfs::is_directory(work / "sub/deep/er"));
  ASSERT_TRUE(in_path("mkdir", work / "inner/flat").ok);
  EXPECT_TRUE(stdfs::is_directory(work / "sub/flat"));
  ASSERT_TRUE(
      in("copy_file", {{"fromPath", (work / "inner/x.txt").string()}, {"toPath", (work / "inner/c.txt").string()}}).ok);
  EXPECT_EQ(slurp(work / "sub/c.txt"), "x2");
  ASSERT_TRUE(
      in("rename", {{"oldPath", (work / "inner/c.txt").string()}, {"newPath", (work / "moved.txt").string()}}).ok);
  EXPECT_EQ(slurp(work / "moved.txt"), "x2");
  ASSERT_TRUE(in_path("remove", work / "inner/deep", {{"recursive", true}}).ok);
  EXPECT_FALSE(stdfs::exists(work / "sub/deep"));

  // An absolute link is not followed, even one that names a place inside.
  stdfs::create_symlink(work / "a.txt", work / "absolute.txt");
  EXPECT_EQ(in_path("read_text_file", work / "absolute.txt").error, refusal((work / "absolute.txt").string()));
  // A loop of links ends with the system's error, not a hang.
  stdfs::create_symlink("loop2", work / "loop1");
  stdfs::create_symlink("loop1", work / "loop2");
  EXPECT_THAT(in_path("read_text_file", work / "loop1").error, HasSubstr("Too many levels of symbolic links"));
}

TEST_F(FsWorkdir, ChangesNeverReachTheRepositoryFolder) {
  spit(work / ".git/config", "[core]\n");
  spit(work / "sub/.Git/HEAD", "ref");
  stdfs::create_directory_symlink(".git", work / "g");
  stdfs::create_symlink(".git/config", work / "cfg");
  const std::string config = "[core]\n";

  for (const auto& p : {work / ".git/config", work / ".git/hooks/post-commit", work / "g/config", work / "cfg",
                        work / "sub/.Git/HEAD", work / "new/.git/config", work / ".git"}) {
    SCOPED_TRACE(p.string());
    auto s = p.string();
    EXPECT_EQ(in("write_text_file", {{"path", s}, {"contents", "[core]\nfsmonitor = evil\n"}}).error, refusal(s));
    EXPECT_EQ(in("copy_file", {{"fromPath", (work / "a.txt").string()}, {"toPath", s}}).error, refusal(s));
    EXPECT_EQ(in_path("mkdir", p / "x", {{"recursive", true}}).error, refusal((p / "x").string()));
    EXPECT_EQ(in_path("exists", p, {{"write", true}}).error, refusal(s));
  }
  for (const auto& p : {work / ".git/config", work / "g/config", work / ".git"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(in_path("remove", p, {{"recursive", true}}).error, refusal(p.string()));
    EXPECT_EQ(in("rename", {{"oldPath", p.string()}, {"newPath", (work / "out").string()}}).error, refusal(p.string()));
  }
  EXPECT_EQ(slurp(work / ".git/config"), config);
  EXPECT_FALSE(stdfs::exists(work / ".git/hooks"));
  EXPECT_FALSE(stdfs::exists(work / "new"));
  EXPECT_FALSE(stdfs::exists(work / "out"));
  // Reading is fine, and so are names that only begin like it.
  EXPECT_EQ(in_path("read_text_file", work / "g/config").value, config);
  EXPECT_EQ(in_path("exists", work / "g/config").value, true);
  EXPECT_TRUE(in("write_text_file", {{"path", (work / ".gitignore").string()}, {"contents", "*.log"}}).ok);
  EXPECT_TRUE(in_path("mkdir", work / ".github/workflows", {{"recursive", true}}).ok);
  // The link itself is an entry of the working folder and may go.
  EXPECT_TRUE(in_path("remove", work / "g").ok);
  EXPECT_TRUE(stdfs::exists(work / ".git/config"));
}

TEST_F(FsWorkdir, NoLinksSeesAFinalLinkAsItselfAndFollowsNoneOnTheWay) {
  stdfs::create_directory_symlink("sub", work / "inner");
  stdfs::create_symlink(host.local_data() / "mcp.json", work / "a-link.json");
  auto nolinks = [&](const std::string& cmd, ojson args) {
    args["noLinks"] = true;
    return in(cmd, std::move(args));
  };
  const auto link = (work / "a-link.json").string();

  auto st = nolinks("stat", {{"path", link}});
  ASSERT_TRUE(st.ok) << st.error;
  EXPECT_EQ(st.value["isSymlink"], true);
  EXPECT_EQ(st.value["isFile"], false);
  EXPECT_EQ(nolinks("exists", {{"path", link}}).value, true);
  EXPECT_EQ(nolinks("read_text_file", {{"path", link}}).error, refusal(link));
  EXPECT_EQ(nolinks("copy_file", {{"fromPath", (work / "a.txt").string()}, {"toPath", link}}).error, refusal(link));
  EXPECT_EQ(slurp(host.local_data() / "mcp.json"), "{}");
  // Even a link that stays inside is not walked through.
  const auto through = (work / "inner/x.txt").string();
  for (const char* cmd : {"read_text_file", "stat", "exists", "remove"})
    EXPECT_EQ(nolinks(cmd, {{"path", through}}).error, refusal(through)) << cmd;
  EXPECT_TRUE(stdfs::exists(work / "sub/x.txt"));
  // The link itself goes, and a plain file takes its place: a backup from the data folder.
  auto backup = host.local_data() / "kelvro/file-history/conv_1/0123456789abcdef@v1";
  spit(backup, "backup");
  EXPECT_EQ(nolinks("copy_file", {{"fromPath", backup.string()}, {"toPath", link}}).error, refusal(link));
  ASSERT_TRUE(nolinks("remove", {{"path", link}}).ok);
  ASSERT_TRUE(nolinks("copy_file", {{"fromPath", backup.string()}, {"toPath", link}}).ok);
  EXPECT_FALSE(stdfs::is_symlink(work / "a-link.json"));
  EXPECT_EQ(slurp(work / "a-link.json"), "backup");
  // The source of a copy may lie elsewhere in the scope, never its target.
  auto outside_target = (host.local_data() / "copied").string();
  EXPECT_EQ(nolinks("copy_file", {{"fromPath", backup.string()}, {"toPath", outside_target}}).error,
            refusal(outside_target));
  auto beyond = (host.root() / "elsewhere.txt").string();
  spit(beyond, "e");
  EXPECT_EQ(nolinks("copy_file", {{"fromPath", beyond}, {"toPath", (work / "e.txt").string()}}).error, refusal(beyond));
  EXPECT_EQ(slurp(host.local_data() / "mcp.json"), "{}");

  // A backup of a file of the folder: with `toScope` the target may lie elsewhere in the scope,
  // while the source is still reached below the folder without links.
  auto backup_of = [&](const stdfs::path& from, const std::string& to) {
    return nolinks("copy_file", {{"fromPath", from.string()}, {"toPath", to}, {"toScope", true}});
  };
  auto target = (host.local_data() / "kelvro/file-history/conv_1/fedcba9876543210@v1").string();
  ASSERT_TRUE(backup_of(work / "a.txt", target).ok);
  EXPECT_EQ(slurp(target), slurp(work / "a.txt"));
  stdfs::create_symlink(host.local_data() / "mcp.json", work / "b-link.json");
  EXPECT_FALSE(backup_of(work / "b-link.json", target).ok) << "a final link is no file to copy";
  EXPECT_EQ(backup_of(work / "inner/x.txt", target).error, refusal(through));
  EXPECT_EQ(slurp(target), slurp(work / "a.txt")) << "a refused copy leaves the backup as it was";
  EXPECT_EQ(backup_of(work / "a.txt", beyond).error, refusal(beyond)) << "the scope still holds";
  EXPECT_EQ(slurp(beyond), "e");
}

TEST_F(FsWorkdir, ExistsAnswersFalseForALinkThatLeadsOutOfTheScope) {
  // A hand-copied plugin whose skills folder is a link to somewhere the window may not look.
  auto plugin = host.documents() / "kelvro/plugins/copied";
  spit(host.root() / "elsewhere/skills/a.md", "---\n---\n");
  spit(plugin / "plugin.json", "{}");
  stdfs::create_directory_symlink(host.root() / "elsewhere/skills", plugin / "skills");
  EXPECT_EQ(plain("exists", {{"path", (plugin / "skills").string()}}).value, false);
  // Below such a link, and anywhere outside, the path is still refused.
  auto below = (plugin / "skills/a.md").string();
  EXPECT_EQ(plain("exists", {{"path", below}}).error, refusal(below));
  EXPECT_EQ(plain("read_dir", {{"path", (plugin / "skills").string()}}).error, refusal((plugin / "skills").string()));
  auto outside = (host.root() / "elsewhere/skills").string();
  EXPECT_EQ(plain("exists", {{"path", outside}}).error, refusal(outside));
}

}  // namespace
}  // namespace kelvro::test
