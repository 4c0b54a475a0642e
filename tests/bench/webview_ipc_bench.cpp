// Round trips of a small invoke through the webview transport of the real window: a page of
// its own sends 10,000 requests through the script message handler, one after another, and
// reports the times to the host. First, in the same process and display, a bare WebKitGTK
// window whose script message handler evaluates each request frame straight back into the
// page (no routing, no JSON of the host) times the same page: the transport's own cost.
// Run under a display (Xvfb):
//   xvfb-run -a build/tests/bench/webview_ipc_bench
#include "gtk_host.hpp"
#include "kelvro/fw/app_builder.hpp"
#include "startup.hpp"

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
  await invoke("bench_show", {});
  await new Promise((res) => setTimeout(res, 1000));  // the window mapped and painted
  for (let i = 0; i < 200; i++) await invoke("greet", { name: "warm" });
  const times = [];
  // The page clock is coarse (1 ms): time blocks of 100 calls and report the mean call of each.
  for (let b = 0; b < 100; b++) { const t0 = performance.now(); for (let i = 0; i < 100; i++) await invoke("greet", { name: "bench" }); times.push((performance.now() - t0) / 100); }
  await invoke("bench_report", { times });
})();
</script></body></html>)html";

// The page above with the request frame echoed: the frame's id resolves the call.
std::string echo_page() {
  std::string p = kPage;
  auto at = [&](const std::string& from, const std::string& to) { p.replace(p.find(from), from.size(), to); };
  at("messageHandlers.kelvro", "messageHandlers.echo");
  // The bare window is on screen from the start.
  at("await invoke(\"bench_show\", {});\n  await new Promise((res) => setTimeout(res, 1000));", "");
  at("await invoke(\"bench_report\", { times });",
     "window.webkit.messageHandlers.done.postMessage(JSON.stringify(times));");
  return p;
}

struct Median {
  double median = 0, p99 = 0;
};

Median figures(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  auto q = [&](double p) { return t[std::min(t.size() - 1, static_cast<size_t>(p * t.size()))] * 1000; };
  return {q(0.5), q(0.99)};
}

// The bare echo in a window of its own; answers the figures of its blocks.
Median bare_echo() {
  static Median result;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  g_signal_connect(ucm, "script-message-received::echo",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer v) {
                     char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(res));
                     std::string script = std::string("window.__KELVRO__.receive([") + text + "]);";
                     g_free(text);
                     webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(v), script.c_str(),
                                                         static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                                         nullptr, nullptr);
                   }),
                   view);
  g_signal_connect(ucm, "script-message-received::done",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer) {
                     char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(res));
                     result = figures(ojson::parse(text).get<std::vector<double>>());
                     g_free(text);
                     gtk_main_quit();
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "echo");
  webkit_user_content_manager_register_script_message_handler(ucm, "done");
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, echo_page().c_str(), "http://localhost/");
  gtk_main();
  gtk_widget_destroy(window);
  g_object_unref(ucm);
  return result;
}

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
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  static const Median echo = bare_echo();
  std::printf("bare script-message echo over %d blocks of 100 calls: median %.0f µs, p99 %.0f µs\n", 100, echo.median,
              echo.p99);
  std::fflush(stdout);
  // The application's policy runs no inline script: its page names the same script as a file.
  std::string page = kPage;
  const auto open = page.find("<script>") + 8, close = page.find("</script>");
  static std::string script = brotli(page.substr(open, close - open));
  static std::string compressed = brotli(page.substr(0, open - 1) + " src=\"/bench.js\">" + page.substr(close));
  static fw::EmbeddedFile files[] = {
      {"/bench.js", reinterpret_cast<const unsigned char*>(script.data()), script.size()},
      {"/index.html", reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size()}};
  fw::EmbeddedAssetTable table{std::span<const fw::EmbeddedFile>(files, 2), {}, {}};
  fw::Context ctx = kelvro::generate_context(table);
  fw::AppBuilder builder;
  builder.invoke_handler([](fw::App& app) {
    return fw::HostCommandHandler([&app](fw::HostCall& call) {
      if (call.name == "bench_show") {  // on screen, as the application's window is while it is used
        if (app.window()) app.window()->show();
        call.reply(fw::Answer::success(nullptr));
        return true;
      }
      if (call.name == "greet") {
        call.reply(fw::Answer::success("你好, " + call.args.value("name", std::string()) + "!"));
        return true;
      }
      if (call.name == "bench_report") {
        auto f = figures(call.args["times"].get<std::vector<double>>());
        std::printf("webview invoke round trip over %zu blocks of 100 calls: median %.0f µs, p99 %.0f µs\n",
                    call.args["times"].size(), f.median, f.p99);
        std::printf("ratio webview / bare echo: median %.2f, p99 %.2f\n", f.median / echo.median, f.p99 / echo.p99);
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
