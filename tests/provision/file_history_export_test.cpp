// file_history_export_bundle: the bundle is checked by cloning it with git.
#include "file_history_export/file_history_export.hpp"
#include "host_harness.hpp"
#include "prov_fixtures.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace kelvro::test {
namespace {

// Exports snapshot histories to git bundles and judges each good one from outside, by cloning it
// with git and reading its log and files. The fixture writes three small backups and builds
// argument records, which run passes through the command; the time limit test calls the export
// function directly so that it can choose its own limits. Failing exports are judged by their
// error text and by the disk: no work folder may remain, and a bundle written earlier must keep
// its bytes. Guards on PATH or on git's configuration, together with scripts standing in for git,
// produce the failures that real git would not give on demand.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class ExportBundle : public ::testing::Test {
 protected:
  // The first and third backup hold different text for what the tests export as a.txt, so moving
  // from b1 to b3 shows up as a modification.
  ExportBundle() {
    write_file(backups_ / "b1", "first version\n");
    write_file(backups_ / "b2", "# notes\n");
    write_file(backups_ / "b3", "second version\n");
  }
  // The defaults give a record that is complete apart from its title. Tests that need a bad field
  // overwrite or erase it in the returned object.
  ojson args(ojson snapshots, ojson title = nullptr, std::string conv = "conv_1") const {
    ojson a = {{"conversation_id", conv},
               {"backups_dir", backups_.string()},
               {"output_path", output_.string()},
               {"snapshots", std::move(snapshots)}};
    // A null title leaves the key out of the record altogether, so a test that wants an explicit
    // null has to set it afterwards, as TitlesAndDates does.
    if (!title.is_null() || title.is_string()) a["conv_title"] = title;
    return a;
  }
  // Timestamps go in as milliseconds, while git dates and commit messages carry whole seconds. A
  // null in place of a backup name records that the file was deleted.
  static ojson snap(std::int64_t ts, ojson files) { return ojson{{"timestamp", ts}, {"files", std::move(files)}}; }
  fw::Answer run(const ojson& a) { return host_.call("file_history_export_bundle", ojson{{"args", a}}); }
  // The folder is named after the conversation, so this path fits just the runs that keep the
  // default conv_1.
  stdfs::path work() const { return host_.local_data() / "kelvro/exports-tmp/conv_1"; }

