// The file-system service through the whole host: its scope (with the grants of
// workdir_allow_path), and each operation on real files.
#include "fs_files.hpp"
#include "host_harness.hpp"
#include "paths/fs_nearest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

namespace kelvro::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture that drives the file-system commands by name through the host, as the page would, so
// argument checks, scope and file work are tested together. An answer carries `ok`, `value` and
// `error`; the tests then look at the real files to see what a call did. GoogleTest builds a new
// fixture, and so a new `HostHarness`, for each test.
class FsService : public ::testing::Test {
 protected:
  fw::Answer fs(const std::string& cmd, ojson args) { return host.call("plugin:fs|" + cmd, std::move(args)); }
  // For commands that take a single `path`. The path is set last, so a `path` already in `more`
  // would be overwritten.
  fw::Answer fs_path(const std::string& cmd, const stdfs::path& p, ojson more = ojson::object()) {
    more["path"] = p.string();
    return fs(cmd, std::move(more));
  }
  // Gives the path without creating the folder. A test that puts a link straight into it, or needs
  // it to exist, has to create it first.
  stdfs::path kelvro() const { return host.documents() / "kelvro"; }

  HostHarness host;
};

// Sets up readable files on both sides of the border. The ones outside really exist, so a failure
// to read them comes from the scope and not from a missing file.
TEST_F(FsService, ScopeCoversTheKelvroDocumentsFolderAndLocalDataOnly) {
  spit(host.documents() / "private.txt", "secret");
  spit(kelvro() / "users/default/memory/MEMORY.md", "mem");
  spit(host.local_data() / "permissions.json", "{}");
  spit(host.root() / "elsewhere/file.txt", "x");

  EXPECT_EQ(fs_path("read_text_file", kelvro() / "users/default/memory/MEMORY.md").value, "mem");
  EXPECT_EQ(fs_path("read_text_file", host.local_data() / "permissions.json").value, "{}");
  EXPECT_EQ(fs_path("exists", host.local_data()).value, true) << "the local data folder itself";
  // Inside the scope a missing path is a plain `false`. Outside it the loop below expects an error
  // from `exists`, so the answer does not tell whether anything is there.
  EXPECT_EQ(fs_path("exists", kelvro() / "nothing-here").value, false);

  // Each path leaves the scope in its own way. For example `kelvro/users/../../private.txt` starts
  // with the allowed folder as text, but the two `..` climb from `users` past `kelvro` and name
  // `private.txt` in the documents folder.
  struct Case {
    const char* name;
    std::string path;
  } outside[] = {
      {"documents beside kelvro", (host.documents() / "private.txt").string()},
      {"another folder", (host.root() / "elsewhere/file.txt").string()},
      {"dot-dot out of the scope", (kelvro() / "users/../../private.txt").string()},
      {"dot-dot out of local data", (host.local_data() / "../../elsewhere/file.txt").string()},
      {"relative", "kelvro/users"},
      {"empty", ""},
      {"configuration folder", (host.config_dir() / "kelvro.db").string()},
  };
  for (const auto& c : outside) {
    SCOPED_TRACE(c.name);
    for (const char* cmd : {"exists", "read_text_file", "read_file", "stat", "read_dir", "remove"}) {
      auto a = fs(cmd, {{"path", c.path}});
      ASSERT_FALSE(a.ok) << cmd;
      // The refusal must repeat the path as the caller wrote it, `..` included, not the resolved
      // one.
      EXPECT_EQ(a.error, refusal(c.path)) << cmd;
    }
    auto w = fs("write_text_file", {{"path", c.path}, {"contents", "overwritten"}});
    EXPECT_EQ(w.error, refusal(c.path));
  }
  // The loop also sent `remove` and `write_text_file` to these paths, so unchanged contents show
  // that the check comes before the file is touched.
  EXPECT_EQ(slurp(host.documents() / "private.txt"), "secret") << "a refusal changes nothing";
  EXPECT_EQ(slurp(host.root() / "elsewhere/file.txt"), "x");

  // A C string ends at the first NUL, so the system would see a path ending in `a`, while a check
  // of the whole text would see `private.txt`. The two must not differ, hence an argument error
  // before any scope question. The NUL is added as a `std::string` because a literal would be cut
  // at it.
  auto nul = fs("read_text_file", {{"path", (kelvro() / "a").string() + std::string(1, '\0') + "/../../private.txt"}});
  EXPECT_EQ(nul.error, "invalid args for command read_text_file: `path` contains a NUL character");
}

