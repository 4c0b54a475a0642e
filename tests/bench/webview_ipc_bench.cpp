// Round trips of a small invoke through the webview transport of the real window: a page of
// its own sends 10,000 requests through the script message handler, one after another, and
// reports the times to the host. Run under a display (Xvfb):
//   xvfb-run -a build/tests/bench/webview_ipc_bench
#include "gtk_host.hpp"
#include "kelvro/fw/app_builder.hpp"
#include "startup.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace fw = kelvro::fw;
using fw::ojson;

namespace {

const char* kPage = R"html(<!doctype html><html><body><script>
const pending = new Map(); let next = 1;
window.__KELVRO__ = { receive(frames) { for (const f of frames) { const r = pending.get(f.id); if (r) { pending.delete(f.id); r(f); } } } };
function invoke(cmd, args) { return new Promise((res) => { const id = next++; pending.set(id, res);
  window.webkit.messageHandlers.kelvro.postMessage(JSON.stringify({ id, cmd, args })); }); }
(async () => {
  for (let i = 0; i < 200; i++) await invoke("greet", { name: "warm" });
  const times = [];
  // The page clock is coarse (1 ms): time blocks of 100 calls and report the mean call of each.
  for (let b = 0; b < 100; b++) { const t0 = performance.now(); for (let i = 0; i < 100; i++) await invoke("greet", { name: "bench" }); times.push((performance.now() - t0) / 100); }
  await invoke("bench_report", { times });
})();
</script></body></html>)html";

std::string brotli(const std::string& in) {
  size_t n = BrotliEncoderMaxCompressedSize(in.size()) + 64;
  std::string out(n, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

}  // namespace

int main() {
  static std::string compressed = brotli(kPage);
  static fw::EmbeddedFile files[] = {
      {"/index.html", reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size()}};
  fw::EmbeddedAssetTable table{std::span<const fw::EmbeddedFile>(files, 1), {}, {}};
  fw::Context ctx = kelvro::generate_context(table);
  fw::AppBuilder builder;
  builder.invoke_handler([](fw::App& app) {
    return fw::HostCommandHandler([&app](fw::HostCall& call) {
      if (call.name == "greet") {
        call.reply(fw::Answer::success("你好, " + call.args.value("name", std::string()) + "!"));
        return true;
      }
      if (call.name == "bench_report") {
        std::vector<double> t = call.args["times"].get<std::vector<double>>();
        std::sort(t.begin(), t.end());
        auto q = [&](double p) { return t[std::min(t.size() - 1, static_cast<size_t>(p * t.size()))] * 1000; };
        std::printf("webview invoke round trip over %zu blocks of 100 calls: median %.0f µs, p99 %.0f µs\n", t.size(),
                    q(0.5), q(0.99));
        std::fflush(stdout);
        call.reply(fw::Answer::success(nullptr));
        app.quit();
        return true;
      }
      return false;
    });
  });
  auto app = builder.build(std::move(ctx), fw::Paths::from_environment("com.kelvro.bench"));
  return fw::run_gtk(*app);
}
