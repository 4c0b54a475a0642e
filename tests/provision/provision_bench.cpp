// Throughput of the download client and the runtime extractor against the usual tools:
//   download and verify  vs  curl -o + sha256sum   (one file over loopback)
//   extract_runtime_zip  vs  unzip -q              (an archive of about 200 MB)
// Each side runs three times; the best time counts. Prints MB/s and the ratio ours / theirs
// (below 1 means faster than the tool).
#include "prov_fixtures.hpp"
#include "runtime_downloader/archive.hpp"
#include "runtime_downloader/download_client.hpp"

#include "host_harness.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>

using namespace kelvro;
using namespace kelvro::test;

namespace {

double best_seconds(int runs, const std::function<void()>& prepare, const std::function<void()>& body) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    prepare();
    auto t0 = std::chrono::steady_clock::now();
    body();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best;
}

void write_random(const stdfs::path& p, std::uint64_t bytes, unsigned seed) {
  stdfs::create_directories(p.parent_path());
  std::mt19937_64 rng(seed);
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> buf(1 << 16);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& w : buf) w = rng();
    auto n = std::min<std::uint64_t>(bytes - done, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Text that deflates to about a third of its size.
void write_text(const stdfs::path& p, std::uint64_t bytes, unsigned seed) {
  static const char* words[] = {"runtime", "archive",     "python", "package",  "folder",  "entry", "digest",
                                "plugin",  "marketplace", "bundle", "snapshot", "history", "kelvro"};
  stdfs::create_directories(p.parent_path());
  std::mt19937 rng(seed);
  std::ofstream out(p, std::ios::binary);
  std::string line;
  for (std::uint64_t done = 0; done < bytes;) {
    line.clear();
    for (int i = 0; i < 12; ++i) {
      line += words[rng() % 13];
      line += std::to_string(rng() % 1000);
      line += ' ';
    }
    line += '\n';
    out << line;
    done += line.size();
  }
}

void bench_download(const TempDir& tmp) {
  const std::uint64_t size = 256ull << 20;
  const auto file = tmp / "payload.bin";
  write_random(file, size, 11);
  const std::string expected = file_sha256_hex(file);
  HttpServer server([&](const std::string&) {
    HttpReply r;
    r.file = file;
    return r;
  });
  const std::string url = server.url("/payload.bin");
  const auto out = tmp / "dl.bin";
  auto clean = [&] { stdfs::remove(out); };

  double ours = best_seconds(3, clean, [&] {
    DownloadSpec spec;
    spec.url = url;
    spec.file = out;
    spec.total_for = [](std::optional<std::uint64_t> n) { return n.value_or(1); };
    auto r = run_on_runtime(download_to_file(std::move(spec)));
    if (r.kind != DownloadResult::Ok || !digest_matches(r.sha256_hex, expected))
      throw std::runtime_error("download failed");
  });
  double theirs = best_seconds(3, clean, [&] {
    run_ok({"curl", "-s", "-o", out.string(), url});
    auto sum = run_ok({"sha256sum", out.string()});
    if (sum.substr(0, 64) != expected) throw std::runtime_error("curl download differs");
  });
  const double mb = static_cast<double>(size) / (1 << 20);
  std::printf("download+verify %4.0f MiB: ours %7.1f MiB/s, curl -o + sha256sum %7.1f MiB/s, time ratio %.2f\n", mb,
              mb / ours, mb / theirs, ours / theirs);
}

void bench_extract(const TempDir& tmp) {
  const auto src = tmp / "tree";
  for (int i = 0; i < 40; ++i)
    write_random(src / ("bin" + std::to_string(i / 10)) / ("r" + std::to_string(i) + ".so"), 3ull << 20, 100 + i);
  for (int i = 0; i < 40; ++i)
    write_text(src / ("lib" + std::to_string(i / 10)) / ("t" + std::to_string(i) + ".py"), 6ull << 20, 200 + i);
  for (int i = 0; i < 2000; ++i) write_text(src / "small" / ("s" + std::to_string(i) + ".txt"), 4096, 300 + i);
  const auto zip = tmp / "runtime.zip";
  run_ok({"zip", "-q", "-r", zip.string(), "."}, src);
  const auto zip_mb = static_cast<double>(stdfs::file_size(zip)) / (1 << 20);
  const auto out = tmp / "out";
  auto clean = [&] { stdfs::remove_all(out); };

  double ours = best_seconds(3, clean, [&] {
    if (auto err = extract_runtime_zip(zip, out)) throw std::runtime_error(*err);
  });
  double theirs = best_seconds(3, clean, [&] { run_ok({"unzip", "-q", zip.string(), "-d", out.string()}); });
  std::printf("extract archive %4.0f MiB (%zu entries): ours %7.1f MiB/s, unzip -q %7.1f MiB/s, time ratio %.2f\n",
              zip_mb, static_cast<std::size_t>(2080), zip_mb / ours, zip_mb / theirs, ours / theirs);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  TempDir tmp;
  bench_download(tmp);
  bench_extract(tmp);
  return 0;
}
