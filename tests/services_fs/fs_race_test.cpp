// The file-system scope while another process changes the folders inside it: a folder below
// the scope is swapped for a link to a folder outside, over and over, while the page reads,
// writes, creates folders and removes below it. Nothing outside may be reached.
#include "fs_files.hpp"
#include "host_harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace kelvro::test {
namespace {

// Exchanges two names as fast as it can until stopped: "d" is the real folder one moment
// and a link to the outside folder the next.
class Swapper {
 public:
  Swapper(const stdfs::path& a, const stdfs::path& b)
      : thread_([this, a, b] {
          while (!stop_) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
          }
        }) {}
  ~Swapper() { stop(); }
  std::uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

// What the calls answered while the race ran that is neither a success nor the refusal: a
// changed entry is reported as the refusal, never as the system's error of a half-seen step.
class OddErrors {
 public:
  void note(const fw::Answer& a) {
    if (!a.ok && a.error.rfind("path not allowed by the scope of the main window: ", 0) != 0) odd_.insert(a.error);
  }
  bool empty() const { return odd_.empty(); }
  std::string first() const { return odd_.empty() ? "" : *odd_.begin(); }
  std::size_t size() const { return odd_.size(); }

 private:
  std::set<std::string> odd_;
};

// true: the walk one component at a time (as on a kernel without openat2).
class FsRace : public ::testing::TestWithParam<bool> {
 protected:
  FsRace()
      : host(GetParam() ? std::map<std::string, std::string>{{"headless", "1"}, {"fs-component-walk", "1"}}
                        : std::map<std::string, std::string>{}) {
    inside = host.documents() / "kelvro/users/default/conversations/race";
    outside = host.root() / "outside";
    spit(outside / "secret.txt", "outside");
    spit(outside / "victim/file", "outside");
    spit(inside / "d/secret.txt", "inside");
    stdfs::create_directory_symlink(outside, inside / "alt");
    real = ::open((inside / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  ~FsRace() override { ::close(real); }

  fw::Answer fs(const std::string& cmd, ojson args) { return host.call("plugin:fs|" + cmd, std::move(args)); }

  // The victim folder again in the real folder, whatever name it has now.
  void replant() {
    ::mkdirat(real, "victim", 0777);
    int dir = ::openat(real, "victim", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    int fd = ::openat(dir, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    ::close(dir);
  }

  HostHarness host;
  stdfs::path inside, outside;
  int real = -1;
};

TEST_P(FsRace, NoOperationReachesOutsideWhileAFolderIsSwappedForALink) {
  constexpr int kReads = 3000, kWrites = 3000, kFolders = 500, kRemoves = 400;
  const auto d = inside / "d";
  int inside_reads = 0, read_escapes = 0, remove_escapes = 0;
  OddErrors odd;
  std::uint64_t swaps = 0;
  {
    Swapper swapper(d, inside / "alt");
    for (int i = 0; i < kReads; ++i) {
      auto a = fs("read_text_file", {{"path", (d / "secret.txt").string()}});
      if (a.ok && a.value == "outside") ++read_escapes;
      if (a.ok && a.value == "inside") ++inside_reads;
      odd.note(a);
    }
    for (int i = 0; i < kWrites; ++i)
      odd.note(fs("write_text_file", {{"path", (d / ("w" + std::to_string(i) + ".txt")).string()}, {"contents", "x"}}));
    for (int i = 0; i < kFolders; ++i)
      odd.note(fs("mkdir", {{"path", (d / ("m" + std::to_string(i)) / "sub").string()}, {"recursive", true}}));
    for (int i = 0; i < kRemoves; ++i) {
      replant();
      fs("remove", {{"path", (d / "victim").string()}, {"recursive", true}});
      if (!stdfs::exists(outside / "victim/file")) {
        ++remove_escapes;
        spit(outside / "victim/file", "outside");
      }
    }
    swaps = swapper.stop();
  }
  ASSERT_GT(swaps, 0u) << "the swapper never ran";
  EXPECT_EQ(read_escapes, 0) << "reads that returned the outside file";
  EXPECT_TRUE(odd.empty()) << odd.size() << " other answers, e.g. " << odd.first();
  EXPECT_EQ(remove_escapes, 0) << "recursive removes that reached the outside folder";
  std::vector<std::string> planted;
  for (const auto& e : stdfs::directory_iterator(outside))
    if (e.path().filename() != "secret.txt" && e.path().filename() != "victim") planted.push_back(e.path().filename());
  EXPECT_TRUE(planted.empty()) << planted.size() << " writes or folders landed outside, e.g. " << planted.front();
  EXPECT_EQ(slurp(outside / "secret.txt"), "outside");
  EXPECT_GT(inside_reads, 0) << "the real folder was readable between the swaps";

  // Once nothing races, everything works as before.
  if (stdfs::is_symlink(d)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, (inside / "alt").c_str(), RENAME_EXCHANGE), 0);
  }
  EXPECT_EQ(fs("read_text_file", {{"path", (d / "secret.txt").string()}}).value, "inside");
  EXPECT_TRUE(fs("write_text_file", {{"path", (d / "w.txt").string()}, {"contents", "x"}}).ok);
  EXPECT_TRUE(fs("remove", {{"path", d.string()}, {"recursive", true}}).ok);
  EXPECT_FALSE(stdfs::exists(d));
  EXPECT_TRUE(stdfs::exists(outside / "victim/file"));
}

// The same race for calls of a working folder, where a link is followed while it stays inside.
TEST_P(FsRace, WorkdirCallsStayInsideWhileAFolderIsSwappedForALink) {
  constexpr int kReads = 2000, kWrites = 2000, kFolders = 300;
  const auto d = inside / "d";
  auto call = [&](const std::string& cmd, ojson args) {
    args["workdir"] = inside.string();
    return fs(cmd, std::move(args));
  };
  // A relative link this time, as a cloned repository would bring it.
  stdfs::remove(inside / "alt");
  stdfs::create_directory_symlink(stdfs::relative(outside, inside), inside / "alt");
  int inside_reads = 0, read_escapes = 0;
  OddErrors odd;
  std::uint64_t swaps = 0;
  {
    Swapper swapper(d, inside / "alt");
    for (int i = 0; i < kReads; ++i) {
      auto a = call("read_text_file", {{"path", (d / "secret.txt").string()}});
      if (a.ok && a.value == "outside") ++read_escapes;
      if (a.ok && a.value == "inside") ++inside_reads;
      odd.note(a);
    }
    for (int i = 0; i < kWrites; ++i)
      odd.note(
          call("write_text_file", {{"path", (d / ("w" + std::to_string(i) + ".txt")).string()}, {"contents", "x"}}));
    for (int i = 0; i < kFolders; ++i)
      odd.note(call("mkdir", {{"path", (d / ("m" + std::to_string(i)) / "sub").string()}, {"recursive", true}}));
    swaps = swapper.stop();
  }
  ASSERT_GT(swaps, 0u) << "the swapper never ran";
  EXPECT_EQ(read_escapes, 0) << "reads that returned the outside file";
  EXPECT_TRUE(odd.empty()) << odd.size() << " other answers, e.g. " << odd.first();
  std::vector<std::string> planted;
  for (const auto& e : stdfs::directory_iterator(outside))
    if (e.path().filename() != "secret.txt" && e.path().filename() != "victim") planted.push_back(e.path().filename());
  EXPECT_TRUE(planted.empty()) << planted.size() << " writes or folders landed outside, e.g. " << planted.front();
  EXPECT_GT(inside_reads, 0) << "the real folder was readable between the swaps";
}

INSTANTIATE_TEST_SUITE_P(Walks, FsRace, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace kelvro::test