  // Clones the bundle; answers the clone's folder.
  stdfs::path clone() {
    // The counter gives each call a folder of its own, because git refuses to clone into an
    // existing folder that is not empty and some tests clone several times.
    auto dir = host_.root() / ("clone" + std::to_string(clones_++));
    // Git accepts a bundle file wherever it takes a repository to clone from.
    run_ok({"git", "clone", "-q", output_.string(), dir.string()});
    return dir;
  }
  std::string git(const stdfs::path& repo, const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {"git"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return run_ok(cmd, repo);
  }

  // This has to stay the first member: the initialisers of the two paths below call into it, and
  // members are built in order of declaration.
  HostHarness host_;
  stdfs::path backups_ = host_.local_data() / "kelvro/file-history/conv_1";
  // The fixture does not create this folder, so a successful export proves that missing parents of
  // the output are made.
  stdfs::path output_ = host_.local_data() / "kelvro/exports/deeper/history.bundle";
  int clones_ = 0;
};

TEST_F(ExportBundle, OneCommitPerSnapshot) {
  // Four cases in one history: two files added, then one changed and one deleted, then a snapshot
  // without files, then one that repeats b3 for a.txt. The null for never.txt asks to delete a
  // file that never existed, which must not fail. The 999 milliseconds of the first timestamp are
  // dropped, giving 1700000000.
  auto a =
      run(args(ojson::array({snap(1700000000999, {{"a.txt", "b1"}, {"notes/n.md", "b2"}}),
                             snap(1700000100000, {{"a.txt", "b3"}, {"notes/n.md", nullptr}, {"never.txt", nullptr}}),
                             snap(1700000200000, ojson::object()), snap(1700000300000, {{"a.txt", "b3"}})}),
               "My notes"));
  ASSERT_TRUE(a.ok) << a.error;
  // Snapshots that change nothing count as commits too, hence 4 and not 2.
  EXPECT_EQ(a.value.dump(), ojson({{"bundle_path", output_.string()}, {"commit_count", 4}}).dump());
  EXPECT_FALSE(stdfs::exists(work())) << "the work folder is removed";

  auto repo = clone();
  // Verifying a bundle needs a repository to run in, so the clone is made first.
  run_ok({"git", "bundle", "verify", "-q", output_.string()}, repo);
  EXPECT_EQ(git(repo, {"branch", "--show-current"}), "main\n");
  // Author and committer time are both printed, because git would fill in the current time for
  // whichever one the export left unset. Reversing the log puts the oldest commit first, in the
  // order of the snapshots.
  EXPECT_EQ(lines(git(repo, {"log", "--reverse", "--format=%at %ct|%an <%ae>|%cn <%ce>|%s"})),
            (std::vector<std::string>{
                "1700000000 1700000000|YQ File History <file-history@kelvro.local>|YQ File History "
                "<file-history@kelvro.local>|snapshot @ 1700000000 +0000 (My notes)",
                "1700000100 1700000100|YQ File History <file-history@kelvro.local>|YQ File History "
                "<file-history@kelvro.local>|snapshot @ 1700000100 +0000 (My notes)",
                "1700000200 1700000200|YQ File History <file-history@kelvro.local>|YQ File History "
                "<file-history@kelvro.local>|snapshot @ 1700000200 +0000 (My notes)",
                "1700000300 1700000300|YQ File History <file-history@kelvro.local>|YQ File History "
                "<file-history@kelvro.local>|snapshot @ 1700000300 +0000 (My notes)",
            }));
  // What each commit changed: the deletion is recorded, the last two change nothing.
  EXPECT_EQ(git(repo, {"log", "--reverse", "--format=%s", "--name-status"}),
            "snapshot @ 1700000000 +0000 (My notes)\n\nA\ta.txt\nA\tnotes/n.md\n"
            "snapshot @ 1700000100 +0000 (My notes)\n\nM\ta.txt\nD\tnotes/n.md\n"
            "snapshot @ 1700000200 +0000 (My notes)\n"
            "snapshot @ 1700000300 +0000 (My notes)\n");
  // With four commits, HEAD~3 is the first one, so this reads the old contents back out of the
  // history.
  EXPECT_EQ(git(repo, {"show", "HEAD~3:a.txt"}), "first version\n");
  EXPECT_EQ(git(repo, {"show", "HEAD~3:notes/n.md"}), "# notes\n");
  // The clone's checked out files show the final state: a.txt from b3, and the deleted note gone.
  EXPECT_EQ(read_file(repo / "a.txt"), "second version\n");
  EXPECT_FALSE(stdfs::exists(repo / "notes/n.md"));
}

TEST_F(ExportBundle, TitlesAndDates) {
  // A null title, an empty one and a missing key must all give a message without the parentheses.
  // The string absent is a marker for this loop and is never sent.
  for (const ojson& title : {ojson(nullptr), ojson(""), ojson("absent")}) {
    SCOPED_TRACE(title.dump());
    // Milliseconds are cut towards zero: -1500 becomes -1, where rounding down would give -2, and
    // 5000 becomes 5.
    ojson a = args(ojson::array({snap(-1500, {{"a.txt", "b1"}}), snap(5000, {{"b.txt", "b2"}})}), title);
    if (title == "absent") a.erase("conv_title");
    if (title.is_null()) a["conv_title"] = nullptr;
    auto r = run(a);
    ASSERT_TRUE(r.ok) << r.error;
    // From the second round on the export writes over the bundle of the round before, so this also
    // shows that an existing output is replaced.
    auto repo = clone();
    // git records no time before 1970: the date is 0 while the message keeps the snapshot's.
    EXPECT_EQ(lines(git(repo, {"log", "--reverse", "--format=%at|%s"})),
              (std::vector<std::string>{"0|snapshot @ -1 +0000", "5|snapshot @ 5 +0000"}));
  }
}

// This refusal comes later than those for a bad conversation id or a relative output path: the
// output's parent folder already exists by then, but no bundle does.
TEST_F(ExportBundle, EmptySnapshotList) {
  auto a = run(args(ojson::array()));
  EXPECT_EQ(a.error, "此 conv 没有任何 snapshot，无法导出");
  EXPECT_FALSE(stdfs::exists(output_));
  EXPECT_TRUE(stdfs::is_directory(output_.parent_path())) << "the output folder is made before git runs";
  EXPECT_FALSE(stdfs::exists(work()));
}

TEST_F(ExportBundle, RefusedEntriesLoseNothing) {
  // A good export comes first so that there is a bundle to lose.
  ASSERT_TRUE(run(args(ojson::array({snap(1700000000000, {{"a.txt", "b1"}})}))).ok);
  const std::string earlier = read_file(output_);
  // Two dots are refused anywhere in a path, even inside a name such as old..new.md, and .git is
  // matched whatever its case. A backup has to be a bare file name: the last case is the full path
  // of a backup that does exist, and it is still refused.
  const std::vector<std::pair<ojson, std::string>> cases = {
      {{{"notes/old..new.md", "b1"}}, "拒应用：rel_path 含 ..: notes/old..new.md"},
      {{{"../escape.txt", "b1"}}, "拒应用：rel_path 含 ..: ../escape.txt"},
      {{{"/etc/x", "b1"}}, "拒应用：rel_path 不是相对路径: /etc/x"},
      {{{"C:x", "b1"}}, "拒应用：rel_path 不是相对路径: C:x"},
      {{{".git/config", "b1"}}, "拒应用：rel_path 含 .git: .git/config"},
      {{{"sub/.GIT/hooks/pre-commit", "b1"}}, "拒应用：rel_path 含 .git: sub/.GIT/hooks/pre-commit"},
      {{{"ok.txt", "../b1"}}, "拒应用：backup 名不合法: ../b1"},
      {{{"ok.txt", "sub/b1"}}, "拒应用：backup 名不合法: sub/b1"},
      {{{"ok.txt", (backups_ / "b1").string()}}, "拒应用：backup 名不合法: " + (backups_ / "b1").string()},
  };
  for (const auto& [files, text] : cases) {
    SCOPED_TRACE(text);
    // The bad entry stands in the second snapshot, behind a good one, so acceptance of the first
    // must not let anything reach the output.
    auto a = run(args(ojson::array({snap(1700000000000, {{"fine.txt", "b2"}}), snap(1700000001000, files)})));
    EXPECT_EQ(a.error, text);
    EXPECT_EQ(read_file(output_), earlier) << "the earlier bundle is untouched";
    EXPECT_FALSE(stdfs::exists(work())) << "the work folder goes away on failure too";
  }
  EXPECT_FALSE(stdfs::exists(host_.local_data() / "kelvro/escape.txt"));
  // The next export starts from an empty work folder.
  auto again = run(args(ojson::array({snap(1700000002000, {{"z.txt", "b3"}})})));
  ASSERT_TRUE(again.ok) << again.error;
  auto repo = clone();
  EXPECT_TRUE(stdfs::exists(repo / "z.txt"));
  EXPECT_FALSE(stdfs::exists(repo / "fine.txt"));
}

TEST_F(ExportBundle, MissingBackupNamesBothPathsQuoted) {
  // The folder's name holds a double quote and a backslash, the two characters that the error text
  // has to escape.
  auto odd = host_.local_data() / "back\"ups\\dir";
  write_file(odd / "b1", "x");
  ASSERT_TRUE(run(args(ojson::array({snap(1700000000000, {{"a.txt", "b1"}})}))).ok);
  const std::string earlier = read_file(output_);
  // The first snapshot finds its backup and the second does not, so the export fails part way
  // through.
  ojson a = args(ojson::array({snap(1700000000000, {{"a.txt", "b1"}}), snap(1700000001000, {{"dir/b.txt", "gone"}})}));
  a["backups_dir"] = odd.string();
  auto r = run(a);
  // Rebuilds the quoting expected in the message: a backslash goes before each quote or backslash,
  // so back"ups\dir turns into back\"ups\\dir inside quotes.
  auto quote = [](std::string s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  EXPECT_EQ(r.error, "copy backup 失败 " + quote((odd / "gone").string()) + " → " +
                         quote((work() / "dir/b.txt").string()) + ": No such file or directory (os error 2)");
  EXPECT_EQ(read_file(output_), earlier);
  EXPECT_FALSE(stdfs::exists(work()));
}

TEST_F(ExportBundle, GitFailures) {
  {
    // The guard lives in its own block because the second half of the test needs the real git on
    // PATH again.
    EnvGuard path("PATH", (host_.root() / "no-git").string());
    auto r = run(args(ojson::array({snap(1700000000000, {{"a.txt", "b1"}})})));
    EXPECT_EQ(r.error, "git spawn 失败: No such file or directory (os error 2)");
    EXPECT_TRUE(stdfs::is_directory(output_.parent_path()));
    EXPECT_FALSE(stdfs::exists(work()));
  }
  // A hook of the user's global configuration refuses the commit.
  write_script(host_.root() / "hooks/pre-commit", "echo 'hook says no' >&2; exit 1");
  // A hooks path in the global configuration applies to any repository of that user, including the
  // temporary one the export creates.
  write_file(host_.root() / "gitconfig", "[core]\n\thooksPath = " + (host_.root() / "hooks").string() + "\n");
  EnvGuard cfg("GIT_CONFIG_GLOBAL", (host_.root() / "gitconfig").string());
  auto r = run(args(ojson::array({snap(1700000000000, {{"a.txt", "b1"}})}), "T"));
  // The text joins git's arguments with plain spaces, without quoting the message, and ends with
  // what the hook wrote to stderr, without its newline.
  EXPECT_EQ(r.error,
            "git commit --quiet --allow-empty -m snapshot @ 1700000000 +0000 (T) 失败（exit 1）：hook says no");
  EXPECT_FALSE(stdfs::exists(output_));
}

TEST_F(ExportBundle, GitStepTimeLimit) {
  // With exec the sleep takes the place of the shell, so stopping the started process stops the
  // sleep itself and leaves no child behind.
  write_script(host_.root() / "fakebin/git", "exec sleep 30");
  // The system folders stay on PATH behind the fake because the script has to find sleep.
  EnvGuard path("PATH", (host_.root() / "fakebin").string() + ":/usr/bin:/bin");
  // The record is filled by hand since the command's arguments have no field for limits.
  ExportBundleArgs a;
  a.conversation_id = "conv_1";
  a.backups_dir = backups_.string();
  a.output_path = output_.string();
  a.snapshots.push_back(SnapshotEntry{1700000000000, {{"a.txt", "b1"}}});
  ExportLimits quick;
  // The limit of 300 ms lies far below the 30 seconds of sleep, so the result does not hang on the
  // machine's speed.
  quick.git_step = std::chrono::milliseconds(300);
  try {
    run_on_runtime(export_history_bundle(host_.app(), a, quick));
    FAIL() << "no error";
  } catch (const CommandError& e) {
    // The fake stalls whatever it is asked to do, so the step that times out is the first one, git
    // init.
    EXPECT_STREQ(e.what(), "git init --quiet --initial-branch=main 超时");
  }
  EXPECT_FALSE(stdfs::exists(work()));
}

TEST_F(ExportBundle, OneExportPerConversationAtATime) {
  // A git that holds every step until the test lets it go.
  const auto started = host_.root() / "started", release = host_.root() / "release";
  // Each git step first creates the started file, then polls for the release file. Once that
  // exists, later steps pass straight through. Real git is started by its full path, as a lookup
  // through PATH would find this script again.
  write_script(host_.root() / "fakebin/git", "touch '" + started.string() +
                                                 "'\n"
                                                 "while [ ! -e '" +
                                                 release.string() +
                                                 "' ]; do sleep 0.02; done\n"
                                                 "exec /usr/bin/git \"$@\"\n");
  EnvGuard path("PATH", (host_.root() / "fakebin").string() + ":/usr/bin:/bin");
  const ojson a = args(ojson::array({snap(1700000000000, {{"a.txt", "b1"}})}));
  fw::Answer first;
  // The thread writes its answer into first, which may not be read before the join below.
  std::thread t([&] { first = run(a); });
  // Waits up to 1000 times 10 ms, about ten seconds, for the first export to reach git. From then
  // on it is known to be under way.
  for (int i = 0; i < 1000 && !stdfs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stdfs::exists(started));
  // The second call is refused at once instead of waiting. If it queued, the test would hang,
  // because the release file is written after it.
  EXPECT_EQ(run(a).error, "此 conv 正在导出，请等它结束: conv_1");
  write_file(release, "");
  t.join();
  EXPECT_TRUE(first.ok) << first.error;
  EXPECT_TRUE(run(a).ok) << "the conversation is free again";
}

TEST_F(ExportBundle, ArgumentRecords) {
  auto call = [&](ojson a) { return run(a).error; };
  const std::string prefix = "invalid args `args` for command `file_history_export_bundle`: ";
  EXPECT_EQ(call(ojson::object()), prefix + "missing field `conversation_id`");
  EXPECT_EQ(call({{"conversation_id", "c"}, {"output_path", "/x"}}), prefix + "missing field `backups_dir`");
  EXPECT_EQ(call({{"conversation_id", "c"}, {"backups_dir", "/b"}, {"output_path", "/x"}}),
            prefix + "missing field `snapshots`");
  // Given as an array, the record is read by position. The fifth element is the title, as the last
  // case of this test shows.
  EXPECT_EQ(call(ojson::array({"c", "/b", "/x"})),
            prefix + "invalid length 3, expected struct ExportBundleArgs with 5 elements");
  EXPECT_EQ(call(args(ojson::array({ojson{{"files", ojson::object()}}}))), prefix + "missing field `timestamp`");
  EXPECT_EQ(call(args(ojson::array({ojson::array({1})}))),
            prefix + "invalid length 1, expected struct SnapshotEntry with 2 elements");
  // A file's value may be a string or null; a number is neither.
  EXPECT_EQ(call(args(ojson::array({snap(0, {{"a", 1}})}))), prefix + "invalid type: integer `1`, expected a string");
  auto frac = args(ojson::array({ojson{{"timestamp", 1.5}, {"files", ojson::object()}}}));
  EXPECT_EQ(call(frac), prefix + "invalid type: floating point `1.5`, expected i64");
  // This is 2^63, one more than the largest signed 64-bit integer. It is reported as a bad value,
  // whereas 1.5 above is a bad type.
  auto big = args(ojson::array({ojson{{"timestamp", 9223372036854775808ull}, {"files", ojson::object()}}}));
  EXPECT_EQ(call(big), prefix + "invalid value: integer `9223372036854775808`, expected i64");

  // Records as arrays, title included.
  auto a = run(ojson::array({"conv_1", backups_.string(), output_.string(),
                             ojson::array({ojson::array({1700000000000, {{"a.txt", "b1"}}})}), "Arr"}));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(git(clone(), {"log", "--format=%s"}), "snapshot @ 1700000000 +0000 (Arr)\n");
}

TEST_F(ExportBundle, InputCheckedBeforeTheDiskIsTouched) {
  // The id becomes the name of the work folder, so separators, a colon and the two dot names are
  // refused.
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "C:x"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(run(args(ojson::array({snap(0, ojson::object())}), nullptr, id)).error,
              std::string("conversation_id 不能用作目录名: ") + id);
  }
  ojson rel = args(ojson::array({snap(0, ojson::object())}));
  rel["output_path"] = "relative/out.bundle";
  EXPECT_EQ(run(rel).error, "output_path 必须是绝对路径: relative/out.bundle");
  // Not even the parent of the work folders may exist, which shows that both checks run before
  // anything is created.
  EXPECT_FALSE(stdfs::exists(host_.local_data() / "kelvro/exports-tmp"));
  EXPECT_FALSE(stdfs::exists(output_.parent_path()));
  EXPECT_FALSE(stdfs::exists(host_.root() / "relative"));
}

// The backups folder, each backup and the output are paths of the scope: a link out of it, a
// way out through ".." or a folder outside is refused with the scope's text before the disk is
// touched, and nothing outside is read into the bundle or written.
TEST_F(ExportBundle, PathsLeadingOutOfTheScopeAreRefused) {
  // The message repeats the path just as it was passed in, with links and dots unresolved.
  auto refusal = [](const std::string& p) { return "path not allowed by the scope of the main window: " + p; };
  const auto outside = host_.root() / "outside";
  write_file(outside / "b1", "outside\n");
  stdfs::create_directory_symlink(outside, host_.local_data() / "out");
  const std::vector<std::pair<std::string, std::string>> ways = {
      {"link out", (host_.local_data() / "out").string()},
      {"dot dot", (host_.local_data() / "kelvro/../../../outside").string()},
      {"outside", outside.string()},
  };
  const ojson snapshots = ojson::array({snap(1700000000000, {{"a.txt", "b1"}})});
  // Each way out is tried once as the source of the backups and once as the place of the output,
  // with everything else in the record valid.
  for (const auto& [what, dir] : ways) {
    SCOPED_TRACE(what);
    ojson from = args(snapshots);
    from["backups_dir"] = dir;
    EXPECT_EQ(run(from).error, refusal(dir));
    ojson to = args(snapshots);
    to["output_path"] = dir + "/history.bundle";
    EXPECT_EQ(run(to).error, refusal(dir + "/history.bundle"));
    EXPECT_FALSE(stdfs::exists(work()));
    EXPECT_FALSE(stdfs::exists(output_.parent_path()));
  }
  // One backup of the folder that is a link to a file outside.
  stdfs::create_symlink(outside / "b1", backups_ / "linked");
  auto r = run(args(ojson::array({snap(1700000000000, {{"a.txt", "linked"}})})));
  EXPECT_EQ(r.error, refusal((backups_ / "linked").string()));
  EXPECT_FALSE(stdfs::exists(output_));
  EXPECT_FALSE(stdfs::exists(work()));
  // Still one entry in the outside folder: no bundle was written there through the link or the
  // dots.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
  EXPECT_EQ(read_file(outside / "b1"), "outside\n");
}

}  // namespace
}  // namespace kelvro::test
