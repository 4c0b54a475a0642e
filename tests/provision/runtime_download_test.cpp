// download_runtime through the command mechanism, against the loopback server.
#include "download_fixture.hpp"
#include "wait_util.hpp"

#include <future>

#include <sys/stat.h>

namespace kelvro::test {
namespace {

class RuntimeDownload : public DownloadFixture {
 protected:
  explicit RuntimeDownload(std::map<std::string, std::string> options = {}) : DownloadFixture(std::move(options)) {
    archive_ = zip_bytes([](ZipBuilder& z) {
      z.file("python/bin/python3", "#!/bin/sh\necho Python 3.12.1\n", ZipBuilder::Deflate, 0755)
          .file("bin/uv", "#!/bin/sh\necho uv 0.5.0\n", ZipBuilder::Deflate, 0755)
          .file("python-packages-base/base.txt", random_bytes(300000, 5))
          .symlink("python/bin/python", "python3");
    });
    serve("runtime.zip", archive_);
  }
  Outcome download(const std::string& path, const std::string& sha, std::uint64_t expected = 4242) {
    return call("download_runtime", ojson{{"url", url(path)}, {"sha256", sha}, {"expectedSizeBytes", expected}});
  }
  stdfs::path runtime() const { return host_.local_data() / "runtime"; }
  stdfs::path temp_archive() const { return host_.local_data() / "runtime.zip.download"; }
  void put_old_runtime() { write_file(runtime() / "python/bin/python3", "old interpreter"); }
  bool old_runtime_intact() const {
    return stdfs::exists(runtime() / "python/bin/python3") &&
           read_file(runtime() / "python/bin/python3") == "old interpreter";
  }
  // No staging or set-aside folder is ever left next to the runtime.
  void expect_no_leftovers() const {
    EXPECT_FALSE(stdfs::exists(host_.local_data() / "runtime.unpacking"));
    EXPECT_FALSE(stdfs::exists(host_.local_data() / "runtime.replaced"));
  }
  std::string archive_;
};

TEST_F(RuntimeDownload, InstallsAndReportsPhasesInOrder) {
  put_old_runtime();
  auto o = download("/files/runtime.zip", sha256_hex(archive_));
  ASSERT_TRUE(o.answer.ok) << o.answer.error;
  EXPECT_TRUE(o.answer.value.is_null());
  auto ph = phases(o.events);
  ASSERT_GE(ph.size(), 5u);
  EXPECT_EQ(ph.front(), "started");
  EXPECT_EQ(std::vector<std::string>(ph.end() - 3, ph.end()),
            (std::vector<std::string>{"verifying", "extracting", "done"}));
  EXPECT_EQ(o.events[0].dump(), ojson({{"phase", "started"}, {"total", archive_.size()}}).dump());
  // Progress rises to the body length, the total repeated in each.
  std::uint64_t last = 0;
  for (std::size_t i = 1; i + 3 < o.events.size(); ++i) {
    const auto& e = o.events[i];
    EXPECT_EQ(e["phase"], "progress");
    EXPECT_EQ(std::vector<std::string>({e.begin().key(), std::next(e.begin()).key()}),
              (std::vector<std::string>{"phase", "received"}));
    EXPECT_GT(e["received"].get<std::uint64_t>(), last);
    last = e["received"].get<std::uint64_t>();
    EXPECT_EQ(e["total"], archive_.size());
  }
  EXPECT_EQ(last, archive_.size());
  EXPECT_EQ(o.events.back().dump(), R"({"phase":"done"})");

  // The new runtime replaced the old one whole; its interpreter keeps its execute bit.
  EXPECT_EQ(tree(runtime()),
            (std::vector<std::string>{"bin/", "bin/uv", "python-packages-base/", "python-packages-base/base.txt",
                                      "python/", "python/bin/", "python/bin/python3", "python/bin/python@"}));
  EXPECT_EQ(run_ok({(runtime() / "python/bin/python3").string()}), "Python 3.12.1\n");
  EXPECT_FALSE(stdfs::exists(temp_archive()));
  expect_no_leftovers();

  // And the runtime locations now find it.
  auto loc = host_.call("resolve_runtime_locations");
  ASSERT_TRUE(loc.ok);
  EXPECT_EQ(loc.value["pythonExe"], (runtime() / "python/bin/python3").string());
  EXPECT_EQ(loc.value["uvBinary"], (runtime() / "bin/uv").string());
}

TEST_F(RuntimeDownload, StartedAsSoonAsTheServerAnswersBeforeAnyBody) {
  std::uint64_t ch = 0;
  ojson args{{"url", url("/held/runtime.zip")}, {"sha256", sha256_hex(archive_)}, {"expectedSizeBytes", 4242}};
  args["onEvent"] = host_.new_channel(&ch);
  auto answer =
      std::async(std::launch::async, [&] { return host_.call("download_runtime", args, std::chrono::seconds(90)); });
  // The server holds the body back until "started" has been seen (no ASSERT before the
  // release, so a failure never leaves the download waiting).
  auto first = host_.page()->wait_count(ch, 1);
  EXPECT_EQ(first.size(), 1u);
  if (!first.empty()) {
    EXPECT_EQ(first[0].dump(), ojson({{"phase", "started"}, {"total", archive_.size()}}).dump());
  }
  // The file is created right after the event, still before any body.
  EXPECT_TRUE(eventually([&] { return stdfs::exists(temp_archive()); }));
  EXPECT_EQ(host_.page()->messages(ch).size(), 1u);  // no progress without body bytes
  release_body();
  auto a = answer.get();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(host_.page()->messages(ch).back().dump(), R"({"phase":"done"})");
}

TEST_F(RuntimeDownload, TotalWithoutAnnouncedLength) {
  const std::string sha = sha256_hex(archive_);
  for (auto [path, expected, total] : std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
           {"/chunked/runtime.zip", 4242, 4242}, {"/close/runtime.zip", 0, 1}}) {
    SCOPED_TRACE(path);
    auto o = download(path, sha, expected);
    ASSERT_TRUE(o.answer.ok) << o.answer.error;
    EXPECT_EQ(o.events[0]["total"], total);
    // received goes past a total that is too small; the download goes on.
    EXPECT_EQ(o.events[o.events.size() - 4]["received"], archive_.size());
    EXPECT_EQ(o.events[o.events.size() - 4]["total"], total);
  }
}

TEST_F(RuntimeDownload, AnnouncedLengthZeroAndAnEmptyArchive) {
  put_old_runtime();
  serve("empty", "");
  auto o = download("/files/empty", sha256_hex(""));
  ASSERT_FALSE(o.answer.ok);
  EXPECT_EQ(o.answer.error.rfind("解压失败:zip parse 失败:", 0), 0u) << o.answer.error;
  EXPECT_EQ(phases(o.events), (std::vector<std::string>{"started", "verifying", "extracting"}));
  EXPECT_EQ(o.events[0]["total"], 0);
  EXPECT_TRUE(old_runtime_intact());
  expect_no_leftovers();
}

TEST_F(RuntimeDownload, NotFoundWritesNothing) {
  auto o = download("/missing.zip", sha256_hex(archive_));
  ASSERT_FALSE(o.answer.ok);
  EXPECT_EQ(o.answer.error, "HTTP 404 Not Found 自:" + url("/missing.zip"));
  EXPECT_TRUE(o.events.empty());
  EXPECT_FALSE(stdfs::exists(temp_archive()));
}

TEST_F(RuntimeDownload, RedirectsUpToTen) {
  auto ok = download("/redirect/10/runtime.zip", sha256_hex(archive_));
  EXPECT_TRUE(ok.answer.ok) << ok.answer.error;
  auto o = download("/redirect/11/runtime.zip", sha256_hex(archive_));
  ASSERT_FALSE(o.answer.ok);
  EXPECT_EQ(o.answer.error.rfind("请求失败:", 0), 0u) << o.answer.error;
  EXPECT_TRUE(o.events.empty());
}

TEST_F(RuntimeDownload, DigestRule) {
  put_old_runtime();
  std::string upper = sha256_hex(archive_);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string trailing = sha256_hex(archive_) + " ";
  auto bad = download("/files/runtime.zip", trailing);
  ASSERT_FALSE(bad.answer.ok);
  EXPECT_EQ(bad.answer.error, "sha256 不匹配 — 实际 " + sha256_hex(archive_) + " vs 期望 " + trailing);
  EXPECT_EQ(phases(bad.events).back(), "verifying");
  EXPECT_FALSE(stdfs::exists(temp_archive()));
  EXPECT_TRUE(old_runtime_intact()) << "a failed verification leaves the old runtime working";

  auto good = download("/files/runtime.zip", upper);
  EXPECT_TRUE(good.answer.ok) << good.answer.error;
}

TEST_F(RuntimeDownload, ArchivePlacedByHand) {
  write_file(temp_archive(), archive_);
  auto o = download("/files/runtime.zip", sha256_hex(archive_));
  ASSERT_TRUE(o.answer.ok) << o.answer.error;
  EXPECT_EQ(phases(o.events), (std::vector<std::string>{"verifying", "extracting", "done"}));
  EXPECT_EQ(server_.requests(), 0) << "no network access";
  EXPECT_TRUE(stdfs::exists(runtime() / "bin/uv"));

  // One that does not match is removed and the download runs as usual.
  write_file(temp_archive(), "something else");
  auto again = download("/files/runtime.zip", sha256_hex(archive_));
  ASSERT_TRUE(again.answer.ok) << again.answer.error;
  auto ph = phases(again.events);
  EXPECT_EQ(ph.front(), "verifying");
  EXPECT_EQ(ph[1], "started");
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_FALSE(stdfs::exists(temp_archive()));
}

TEST_F(RuntimeDownload, BrokenStreamLeavesThePartForTheNextCall) {
  auto o = download("/cut/runtime.zip", sha256_hex(archive_));
  ASSERT_FALSE(o.answer.ok);
  EXPECT_EQ(o.answer.error.rfind("下载流出错:", 0), 0u) << o.answer.error;
  ASSERT_TRUE(stdfs::exists(temp_archive()));
  EXPECT_LT(stdfs::file_size(temp_archive()), archive_.size());

  auto next = download("/files/runtime.zip", sha256_hex(archive_));
  ASSERT_TRUE(next.answer.ok) << next.answer.error;
  EXPECT_EQ(phases(next.events).front(), "verifying");
  EXPECT_FALSE(stdfs::exists(temp_archive()));
}

TEST_F(RuntimeDownload, HostileArchiveKeepsTheOldRuntime) {
  put_old_runtime();
  auto hostile = zip_bytes([](ZipBuilder& z) { z.file("python/bin/python3", "new").file("../x", "evil"); });
  serve("hostile.zip", hostile);
  auto o = download("/files/hostile.zip", sha256_hex(hostile));
  ASSERT_FALSE(o.answer.ok);
  EXPECT_EQ(o.answer.error, "解压失败:非法 zip entry:../x");
  EXPECT_TRUE(old_runtime_intact());
  EXPECT_FALSE(stdfs::exists(host_.local_data() / "x"));
  expect_no_leftovers();

  auto link_out = zip_bytes([](ZipBuilder& z) { z.file("a", "a").symlink("python", "../../.."); });
  serve("link.zip", link_out);
  o = download("/files/link.zip", sha256_hex(link_out));
  EXPECT_EQ(o.answer.error, "解压失败:非法 zip entry:python");
  EXPECT_TRUE(old_runtime_intact());
  expect_no_leftovers();
}

TEST_F(RuntimeDownload, EntryLargerThanDeclaredKeepsTheOldRuntime) {
  put_old_runtime();
  auto bomb = with_declared_size(
      zip_bytes([](ZipBuilder& z) { z.file("python/bin/python3", "new").file("bin/uv", std::string(10 << 20, '\0')); }),
      "bin/uv", 16);
  serve("bomb.zip", bomb);
  auto o = download("/files/bomb.zip", sha256_hex(bomb));
  EXPECT_EQ(o.answer.error, "解压失败:zip entry 1 读失败:解压出的数据与声明的大小 16 字节不符");
  EXPECT_TRUE(old_runtime_intact());
  expect_no_leftovers();
}

TEST_F(RuntimeDownload, EndsWithThePageThatAskedForIt) {
  put_old_runtime();
  auto o = call_then_close_page("download_runtime", ojson{{"url", url("/held/runtime.zip")},
                                                          {"sha256", sha256_hex(archive_)},
                                                          {"expectedSizeBytes", archive_.size()}});
  EXPECT_EQ(o.answer.error, "下载流出错:页面已关闭,下载已停止");
  EXPECT_TRUE(old_runtime_intact());
  expect_no_leftovers();
}

// With a lower byte limit given to the host. The announced size of the manifest stays a
// progress total only: a body without a length may pass it, but never the limit.
class RuntimeDownloadLimit : public RuntimeDownload {
 protected:
  static constexpr std::uint64_t kLimit = 200 * 1024;
  RuntimeDownloadLimit() : RuntimeDownload({{"headless", "1"}, {"runtime-install-limit", std::to_string(kLimit)}}) {}
};

TEST_F(RuntimeDownloadLimit, BodyAndUnpackingStopAtTheLimit) {
  put_old_runtime();
  ASSERT_GT(archive_.size(), kLimit);
  const std::string limit = std::to_string(kLimit);
  auto o = download("/chunked/runtime.zip", sha256_hex(archive_), 1000);
  EXPECT_EQ(o.answer.error, "下载流出错:下载超过上限 " + limit + " 字节");
  EXPECT_EQ(o.events[0]["total"], 1000);
  EXPECT_FALSE(stdfs::exists(temp_archive())) << "a body past its bounds is not kept";

  auto zeros = zip_bytes([](ZipBuilder& z) { z.file("python/bin/python3", std::string(kLimit + 1, '\0')); });
  serve("zeros.zip", zeros);
  o = download("/files/zeros.zip", sha256_hex(zeros));
  EXPECT_EQ(o.answer.error, "解压失败:解压总量超过上限:" + limit + " 字节");
  EXPECT_TRUE(old_runtime_intact());
  expect_no_leftovers();
}

TEST_F(RuntimeDownload, OnlyHttpAndHttps) {
  write_file(host_.root() / "secret.txt", "secret");
  auto o = call("download_runtime", ojson{{"url", "file://" + (host_.root() / "secret.txt").string()},
                                          {"sha256", sha256_hex("secret")},
                                          {"expectedSizeBytes", 0}});
  ASSERT_FALSE(o.answer.ok);
  EXPECT_EQ(o.answer.error.rfind("请求失败:", 0), 0u) << o.answer.error;
  auto bad = call("download_runtime", ojson{{"url", "not a url"}, {"sha256", "x"}, {"expectedSizeBytes", 0}});
  EXPECT_EQ(bad.answer.error.rfind("请求失败:", 0), 0u) << bad.answer.error;
}

TEST_F(RuntimeDownload, ArgumentErrors) {
  auto missing = host_.call("download_runtime",
                            ojson{{"sha256", "x"}, {"expectedSizeBytes", 1}, {"onEvent", host_.new_channel()}});
  EXPECT_EQ(missing.error,
            "invalid args `url` for command `download_runtime`: command download_runtime missing required key url");
  auto negative =
      call("download_runtime", ojson{{"url", url("/files/runtime.zip")}, {"sha256", "x"}, {"expectedSizeBytes", -1}});
  EXPECT_EQ(
      negative.answer.error,
      "invalid args `expectedSizeBytes` for command `download_runtime`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(server_.requests(), 0);
}

}  // namespace
}  // namespace kelvro::test
