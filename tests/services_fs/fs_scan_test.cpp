// `scan_modified`: the files below a folder changed after a time, walked on the host in one
// call, as the file history's scan after a shell command asks for them.
#include "host_harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace kelvro::test {
namespace {

void spit(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sets the modification time of `p` (not following a link) to `ms` epoch milliseconds.
void set_mtime(const stdfs::path& p, std::int64_t ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class FsScan : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(work); }
  fw::Answer scan(ojson more = ojson::object()) {
    more["path"] = work.string();
    if (!more.contains("since")) more["since"] = kSince;
    return host.call("plugin:fs|scan_modified", std::move(more));
  }
  std::vector<std::string> paths(const fw::Answer& a) {
    std::vector<std::string> out;
    for (const auto& f : a.value["files"]) out.push_back(f["path"].get<std::string>());
    return out;
  }
  static constexpr std::int64_t kSince = 1'700'000'000'000;
  HostHarness host;
  stdfs::path work = host.documents() / "kelvro/users/default/conversations/c1";
};

// When the file last changed as the scan reads it: its modification or status-change time,
// whichever is later, in epoch milliseconds.
std::int64_t changed_ms(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  auto ms = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
  return std::max(ms(st.st_mtim), ms(st.st_ctim));
}

TEST_F(FsScan, AnswersTheFilesChangedAfterTheTimeAndPassesOverTheIgnoredOnes) {
  const ojson lists = {{"ignoreDirs", {".git/", "node_modules/", "out/"}}, {"ignoreSuffixes", {".db", ".DS_Store"}}};
  // Written before the time: modified earlier still, and the time is the last one's status change.
  spit(work / "old.txt", "x");
  set_mtime(work / "old.txt", kSince - 5000);
  spit(work / "same.txt", "x");
  set_mtime(work / "same.txt", kSince);
  const std::int64_t since = changed_ms(work / "same.txt");  // exactly at the time: not changed
  ASSERT_GE(since, changed_ms(work / "old.txt"));
  // Written after it, until the system's clock stamps them later.
  const char* later[] = {
      "a.txt",           // changed
      "sub/deep/b.txt",  // changed, two folders down
      "put-back.txt",    // changed, with an old modification time put back (tar x, cp -p, touch -d)
      "node_modules/x.js",
      "sub/node_modules/y.js",  // walked, but every file below it is ignored
      ".git/HEAD",
      "notes/.ds_store",
      "data.DB",
      "back\\slash.txt",  // a name with "\" names another path for the page
  };
  for (const char* rel : later) {
    do spit(work / rel, "x");
    while (changed_ms(work / rel) <= since);
  }
  set_mtime(work / "put-back.txt", kSince - 5000);
  auto a = scan({{"since", since}, {"ignoreDirs", lists["ignoreDirs"]}, {"ignoreSuffixes", lists["ignoreSuffixes"]}});
  ASSERT_TRUE(a.ok) << a.error;
  auto found = paths(a);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{(work / "a.txt").string(), (work / "put-back.txt").string(),
                                             (work / "sub/deep/b.txt").string()}));
  EXPECT_TRUE(a.value["stoppedBy"].is_null());
  for (const auto& f : a.value["files"]) EXPECT_EQ(f["size"], 1);
}

ojson read_json(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << p;
  return ojson::parse(in);
}

// The page's ignore lists and the table of paths its tracking rules are tested with: the
// scan passes over exactly the paths that the table marks as ignored.
TEST_F(FsScan, PassesOverTheSamePathsAsTheFileHistory) {
  const stdfs::path dir = KELVRO_FILE_HISTORY_DIR;
  const ojson lists = read_json(dir / "ignore_lists.json");
  const ojson cases = read_json(dir / "ignore_cases.json");
  ASSERT_GE(cases.size(), 10u);
  int n = 0;
  for (const auto& c : cases) {
    const std::string rel = c["path"].get<std::string>();
    const bool ignored = c["ignored"].get<bool>();
    // Each path in a folder of its own, so that "out" the file and "out/" the folder can both be cases.
    const auto root = work / ("case" + std::to_string(n++));
    spit(root / rel, "x");
    set_mtime(root / rel, kSince + 1);
    auto a = host.call("plugin:fs|scan_modified", {{"path", root.string()},
                                                   {"since", kSince},
                                                   {"ignoreDirs", lists["folders"]},
                                                   {"ignoreSuffixes", lists["fileSuffixes"]}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(paths(a), ignored ? std::vector<std::string>{} : std::vector<std::string>{(root / rel).string()})
        << rel << (ignored ? " is ignored" : " is kept");
  }
}

TEST_F(FsScan, NeverFollowsALinkOutOfTheFolder) {
  const auto outside = host.documents() / "kelvro/elsewhere";
  spit(outside / "secret.txt", "outside");
  set_mtime(outside / "secret.txt", kSince + 1);
  stdfs::create_directory_symlink(outside, work / "linked-folder");
  stdfs::create_symlink(outside / "secret.txt", work / "linked-file.txt");
  spit(work / "real.txt", "inside");
  set_mtime(work / "real.txt", kSince + 1);
  auto a = scan();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(paths(a), std::vector<std::string>{(work / "real.txt").string()});
}

TEST_F(FsScan, StopsAtTheLimitsAndSkipsLargeFiles) {
  for (int i = 0; i < 5; ++i) {
    spit(work / ("f" + std::to_string(i)), std::string(10, 'x'));
    set_mtime(work / ("f" + std::to_string(i)), kSince + 1);
  }
  spit(work / "big", std::string(100, 'x'));
  set_mtime(work / "big", kSince + 1);

  auto by_files = scan({{"maxFiles", 3}, {"maxFileBytes", 50}});
  ASSERT_TRUE(by_files.ok) << by_files.error;
  EXPECT_EQ(by_files.value["files"].size(), 3u);
  EXPECT_EQ(by_files.value["stoppedBy"], "files");

  auto by_bytes = scan({{"maxTotalBytes", 25}, {"maxFileBytes", 50}});
  ASSERT_TRUE(by_bytes.ok) << by_bytes.error;
  EXPECT_EQ(by_bytes.value["files"].size(), 2u) << "the third file would pass the total";
  EXPECT_EQ(by_bytes.value["stoppedBy"], "bytes");

  auto all = scan({{"maxFileBytes", 50}});
  EXPECT_EQ(all.value["files"].size(), 5u) << "the large file is passed over";
  EXPECT_TRUE(all.value["stoppedBy"].is_null());
}

TEST_F(FsScan, RefusesPathsOutsideTheScopeAndBadArguments) {
  auto out = host.call("plugin:fs|scan_modified", {{"path", host.root().string()}, {"since", 0}});
  EXPECT_EQ(out.error, "path not allowed by the scope of the main window: " + host.root().string());
  auto no_time = host.call("plugin:fs|scan_modified", {{"path", work.string()}});
  EXPECT_EQ(no_time.error, "invalid args for command scan_modified: `since` must be a time in epoch milliseconds");
  auto bad_list = scan({{"ignoreDirs", "node_modules/"}});
  EXPECT_EQ(bad_list.error, "invalid args for command scan_modified: `ignoreDirs` must be a list of texts");
  auto missing = host.call("plugin:fs|scan_modified", {{"path", (work / "nothing").string()}, {"since", 0}});
  EXPECT_FALSE(missing.ok);
}

}  // namespace
}  // namespace kelvro::test