// The scope has to judge where a path really leads, not how it is spelled: each link here has a
// name inside the Kelvro folder.
TEST_F(FsService, SymbolicLinksCannotLeadOut) {
  spit(host.root() / "outside/secret.txt", "secret");
  spit(kelvro() / "inside.txt", "inside");
  stdfs::create_directory_symlink(host.root() / "outside", kelvro() / "dir-link");
  stdfs::create_symlink(host.root() / "outside/secret.txt", kelvro() / "file-link");
  stdfs::create_symlink(kelvro() / "inside.txt", kelvro() / "inner-link");

  // A link can be the last part of the path or a folder on the way to it; both forms are tried,
  // for reading and for writing.
  for (auto p : {kelvro() / "dir-link/secret.txt", kelvro() / "file-link", kelvro() / "dir-link"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(fs_path("read_text_file", p).error, refusal(p.string()));
    EXPECT_EQ(fs("write_text_file", {{"path", p.string()}, {"contents", "x"}}).error, refusal(p.string()));
  }
  // The two ways to read this path differ. Shortened as text it is `kelvro/outside/secret.txt`,
  // which does not exist; followed by the system, `dir-link/..` is the parent of the real
  // `outside` folder and the path reaches the secret. Either way the call has to fail, so just the
  // failure is checked and not its message.
  auto through_dot_dot = kelvro() / "dir-link/../outside/secret.txt";
  EXPECT_FALSE(fs_path("read_text_file", through_dot_dot).ok);
  EXPECT_EQ(slurp(host.root() / "outside/secret.txt"), "secret");
  EXPECT_EQ(fs_path("read_text_file", kelvro() / "inner-link").value, "inside") << "a link that stays inside";

  // A link to a file that does not exist yet would create it outside.
  stdfs::create_symlink(host.root() / "outside/planted.sh", kelvro() / "dangling");
  auto dangling = (kelvro() / "dangling").string();
  // Each command that can create a file is tried, since opening a dangling link for creation makes
  // the file it names. A check that looked just at existing targets would let this through.
  EXPECT_EQ(fs("write_text_file", {{"path", dangling}, {"contents", "x"}}).error, refusal(dangling));
  EXPECT_EQ(fs("write_file", {{"path", dangling}, {"data", "AA=="}}).error, refusal(dangling));
  EXPECT_EQ(fs_path("open", kelvro() / "dangling").error, refusal(dangling));
  EXPECT_EQ(fs("copy_file", {{"fromPath", (kelvro() / "inside.txt").string()}, {"toPath", dangling}}).error,
            refusal(dangling));
  EXPECT_FALSE(stdfs::exists(host.root() / "outside/planted.sh"));
  // For a dangling link `exists` answers `false` instead of a refusal, while `remove` works on the
  // entry itself and so needs no target.
  EXPECT_EQ(fs_path("exists", kelvro() / "dangling").value, false);
  EXPECT_TRUE(fs_path("remove", kelvro() / "dangling").ok) << "the link itself can go";
  EXPECT_FALSE(stdfs::is_symlink(kelvro() / "dangling"));
}

// Unlike reads and writes, these two commands work on a directory entry. The folder that holds the
// name must lie in the scope, but the last part is not followed, so a link that leads out can
// still be moved or deleted.
TEST_F(FsService, RemoveAndRenameActOnALinkItself) {
  spit(host.root() / "outside/secret.txt", "secret");
  spit(host.root() / "outside/dir/keep.txt", "keep");
  stdfs::create_directories(kelvro());
  auto file_link = kelvro() / "file-link", dir_link = kelvro() / "dir-link", moved = kelvro() / "moved-link";
  stdfs::create_symlink(host.root() / "outside/secret.txt", file_link);
  stdfs::create_directory_symlink(host.root() / "outside/dir", dir_link);

  ASSERT_TRUE(fs("rename", {{"oldPath", file_link.string()}, {"newPath", moved.string()}}).ok);
  EXPECT_TRUE(stdfs::is_symlink(moved));
  EXPECT_FALSE(stdfs::is_symlink(file_link));
  ASSERT_TRUE(fs_path("remove", moved).ok);
  EXPECT_FALSE(stdfs::is_symlink(moved));
  // The recursive form is the risky one: if it went through the link it would empty `outside/dir`.
  // `keep.txt` below shows that it did not.
  auto removed = fs_path("remove", dir_link, {{"recursive", true}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_FALSE(stdfs::is_symlink(dir_link));
  EXPECT_EQ(slurp(host.root() / "outside/secret.txt"), "secret") << "the link went, not what it named";
  EXPECT_EQ(slurp(host.root() / "outside/dir/keep.txt"), "keep");

  // A link as the new name is replaced itself; what it names stays.
  spit(kelvro() / "new.txt", "new");
  // The name is free again because the first rename moved the link away, so it can be made anew as
  // the target.
  stdfs::create_symlink(host.root() / "outside/secret.txt", file_link);
  ASSERT_TRUE(fs("rename", {{"oldPath", (kelvro() / "new.txt").string()}, {"newPath", file_link.string()}}).ok);
  EXPECT_FALSE(stdfs::is_symlink(file_link));
  // Read directly from disk: the name now holds the regular file, and the secret was not written
  // through the old link.
  EXPECT_EQ(slurp(file_link), "new");
  EXPECT_EQ(slurp(host.root() / "outside/secret.txt"), "secret");

  // The folder holding the name must still lie inside: through a link, or beside the scope.
  stdfs::create_directory_symlink(host.root() / "outside", dir_link);
  // Three ways for the holding folder to be wrong: reached through a link, beside the scope, and
  // by `..`. `kelvro-sibling` begins with the same letters as `kelvro`, so the scope must be
  // compared by whole path parts and not as a text prefix.
  for (auto p : {dir_link / "secret.txt", host.documents() / "kelvro-sibling", kelvro() / "../private.txt"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(fs_path("remove", p).error, refusal(p.string()));
    // A rename has two ends, and each is checked by itself: first the bad path is the old name,
    // then the new one. The error names the end that was refused.
    EXPECT_EQ(fs("rename", {{"oldPath", p.string()}, {"newPath", (kelvro() / "x").string()}}).error,
              refusal(p.string()));
    EXPECT_EQ(fs("rename", {{"oldPath", (kelvro() / "new.txt").string()}, {"newPath", p.string()}}).error,
              refusal(p.string()));
  }
  EXPECT_EQ(slurp(host.root() / "outside/secret.txt"), "secret");
  // Reading through a link that leads out is refused as before.
  EXPECT_EQ(fs_path("read_text_file", dir_link / "secret.txt").error, refusal((dir_link / "secret.txt").string()));
}

// A path that is too long but lies in the scope must come back with the system's own error, not as
// a scope refusal or as "does not exist".
TEST_F(FsService, OverlongNamesAnswerTheSystemsError) {
  // This is the Linux text and number for ENAMETOOLONG.
  const std::string too_long = "File name too long (os error 36)";
  stdfs::create_directories(kelvro());
  // Two limits are tested. This single name of 300 bytes passes the usual 255 for one name, while
  // `deep` has short names but a total of at least 5000 bytes, past the 4096 of a whole path.
  auto long_name = kelvro() / std::string(300, 'n');
  std::string deep = kelvro().string();
  while (deep.size() < 5000) deep += "/abcdefgh";
  struct Case {
    const char* cmd;
    std::string path;
    std::string verb;
  } cases[] = {
      {"read_text_file", long_name.string(), "read"}, {"exists", long_name.string(), "examine"},
      {"stat", long_name.string(), "examine"},        {"remove", long_name.string(), "remove"},
      {"read_dir", deep, "read the folder"},          {"exists", deep, "examine"},
      {"mkdir", deep, "create the folder"},           {"remove", deep, "remove"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.path.substr(0, 80));
    // `recursive` is sent to all the commands for a simple loop. It matters for `mkdir`, which
    // could otherwise fail on the missing parents before the length counts.
    auto a = fs(c.cmd, {{"path", c.path}, {"recursive", true}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, "failed to " + c.verb + " '" + c.path + "': " + too_long);
  }
  for (const auto& p : {long_name.string(), deep}) {
    EXPECT_EQ(fs("write_text_file", {{"path", p}, {"contents", "x"}}).error, "failed to open '" + p + "': " + too_long);
  }
  // A recursive `mkdir` that built the path part by part would leave the first folders of `deep`
  // behind. The folder was created at the start because `is_empty` throws on a missing one.
  EXPECT_TRUE(stdfs::is_empty(kelvro())) << "nothing was created on the way";
  // Outside the scope a long path is still refused as such.
  auto outside = host.root() / std::string(300, 'o');
  EXPECT_EQ(fs_path("read_text_file", outside).error, refusal(outside.string()));
}

// A grant widens the scope while the host runs: the same read is refused before it and answered
// after it. Repeating the grant must succeed too.
TEST_F(FsService, WorkdirGrantOpensTheFolderAndEverythingBelow) {
  auto work = host.root() / "projects/site";
  spit(work / "src/deep/index.html", "<p>");
  spit(host.root() / "projects/other.txt", "o");
  auto file = work / "src/deep/index.html";
  EXPECT_EQ(fs_path("read_text_file", file).error, refusal(file.string()));

  auto grant = host.call("workdir_allow_path", {{"path", work.string()}});
  ASSERT_TRUE(grant.ok) << grant.error;
  EXPECT_TRUE(host.call("workdir_allow_path", {{"path", work.string()}}).ok) << "twice is fine";

  EXPECT_EQ(fs_path("read_text_file", file).value, "<p>");
  EXPECT_EQ(fs_path("exists", work).value, true);
  auto made = fs("write_text_file", {{"path", (work / "notes.md").string()}, {"contents", "笔记"}});
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(slurp(work / "notes.md"), "笔记");
  // The grant covers the folder and what is below it, not its neighbours, whether they are named
  // directly or by `..` from inside.
  auto sibling = host.root() / "projects/other.txt";
  EXPECT_EQ(fs_path("read_text_file", sibling).error, refusal(sibling.string()));
  auto up = work / "../other.txt";
  EXPECT_EQ(fs_path("read_text_file", up).error, refusal(up.string()));
}

// Besides the folder itself, a grant opens two exact names, `KELVRO.md` and `AGENTS.md`, in the
// three folders above, for reading. The files set up here cover each edge: one to four folders up,
// another name, the same name in lower case, and allowed names that are links leading out.
TEST_F(FsService, WorkdirGrantLetsTheInstructionFilesOfThreeFoldersAboveBeRead) {
  auto work = host.root() / "a/b/c/work";
  stdfs::create_directories(work);
  spit(host.root() / "a/b/c/KELVRO.md", "one up");
  spit(host.root() / "a/b/AGENTS.md", "two up");
  spit(host.root() / "a/KELVRO.md", "three up");
  spit(host.root() / "KELVRO.md", "four up");
  spit(host.root() / "a/b/c/README.md", "other name");
  spit(host.root() / "a/b/c/kelvro.md", "other case");
  spit(host.root() / "outside/secret.txt", "secret");
  stdfs::create_symlink(host.root() / "outside/secret.txt", host.root() / "a/b/c/AGENTS.md");
  stdfs::create_symlink(host.root() / "outside/secret.txt", host.root() / "a/AGENTS.md");
  auto one_up = host.root() / "a/b/c/KELVRO.md";
  EXPECT_EQ(fs_path("read_text_file", one_up).error, refusal(one_up.string())) << "nothing before the grant";

  // The trailing slash is deliberate. If it counted as an empty last part, the first parent of
  // `work/` would be `work` itself and the three folders would be counted one too low.
  auto grant = host.call("workdir_allow_path", {{"path", work.string() + "/"}});
  ASSERT_TRUE(grant.ok) << grant.error;

  struct Readable {
    stdfs::path path;
    const char* text;
  } readable[] = {
      {one_up, "one up"}, {host.root() / "a/b/AGENTS.md", "two up"}, {host.root() / "a/KELVRO.md", "three up"}};
  for (const auto& r : readable) {
    SCOPED_TRACE(r.path.string());
    EXPECT_EQ(fs_path("read_text_file", r.path).value, r.text);
    EXPECT_EQ(fs_path("exists", r.path).value, true);
    EXPECT_TRUE(fs_path("stat", r.path).ok);
    // Reading only: every change is refused and leaves the file as it was.
    auto shown = r.path.string();
    // The commands below would each change or take away the file: overwrite, delete, open for
    // writing, move from and copy onto. A rename is refused for its source as well, since it
    // removes the file from its place.
    EXPECT_EQ(fs("write_text_file", {{"path", shown}, {"contents", "x"}}).error, refusal(shown));
    EXPECT_EQ(fs_path("remove", r.path).error, refusal(shown));
    EXPECT_EQ(fs_path("open", r.path).error, refusal(shown));
    EXPECT_EQ(fs("rename", {{"oldPath", shown}, {"newPath", (work / "moved.md").string()}}).error, refusal(shown));
    // `work/x` does not exist, yet the expected error is the refusal of the target, so the scope
    // of the target must be settled before a missing source is reported.
    EXPECT_EQ(fs("copy_file", {{"fromPath", (work / "x").string()}, {"toPath", shown}}).error, refusal(shown));
    EXPECT_EQ(slurp(r.path), r.text);
  }
  // A missing one of those names reads as absent.
  EXPECT_EQ(fs_path("exists", host.root() / "a/b/KELVRO.md").value, false);
  // The source of a copy is just read, so a read-only file will do; the target lies in the granted
  // folder, where writing is allowed.
  auto copied = fs("copy_file", {{"fromPath", one_up.string()}, {"toPath", (work / "copy.md").string()}});
  ASSERT_TRUE(copied.ok) << copied.error;
  EXPECT_EQ(slurp(work / "copy.md"), "one up");

  // Other names, the folders themselves, a fourth folder up and links that lead out stay closed.
  for (auto p : {host.root() / "a/b/c/README.md", host.root() / "a/b/c/kelvro.md", host.root() / "KELVRO.md",
                 host.root() / "a/b/c/AGENTS.md", host.root() / "a/AGENTS.md", host.root() / "a/b/c/KELVRO.md/x",
                 host.root() / "a/b/c/new.md"}) {
    // `KELVRO.md/x` shows that an allowed name opens that file alone and nothing below it, and
    // `new.md` that a missing file is refused like an existing one.
    SCOPED_TRACE(p.string());
    for (const char* cmd : {"read_text_file", "stat"}) EXPECT_EQ(fs_path(cmd, p).error, refusal(p.string())) << cmd;
    // A link of an allowed name that leads out exists for nobody; the other paths are refused.
    if (stdfs::is_symlink(p))
      EXPECT_EQ(fs_path("exists", p).value, false);
    else
      EXPECT_EQ(fs_path("exists", p).error, refusal(p.string()));
  }
  // Being able to read a file in these folders must not let the caller list them or ask whether
  // they exist.
  for (auto dir : {host.root() / "a/b/c", host.root() / "a"}) {
    SCOPED_TRACE(dir.string());
    EXPECT_EQ(fs_path("read_dir", dir).error, refusal(dir.string()));
    EXPECT_EQ(fs_path("exists", dir).error, refusal(dir.string()));
  }
  EXPECT_EQ(slurp(host.root() / "outside/secret.txt"), "secret");
}

// One run through the commands on the same folder. The steps build on each other: later counts and
// sizes depend on the files written before.
TEST_F(FsService, FilesAndFoldersRoundTrip) {
  auto dir = kelvro() / "tool-results/a/b";
  EXPECT_THAT(fs_path("mkdir", dir).error, HasSubstr("No such file or directory")) << "parents need recursive";
  ASSERT_TRUE(fs_path("mkdir", dir, {{"recursive", true}}).ok);
  EXPECT_TRUE(fs_path("mkdir", dir, {{"recursive", true}}).ok) << "an existing folder is fine when recursive";
  EXPECT_THAT(fs_path("mkdir", dir).error, HasSubstr("File exists"));

  // All 256 byte values, NUL and invalid UTF-8 included, so a conversion to text anywhere on the
  // way would show. The Base64 below is the same 256 bytes in order.
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  std::string b64 =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH"
      "SElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6P"
      "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX"
      "2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
  auto bin = dir / "all.bin";
  ASSERT_TRUE(fs("write_file", {{"path", bin.string()}, {"data", b64}}).ok);
  EXPECT_EQ(slurp(bin), all_bytes);
  EXPECT_EQ(fs_path("read_file", bin).value, b64);
  // `data` may also be a list of byte values: 104 and 105 are "hi". With `append` they go after
  // the 256 bytes already there.
  ASSERT_TRUE(fs("write_file", {{"path", bin.string()}, {"data", ojson::array({104, 105})}, {"append", true}}).ok);
  EXPECT_EQ(slurp(bin), all_bytes + "hi");
  // This call has no `append`, so opening the file first would empty it. The data must be decoded
  // before the file is touched, which the next check confirms.
  EXPECT_EQ(fs("write_file", {{"path", bin.string()}, {"data", "not base64!"}}).error,
            "invalid args for command write_file: `data` is not valid Base64");
  EXPECT_EQ(slurp(bin), all_bytes + "hi") << "bad input loses nothing";

  auto text = dir / "t.md";
  ASSERT_TRUE(fs("write_text_file", {{"path", text.string()}, {"contents", "一\n"}}).ok);
  ASSERT_TRUE(fs("write_text_file", {{"path", text.string()}, {"contents", "二\n"}, {"append", true}}).ok);
  EXPECT_EQ(fs_path("read_text_file", text).value, "一\n二\n");
  // The first three bytes are a UTF-8 byte-order mark. Text reading drops it, because a JSON
  // parser may stumble over it.
  spit(dir / "bom.json", "\xEF\xBB\xBF{\"a\":1}");
  EXPECT_EQ(fs_path("read_text_file", dir / "bom.json").value, "{\"a\":1}");
  EXPECT_THAT(fs_path("read_text_file", dir / "missing.md").error,
              StartsWith("failed to read '" + (dir / "missing.md").string() + "': No such file or directory"));
  EXPECT_THAT(fs_path("read_text_file", dir).error, HasSubstr("Is a directory"));

  stdfs::create_directory(dir / "sub");
  stdfs::create_symlink(text, dir / "link.md");
  auto listed = fs_path("read_dir", dir);
  ASSERT_TRUE(listed.ok) << listed.error;
  std::map<std::string, std::string> entries;
  for (const auto& e : listed.value) {
    ASSERT_EQ(e.size(), 4u);
    // Compared as text, so the order of the keys and the exact set of fields are part of the
    // check.
    entries[e["name"].get<std::string>()] = fw::dump_compact(e);
  }
  // `all.bin`, `t.md`, `bom.json`, `sub` and `link.md`; `.` and `..` are not listed.
  EXPECT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries["sub"], R"({"name":"sub","isDirectory":true,"isFile":false,"isSymlink":false})");
  EXPECT_EQ(entries["t.md"], R"({"name":"t.md","isDirectory":false,"isFile":true,"isSymlink":false})");
  // A link is reported as a link, with `isFile` false although it leads to a file. `stat` below
  // likewise describes the link and does not follow it.
  EXPECT_EQ(entries["link.md"], R"({"name":"link.md","isDirectory":false,"isFile":false,"isSymlink":true})");

  auto st = fs_path("stat", text);
  ASSERT_TRUE(st.ok) << st.error;
  struct stat raw {};
  ASSERT_EQ(::stat(text.c_str(), &raw), 0);
  // Each line is one character of three bytes and a newline, so 2 × 4 = 8 bytes; the size counts
  // bytes, not characters.
  EXPECT_EQ(st.value["size"], 8);
  // Whole milliseconds: seconds times 1000 plus nanoseconds divided by 1000000, with the rest cut
  // off.
  EXPECT_EQ(st.value["mtime"], static_cast<std::int64_t>(raw.st_mtim.tv_sec) * 1000 + raw.st_mtim.tv_nsec / 1000000);
  EXPECT_EQ(st.value["isFile"], true);
  EXPECT_EQ(st.value["isDirectory"], false);
  EXPECT_EQ(st.value["isSymlink"], false);
  EXPECT_EQ(fs_path("stat", dir / "link.md").value["isSymlink"], true);
  EXPECT_EQ(fs_path("stat", dir).value["isDirectory"], true);

  // Without `recursive` a folder that still has entries stays, so a plain `remove` cannot delete a
  // tree by mistake.
  EXPECT_THAT(fs_path("remove", kelvro() / "tool-results").error, HasSubstr("Directory not empty"));
  ASSERT_TRUE(fs_path("remove", text).ok);
  EXPECT_FALSE(stdfs::exists(text));
  ASSERT_TRUE(fs_path("remove", kelvro() / "tool-results", {{"recursive", true}}).ok);
  EXPECT_FALSE(stdfs::exists(kelvro() / "tool-results"));
  EXPECT_FALSE(fs_path("remove", text).ok);
}

// Rename replaces an existing target, which lets a caller write `x.tmp` in full and then put it in
// the place of `x`.
TEST_F(FsService, RenameReplacesTheTargetAndCopyNeedsItsFolder) {
  auto dir = kelvro() / "blobs";
  spit(dir / "x.tmp", "new");
  spit(dir / "x", "old");
  ASSERT_TRUE(fs("rename", {{"oldPath", (dir / "x.tmp").string()}, {"newPath", (dir / "x").string()}}).ok);
  EXPECT_EQ(slurp(dir / "x"), "new");
  EXPECT_FALSE(stdfs::exists(dir / "x.tmp"));

  auto outside = host.root() / "stolen";
  auto refused = fs("rename", {{"oldPath", (dir / "x").string()}, {"newPath", outside.string()}});
  EXPECT_EQ(refused.error, refusal(outside.string()));
  EXPECT_TRUE(stdfs::exists(dir / "x"));

  auto backups = host.local_data() / "kelvro/file-history/conv_1";
  auto copy = [&](const stdfs::path& to) {
    return fs("copy_file", {{"fromPath", (dir / "x").string()}, {"toPath", to.string()}});
  };
  // The backup folder is not there yet. A copy does not create it, so the caller has to run
  // `mkdir` first.
  auto missing = copy(backups / "abc@v1");
  ASSERT_FALSE(missing.ok);
  EXPECT_THAT(missing.error, HasSubstr("No such file or directory"));
  ASSERT_TRUE(fs_path("mkdir", backups, {{"recursive", true}}).ok);
  // The old backup has 23 bytes and the new one 3. If the target were not cut to length, the end
  // of the old text would remain after "new".
  spit(backups / "abc@v1", "an older, longer backup");
  ASSERT_TRUE(copy(backups / "abc@v1").ok);
  EXPECT_EQ(slurp(backups / "abc@v1"), "new") << "overwritten byte for byte";
  EXPECT_EQ(copy(outside).error, refusal(outside.string()));
  EXPECT_FALSE(stdfs::exists(outside));
}

// With `digest` the copy also answers a hash and a size. Both are compared with known values, and
// the copy itself with the source, so a hash of the wrong bytes or a short copy would show.
TEST_F(FsService, CopyWithADigestAnswersTheHashAndSizeOfTheCopiedBytes) {
  auto dir = kelvro() / "blobs";
  stdfs::create_directories(dir);
  // Known SHA-256 values; a million bytes take many passes of the copy's buffer.
  struct Case {
    const char* name;
    std::string bytes;
    const char* sha256;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(dir / "source", c.bytes);
    auto a = fs("copy_file",
                {{"fromPath", (dir / "source").string()}, {"toPath", (dir / "copy").string()}, {"digest", "sha256"}});
    ASSERT_TRUE(a.ok) << a.error;
    // The size is in bytes, and the empty file has a valid hash and size 0 rather than an error.
    EXPECT_EQ(a.value, (ojson{{"sha256", c.sha256}, {"size", c.bytes.size()}}));
    EXPECT_EQ(slurp(dir / "copy"), c.bytes);
  }

  // The copy of the last case must go first, or the check that nothing is copied would find it.
  stdfs::remove(dir / "copy");
  // The value must match exactly: another algorithm, a boolean and the same name in capitals are
  // all refused before the copy starts.
  for (const ojson& digest : {ojson("md5"), ojson(true), ojson("SHA256")}) {
    SCOPED_TRACE(digest.dump());
    auto refused =
        fs("copy_file",
           {{"fromPath", (dir / "source").string()}, {"toPath", (dir / "copy").string()}, {"digest", digest}});
    EXPECT_EQ(refused.error, "invalid args for command copy_file: `digest` must be \"sha256\"");
    EXPECT_FALSE(stdfs::exists(dir / "copy")) << "nothing is copied";
  }
  auto outside = host.root() / "stolen";
  EXPECT_EQ(
      fs("copy_file", {{"fromPath", (dir / "source").string()}, {"toPath", outside.string()}, {"digest", "sha256"}})
          .error,
      refusal(outside.string()));
  EXPECT_FALSE(stdfs::exists(outside));
}

// A large file can be sent in pieces: `open` answers a handle, `write` adds to it, and `close` on
// a write ends it.
TEST_F(FsService, StreamedWriteAppendsChunksUntilClosed) {
  auto target = kelvro() / "outputs/image.png.tmp";
  stdfs::create_directories(target.parent_path());
  auto opened = fs_path("open", target);
  ASSERT_TRUE(opened.ok) << opened.error;
  auto rid = opened.value;
  ASSERT_TRUE(rid.is_number_unsigned());
  for (const char* chunk : {"AAEC", "AwQF"})  // bytes 0..2, then 3..5
    ASSERT_TRUE(fs("write", {{"rid", rid}, {"data", chunk}}).ok);
  // The last piece and the close may share one call, so the data must be written before the handle
  // is closed.
  ASSERT_TRUE(fs("write", {{"rid", rid}, {"data", ojson::array({6})}, {"close", true}}).ok);
  // The length 7 is given because the text begins with a NUL and would otherwise be empty.
  EXPECT_EQ(slurp(target), std::string("\0\1\2\3\4\5\6", 7));
  // A closed handle is forgotten, so a late write is an error and cannot reach the file.
  EXPECT_EQ(fs("write", {{"rid", rid}, {"data", "AA=="}}).error, "unknown file handle " + rid.dump());

  auto again = fs_path("open", target, {{"append", true}});
  // The data is the single byte 7, which `append` puts after the 7 bytes already there, making 8.
  ASSERT_TRUE(fs("write", {{"rid", again.value}, {"data", "Bw=="}, {"close", true}}).ok);
  EXPECT_EQ(slurp(target).size(), 8u);
  auto fresh = fs_path("open", target);
  // A write with no `data` is allowed if it closes the handle. The file is empty afterwards
  // because `open` without `append` cut it.
  ASSERT_TRUE(fs("write", {{"rid", fresh.value}, {"close", true}}).ok);
  EXPECT_EQ(slurp(target), "") << "open without append starts the file anew";

  auto outside = host.root() / "out.bin";
  EXPECT_EQ(fs_path("open", outside).error, refusal(outside.string()));
  EXPECT_FALSE(stdfs::exists(outside));
  EXPECT_EQ(fs("write", {{"rid", 999}, {"data", "AA=="}}).error, "unknown file handle 999");
}

// `maxBytes` is a limit in bytes, but the answer must be whole characters, so a character cut by
// the limit is left out.
TEST_F(FsService, ReadsOnlyTheStartOfATextFileWhenAsked) {
  auto file = kelvro() / "tool-results/c/out.txt";
  spit(file, "ab你好");  // "你" and "好" are three bytes each
  struct Case {
    ojson max;
    std::string text;
  };
  // The file has 2 + 3 + 3 = 8 bytes. A limit of 4 ends two bytes into "你" and gives "ab"; 5 just
  // completes it; 7 ends inside "好" and drops that again. A limit past the end gives the whole
  // file.
  const std::vector<Case> cases = {{0, ""},     {2, "ab"},   {3, "ab"},     {4, "ab"},
                                   {5, "ab你"}, {7, "ab你"}, {8, "ab你好"}, {1000, "ab你好"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max.dump());
    auto a = fs_path("read_text_file", file, ojson{{"maxBytes", c.max}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, c.text);
  }
  // A null limit counts as no limit, while a negative one is an error and not read as a huge
  // number.
  EXPECT_EQ(fs_path("read_text_file", file, ojson{{"maxBytes", nullptr}}).value, "ab你好");
  EXPECT_EQ(fs_path("read_text_file", file, ojson{{"maxBytes", -1}}).error,
            "invalid args for command read_text_file: `maxBytes` must be a whole number");
}

// A FIFO (or any other entry that is no regular file) is refused at once by every call that
// reads, writes, copies or opens: nothing waits for a writer or a reader to come.
TEST_F(FsService, AFifoIsRefusedWithoutWaiting) {
  const auto dir = kelvro() / "users/default/conversations/c";
  spit(dir / "plain.txt", "plain");
  // Opening a FIFO in the usual way waits until the other end is opened. Nobody opens it here, so
  // a call that did so would hang the test instead of failing it.
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string f = fifo.string(), plain = (dir / "plain.txt").string();
  const std::vector<std::pair<std::string, ojson>> calls = {
      {"read_file", {{"path", f}}},
      {"read_text_file", {{"path", f}}},
      {"read_text_file", {{"path", f}, {"maxBytes", 10}}},
      {"copy_file", {{"fromPath", f}, {"toPath", plain + ".copy"}}},
      {"copy_file", {{"fromPath", plain}, {"toPath", f}}},
      {"write_file", {{"path", f}, {"data", "eA=="}}},
      {"write_text_file", {{"path", f}, {"contents", "x"}, {"append", true}}},
      {"open", {{"path", f}}},
  };
  // Each call runs twice, without and with a `workdir` argument, since both forms must refuse the
  // FIFO.
  for (bool below : {false, true})
    for (auto [cmd, args] : calls) {
      SCOPED_TRACE(cmd + " " + args.dump() + (below ? " with the working folder" : ""));
      // `args` is a copy made for this turn of the loop, so the list itself stays unchanged.
      if (below) args["workdir"] = dir.string();
      auto a = fs(cmd, args);
      EXPECT_FALSE(a.ok);
      EXPECT_THAT(a.error, HasSubstr("not a regular file"));
    }
  // The FIFO was the source of this copy; it must be refused before the target is created.
  EXPECT_FALSE(stdfs::exists(dir / "plain.txt.copy"));
  EXPECT_EQ(slurp(dir / "plain.txt"), "plain");
}

// Twelve reads at once: if each waited on its FIFO, they could use up the threads that answer
// calls, and the plain read would get no turn.
TEST_F(FsService, ManyReadsOfFifosLeaveRoomForOtherCalls) {
  const auto dir = kelvro() / "users/default/conversations/c";
  spit(dir / "plain.txt", "plain");
  std::vector<stdfs::path> fifos;
  for (int i = 0; i < 12; ++i) {
    fifos.push_back(dir / ("pipe" + std::to_string(i)));
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0644), 0);
  }
  std::vector<std::future<fw::Answer>> reads;
  // `std::launch::async` starts each read at once on its own thread instead of at `get()`. The
  // path is captured by value because `p` changes with the loop.
  for (const auto& p : fifos)
    reads.push_back(std::async(std::launch::async, [this, p] { return fs_path("read_file", p); }));
  // Another call answers meanwhile, and so does every read.
  EXPECT_EQ(fs_path("read_text_file", dir / "plain.txt").value, "plain");
  // Each read has to end by itself: `get()` waits for it without a time limit.
  for (auto& r : reads) {
    auto a = r.get();
    EXPECT_FALSE(a.ok);
    EXPECT_THAT(a.error, HasSubstr("not a regular file"));
  }
}

// The search starts in the given folder and goes up at most `parents` folders, trying the names in
// order in each. The files are removed one by one below, so that the next candidate comes into
// view.
TEST_F(FsService, FindsTheNearestOfSomeFilesUpwardsInOneCall) {
  auto work = host.root() / "a/b/c/work";
  stdfs::create_directories(work);
  spit(host.root() / "a/b/c/KELVRO.md", "one up");
  spit(host.root() / "a/b/AGENTS.md", "\xEF\xBB\xBFtwo up");
  spit(host.root() / "KELVRO.md", "four up");
  spit(host.root() / "outside/secret.txt", "secret");
  stdfs::create_symlink(host.root() / "outside/secret.txt", host.root() / "a/b/c/AGENTS.md");
  stdfs::create_symlink(host.root() / "outside/secret.txt", host.root() / "a/KELVRO.md");
  ASSERT_TRUE(host.call("workdir_allow_path", {{"path", work.string()}}).ok);
  const ojson names = ojson::array({"KELVRO.md", "AGENTS.md"});
  auto find = [&](const stdfs::path& from, int parents) {
    return fs("find_nearest_text_file", {{"path", from.string()}, {"names", names}, {"parents", parents}});
  };
  auto found = [](const stdfs::path& p, const char* text) { return ojson{{"path", p.string()}, {"contents", text}}; };

  // The first name wins within a folder; the links that lead out of the scope count as absent.
  EXPECT_EQ(find(work, 3).value, found(host.root() / "a/b/c/KELVRO.md", "one up"));
  // With this file gone, `AGENTS.md` in the same folder is a link that leads out. It is passed
  // over without an error and the search goes on to `a/b`.
  stdfs::remove(host.root() / "a/b/c/KELVRO.md");
  EXPECT_EQ(find(work, 3).value, found(host.root() / "a/b/AGENTS.md", "two up")) << "the byte-order mark is not text";
  EXPECT_EQ(find(work, 1).value, nullptr) << "two up is beyond one parent";
  stdfs::remove(host.root() / "a/b/AGENTS.md");
  // What remains is the link `a/KELVRO.md`, which leads out, and the file at the host's root, four
  // folders up. Finding nothing is a null value, not an error.
  EXPECT_EQ(find(work, 3).value, nullptr) << "a file four folders up is never found";
  // A file of the working folder itself is nearest; it is read anew at every call.
  spit(work / "AGENTS.md", "第一版");
  EXPECT_EQ(find(work, 3).value, found(work / "AGENTS.md", "第一版"));
  spit(work / "AGENTS.md", "第二版");
  // With 0 parents the given folder is still searched; the number counts just the folders above
  // it.
  EXPECT_EQ(find(work, 0).value, found(work / "AGENTS.md", "第二版"));
  // A folder that is a file name: the candidates below it do not exist.
  EXPECT_EQ(find(work / "AGENTS.md", 0).value, nullptr);
  // The root has no folder above it, and nothing there lies in the scope.
  EXPECT_EQ(find("/", 3).value, nullptr);

  struct Bad {
    ojson args;
    const char* error;
  } bad[] = {
      {{{"path", "relative"}, {"names", names}}, "`path` must be an absolute folder"},
      {{{"path", work.string()}}, "`names` must be a list of file names"},
      {{{"path", work.string()}, {"names", ojson::array({"../secret.txt"})}}, "`names` must be a list of file names"},
      {{{"path", work.string()}, {"names", ojson::array()}}, "`names` must be a list of file names"},
      {{{"path", work.string()}, {"names", names}, {"parents", -1}}, "`parents` must be a whole number from 0 to 64"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.args.dump());
    EXPECT_EQ(fs("find_nearest_text_file", b.args).error,
              std::string("invalid args for command find_nearest_text_file: ") + b.error);
  }
}

// Tests the list of candidate paths alone, without a host, files or a scope: folders from the
// nearest up, and the names in their given order within each.
TEST(FsNearestCandidates, TheFolderAndAtMostTheGivenParentsNearestFirst) {
  // Builds the expected paths. `f[1]` is the end of the text for "/", so the root gets no second
  // slash: "/" gives "/KELVRO.md" and "/a" gives "/a/KELVRO.md".
  auto names = [](std::initializer_list<const char*> folders) {
    std::vector<std::string> out;
    for (const char* f : folders)
      for (const char* n : {"KELVRO.md", "AGENTS.md"}) out.push_back(std::string(f) + (f[1] ? "/" : "") + n);
    return out;
  };
  // The list ends at the root even if more parents are allowed: "/a" with 3 gives two folders.
  // "/a/b/c/d/e" with 3 gives itself and three above, so 4 × 2 = 8 paths. A slash at the end or a
  // doubled one does not count as a folder.
  struct Case {
    const char* folder;
    std::uint64_t parents;
    std::vector<std::string> expected;
  } cases[] = {
      {"/", 3, names({"/"})},
      {"/a", 3, names({"/a", "/"})},
      {"/a/b/c/d/e", 3, names({"/a/b/c/d/e", "/a/b/c/d", "/a/b/c", "/a/b"})},
      {"/a/b/c/d/e", 0, names({"/a/b/c/d/e"})},
      {"/a/b/", 3, names({"/a/b", "/a", "/"})},
      {"//a//b", 1, names({"/a/b", "/a"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(fw::nearest_candidates({c.folder, {"KELVRO.md", "AGENTS.md"}, c.parents}), c.expected);
  }
}

}  // namespace
}  // namespace kelvro::test
