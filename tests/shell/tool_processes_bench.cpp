// Throughput of the child-process modules.
//  1. A child writes 100 MB of short lines through shell_exec to a page that consumes the frames
//     on a thread of its own (its queue is the backlog the readers watch), against `cat` of the
//     same data to /dev/null. Printed as a ratio, with and without a spill file.
//  2. The language-server frame reader's bytes per second (Google Benchmark).
#include "child_test_support.hpp"
#include "lsp/lsp_frame.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <deque>

namespace kelvro::test {
namespace {

using clock_type = std::chrono::steady_clock;

// Takes frames like a page would and hands them in batches to a consumer thread, which looks
// at each and drops it (as the window's page takes them in batches on its own thread).
class ConsumingPage : public fw::PageLink {
 public:
  ConsumingPage() : consumer_([this] { consume(); }) {}
  ~ConsumingPage() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    consumer_.join();
  }
  bool send_frame(std::string frame) override {
    std::lock_guard lk(mu_);
    backlog_ += frame.size();
    queue_.push_back(std::move(frame));
    return true;
  }
  bool alive() const override { return true; }
  std::size_t backlog() const override { return backlog_.load(); }

  // Waits for the exit event; answers the number of frames consumed.
  std::uint64_t wait_exit() {
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [&] { return exited_; });
    exited_ = false;
    return std::exchange(frames_, 0);
  }

 private:
  void consume() {
    std::deque<std::string> batch;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        if (stop_) return;
        batch.swap(queue_);
      }
      if (batch.empty()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      std::size_t bytes = 0;
      bool exit_seen = false;
      for (auto& f : batch) {
        bytes += f.size();
        if (f.find("\"type\":\"exit\"") != std::string::npos) exit_seen = true;
      }
      backlog_ -= bytes;
      std::lock_guard lk(mu_);
      frames_ += batch.size();
      if (exit_seen) {
        exited_ = true;
        done_cv_.notify_all();
      }
      batch.clear();
    }
  }

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<std::string> queue_;
  std::atomic<std::size_t> backlog_{0};
  std::uint64_t frames_ = 0;
  bool exited_ = false, stop_ = false;
  std::thread consumer_;
};

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void shell_throughput() {
  TempDir tmp;
  auto data = tmp / "lines.txt";
  // KELVRO_BENCH_MB sets another size (for profiling).
  const char* mb_env = std::getenv("KELVRO_BENCH_MB");
  const std::uint64_t target = (mb_env ? std::strtoull(mb_env, nullptr, 10) : 100) * 1'000'000;
  std::uint64_t lines = 0, bytes = 0;
  {
    std::FILE* f = std::fopen(data.c_str(), "wb");
    char line[64];
    while (bytes < target) {
      int n = std::snprintf(line, sizeof line, "%08llu the quick brown fox\n", static_cast<unsigned long long>(lines));
      std::fwrite(line, 1, static_cast<std::size_t>(n), f);
      bytes += static_cast<std::uint64_t>(n);
      ++lines;
    }
    std::fclose(f);
  }
  const std::string cat = "cat '" + data.string() + "' > /dev/null";
  if (std::system(cat.c_str()) != 0) return;  // warms the page cache
  auto t0 = clock_type::now();
  for (int i = 0; i < 3; ++i)
    if (std::system(cat.c_str()) != 0) return;
  const double cat_s = seconds_since(t0) / 3;

  HostHarness h;
  auto page = std::make_shared<ConsumingPage>();
  for (bool spill : {false, true}) {
    ojson args = {{"program", "cat"}, {"args", ojson::array({data.string()})}, {"cwd", tmp.path().string()}};
    if (spill) args["outputFilePath"] = (tmp / "spill.out").string();
    ojson call = {{"args", args}, {"onEvent", h.new_channel()}};
    t0 = clock_type::now();
    auto a = call_for_page(h, page, "shell_exec", call);
    if (!a.ok) {
      std::printf("shell_exec failed: %s\n", a.error.c_str());
      return;
    }
    auto frames = page->wait_exit();
    const double s = seconds_since(t0);
    std::printf(
        "shell_exec %s: %.0f MB of %llu lines in %.2f s (%.1f MB/s, %.2f M lines/s), %llu frames; "
        "cat to /dev/null %.3f s; ratio %.1f\n",
        spill ? "with spill file" : "without spill file", bytes / 1e6, static_cast<unsigned long long>(lines), s,
        bytes / 1e6 / s, lines / 1e6 / s, static_cast<unsigned long long>(frames), cat_s, s / cat_s);
  }
}

// Frames of `body_bytes` each, fed in pieces of 8192 bytes as the reader gets them.
void BM_LspFrameReader(benchmark::State& state) {
  const auto body_bytes = static_cast<std::size_t>(state.range(0));
  std::string body = "{\"jsonrpc\":\"2.0\",\"method\":\"textDocument/publishDiagnostics\",\"params\":\"";
  while (body.size() + 3 < body_bytes) body += "x";
  body += "\"}";
  std::string stream;
  while (stream.size() < 8 * 1024 * 1024) stream += lsp_frame_header(body.size()) + body;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    LspFrameReader r;
    std::string_view in(stream);
    for (std::size_t off = 0; off < in.size(); off += 8192)
      r.feed(in.substr(off, 8192), [&](std::string&& b) {
        benchmark::DoNotOptimize(b.data());
        ++frames;
      });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LspFrameReader)->Arg(200)->Arg(4096)->Arg(1 << 20);

}  // namespace
}  // namespace kelvro::test

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvro::test::shell_throughput();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
