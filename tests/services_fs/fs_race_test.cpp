// The file-system scope while another process changes the folders inside it: a folder below
// the scope is swapped for a link to a folder outside, over and over, while the page reads,
// writes, creates folders and removes below it. Nothing outside may be reached, whether the
// kernel resolves the paths (openat2) or the host walks them one name at a time (a kernel
// without openat2, made for real by taking the call away from a process of its own).
#include "fs_files.hpp"
#include "host_harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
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

// Whether this kernel resolves with openat2.
bool kernel_has_openat2() {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return fd >= 0;
}

// From now on every thread of this process finds openat2 missing (ENOSYS), as on a kernel
// that lacks it. Answers false when the filter could not be installed.
bool take_openat2_away() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0 &&
         !kernel_has_openat2();
}

// A host whose scope holds a folder "d" that the race swaps with "alt", a link to a folder
// outside.
struct RaceSite {
  RaceSite() {
    inside = host.documents() / "kelvro/users/default/conversations/race";
    outside = host.root() / "outside";
    spit(outside / "secret.txt", "outside");
    spit(outside / "victim/file", "outside");
    spit(inside / "d/secret.txt", "inside");
    stdfs::create_directory_symlink(outside, inside / "alt");
    real = ::open((inside / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  ~RaceSite() { ::close(real); }

  fw::Answer fs(const std::string& cmd, ojson args) { return host.call("plugin:fs|" + cmd, std::move(args)); }

  // The victim folder again in the real folder, whatever name it has now.
  void replant() const {
    ::mkdirat(real, "victim", 0777);
    int dir = ::openat(real, "victim", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    int fd = ::openat(dir, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    ::close(dir);
  }

  using Call = std::function<fw::Answer(const std::string& cmd, ojson args)>;
  // What the calls made while the race ran met.
  struct Outcome {
    int inside_reads = 0, read_escapes = 0, remove_escapes = 0;
    OddErrors odd;
    std::uint64_t swaps = 0;
  };
  // Swaps "d" and "alt" over and over while `call` reads d/secret.txt `reads` times, writes
  // `writes` new files into d, makes `folders` folders with one below each in d, and removes a
  // folder planted again in d `removes` times.
  Outcome race(const Call& call, int reads, int writes, int folders, int removes) {
    const auto d = inside / "d";
    Outcome out;
    Swapper swapper(d, inside / "alt");
    for (int i = 0; i < reads; ++i) {
      auto a = call("read_text_file", {{"path", (d / "secret.txt").string()}});
      if (a.ok && a.value == "outside") ++out.read_escapes;
      if (a.ok && a.value == "inside") ++out.inside_reads;
      out.odd.note(a);
    }
    for (int i = 0; i < writes; ++i)
      out.odd.note(
          call("write_text_file", {{"path", (d / ("w" + std::to_string(i) + ".txt")).string()}, {"contents", "x"}}));
    for (int i = 0; i < folders; ++i)
      out.odd.note(call("mkdir", {{"path", (d / ("m" + std::to_string(i)) / "sub").string()}, {"recursive", true}}));
    for (int i = 0; i < removes; ++i) {
      replant();
      call("remove", {{"path", (d / "victim").string()}, {"recursive", true}});
      if (!stdfs::exists(outside / "victim/file")) {
        ++out.remove_escapes;
        spit(outside / "victim/file", "outside");
      }
    }
    out.swaps = swapper.stop();
    return out;
  }

  // Checks what every race must leave: nothing read, written or made outside.
  void expect_nothing_outside(const Outcome& out) const {
    ASSERT_GT(out.swaps, 0u) << "the swapper never ran";
    EXPECT_EQ(out.read_escapes, 0) << "reads that returned the outside file";
    EXPECT_TRUE(out.odd.empty()) << out.odd.size() << " other answers, e.g. " << out.odd.first();
    EXPECT_EQ(out.remove_escapes, 0) << "recursive removes that reached the outside folder";
    std::vector<std::string> planted;
    for (const auto& e : stdfs::directory_iterator(outside))
      if (e.path().filename() != "secret.txt" && e.path().filename() != "victim")
        planted.push_back(e.path().filename());
    EXPECT_TRUE(planted.empty()) << planted.size() << " writes or folders landed outside, e.g. " << planted.front();
    EXPECT_EQ(slurp(outside / "secret.txt"), "outside");
    EXPECT_GT(out.inside_reads, 0) << "the real folder was readable between the swaps";
  }

  // "d" the real folder again, once nothing races.
  void settle() const {
    const auto d = inside / "d";
    if (stdfs::is_symlink(d)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, (inside / "alt").c_str(), RENAME_EXCHANGE), 0);
    }
  }

  HostHarness host;
  stdfs::path inside, outside;
  int real = -1;
};

// Runs `race` in this process with openat2 taken away, and leaves with 0 when it passed;
// its failures go to the standard error, for the parent to show.
[[noreturn]] void race_without_openat2(const std::function<void(RaceSite&)>& race) {
  if (!take_openat2_away()) {
    std::fprintf(stderr, "openat2 could not be taken away: %s\n", std::strerror(errno));
    std::_Exit(2);
  }
  {
    RaceSite site;
    race(site);
  }
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i)
    std::fprintf(stderr, "%s\n", result->GetTestPartResult(i).message());
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// false: this kernel's openat2 resolves; true: a process of its own where openat2 is missing,
// so that every path is walked one name at a time (an openat2 call would fail there, and the
// race's reads and writes with it).
class FsRace : public ::testing::TestWithParam<bool> {
 protected:
  void run(const std::function<void(RaceSite&)>& race) {
    if (!GetParam()) {
      if (!kernel_has_openat2()) GTEST_SKIP() << "this kernel has no openat2: the walk is the other instance";
      RaceSite site;
      race(site);
      return;
    }
    // The child is started afresh (not forked), so no thread of an earlier test is in it and
    // the host's first look at openat2 comes after the filter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(race_without_openat2(race), ::testing::ExitedWithCode(0), "");
  }
};

TEST_P(FsRace, NoOperationReachesOutsideWhileAFolderIsSwappedForALink) {
  run([](RaceSite& site) {
    auto fs = [&](const std::string& cmd, ojson args) { return site.fs(cmd, std::move(args)); };
    site.expect_nothing_outside(site.race(fs, 3000, 3000, 500, 400));

    // Once nothing races, everything works as before.
    site.settle();
    const auto d = site.inside / "d";
    EXPECT_EQ(fs("read_text_file", {{"path", (d / "secret.txt").string()}}).value, "inside");
    EXPECT_TRUE(fs("write_text_file", {{"path", (d / "w.txt").string()}, {"contents", "x"}}).ok);
    // A link that stays inside is followed, however the path is walked.
    stdfs::create_directory_symlink("d", site.inside / "in");
    EXPECT_EQ(fs("read_text_file", {{"path", (site.inside / "in/secret.txt").string()}}).value, "inside");
    EXPECT_TRUE(fs("write_text_file", {{"path", (site.inside / "in/via.txt").string()}, {"contents", "via"}}).ok);
    EXPECT_EQ(slurp(d / "via.txt"), "via");
    EXPECT_TRUE(fs("remove", {{"path", d.string()}, {"recursive", true}}).ok);
    EXPECT_FALSE(stdfs::exists(d));
    EXPECT_TRUE(stdfs::exists(site.outside / "victim/file"));
  });
}

// The same race for calls of a working folder, where a link is followed while it stays inside.
TEST_P(FsRace, WorkdirCallsStayInsideWhileAFolderIsSwappedForALink) {
  run([](RaceSite& site) {
    auto call = [&](const std::string& cmd, ojson args) {
      args["workdir"] = site.inside.string();
      return site.fs(cmd, std::move(args));
    };
    // A relative link this time, as a cloned repository would bring it.
    stdfs::remove(site.inside / "alt");
    stdfs::create_directory_symlink(stdfs::relative(site.outside, site.inside), site.inside / "alt");
    site.expect_nothing_outside(site.race(call, 2000, 2000, 300, 0));

    // Once nothing races, a link that stays inside is followed.
    site.settle();
    stdfs::create_directory_symlink("d", site.inside / "in");
    EXPECT_EQ(call("read_text_file", {{"path", (site.inside / "in/secret.txt").string()}}).value, "inside");
    EXPECT_TRUE(call("write_text_file", {{"path", (site.inside / "in/via.txt").string()}, {"contents", "via"}}).ok);
    EXPECT_EQ(slurp(site.inside / "d/via.txt"), "via");
  });
}

INSTANTIATE_TEST_SUITE_P(Walks, FsRace, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace kelvro::test
