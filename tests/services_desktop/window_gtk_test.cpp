// The WebKitGTK window in this process under Xvfb, with a test page of our own: the injected
// link interception takes over exactly the clicks it should and hands their addresses to the
// desktop's handler (a stand-in xdg-open), and the page's window commands reach the window.
#include "desktop_test_util.hpp"
#include "gtk_host.hpp"
#include "services.hpp"
#include "startup.hpp"
#include "xvfb_session.hpp"

#include "kelvro/fw/app_builder.hpp"

#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <regex>
#include <set>
#include <thread>

using kelvro::fw::ojson;
using kelvro::test::EnvGuard;
using kelvro::test::FakeLauncher;
using kelvro::test::TempDir;
using kelvro::test::XvfbSession;
namespace fw = kelvro::fw;

namespace {

std::string brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
  std::size_t n = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// Each case is one anchor and one synthetic click; the page reports which clicks had their
// default action cancelled. Clicks that are not taken over try to navigate or open a window,
// which the host refuses, so the page stays.
constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>云雀阁AI</title></head>
<body>
<a id="blank" href="https://example.com/blank?x=1&y=2" target="_blank">blank</a>
<a id="blank-nested" href="https://example.com/nested" target="_blank"><span id="inner">inner</span></a>
<a id="file" href="file:///etc/hostname" target="_blank">file</a>
<a id="plain" href="https://example.com/plain">plain</a>
<a id="ctrl" href="mailto:someone@example.com">mail</a>
<a id="shift" href="tel:+8610123">tel</a>
<a id="meta" href="https://example.com/meta" target="_blank">meta</a>
<a id="alt" href="https://example.com/alt" target="_blank">alt</a>
<a id="middle" href="https://example.com/middle" target="_blank">middle</a>
<a id="handled" href="https://example.com/handled" target="_blank">handled</a>
<a id="nohref" target="_blank"><span id="nohref-inner">no address</span></a>
<a id="relative" href="/index.html#top" target="_blank">relative</a>
<script>
  document.getElementById('handled').addEventListener('click', function (e) { e.preventDefault(); });
  function post(cmd, args) {
    window.webkit.messageHandlers.kelvro.postMessage(JSON.stringify({ id: 1, cmd: cmd, args: args }));
  }
  window.addEventListener('load', function () {
    var cases = [
      ['blank', 'blank', {}], ['blank-nested', 'inner', {}], ['file', 'file', {}],
      ['plain', 'plain', {}], ['ctrl', 'ctrl', { ctrlKey: true }], ['shift', 'shift', { shiftKey: true }],
      ['meta', 'meta', { metaKey: true }], ['alt', 'alt', { altKey: true }], ['middle', 'middle', { button: 1 }],
      ['handled', 'handled', {}], ['nohref', 'nohref-inner', {}], ['relative', 'relative', {}]
    ];
    var taken = {};
    cases.forEach(function (c) {
      var init = Object.assign({ bubbles: true, cancelable: true, button: 0 }, c[2]);
      var ev = new MouseEvent('click', init);
      document.getElementById(c[1]).dispatchEvent(ev);
      taken[c[0]] = ev.defaultPrevented;
    });
    post('test_report', { taken: taken });
  });
</script>
</body></html>)html";

// GTK connects to one display for the life of the process, so every window test here shares
// one X server (ended with the process).
XvfbSession& shared_display() {
  static XvfbSession* x = new XvfbSession();
  return *x;
}

// The application's policy runs no inline script: each script of a test page is served as a file
// of its own beside it ("<page>.<n>.js"), which the page names. Answers the page and its scripts.
std::vector<std::pair<std::string, std::string>> with_script_files(const std::string& path, std::string html) {
  std::vector<std::pair<std::string, std::string>> files{{path, ""}};
  const std::string open = "<script>", close = "</script>";
  for (auto at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
    auto end = html.find(close, at);
    std::string name = path + "." + std::to_string(files.size()) + ".js";
    files.emplace_back(name, html.substr(at + open.size(), end - at - open.size()));
    std::string tag = "<script src=\"" + name + "\">";
    html.replace(at, end - at, tag);
    at += tag.size();
  }
  files.front().second = std::move(html);
  return files;
}

// The application around one test page of our own: the opener, window-state and core
// services, and a host command "test_report" through which the page reports.
struct PageApp {
  // `more` answers further commands of the test (true when it took the call).
  // `more_files`: further pages of the application, by path.
  PageApp(const TempDir& t, const std::string& html, std::function<void(fw::App&, const ojson&)> on_report,
          std::function<bool(fw::App&, fw::HostCall&)> more = {},
          const std::vector<std::pair<std::string, std::string>>& more_files = {}) {
    std::vector<std::pair<std::string, std::string>> pages{{"/index.html", html}};
    pages.insert(pages.end(), more_files.begin(), more_files.end());
    for (const auto& [page, page_html] : pages)
      for (const auto& [path, text] : with_script_files(page, page_html)) bodies_.push_back({path, brotli(text)});
    for (const auto& [path, body] : bodies_)
      files_.push_back(fw::EmbeddedFile{path, reinterpret_cast<const unsigned char*>(body.data()), body.size()});
    std::sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    fw::EmbeddedAssetTable table{std::span<const fw::EmbeddedFile>(files_), {}, {}};
    fw::PathSet ps;
    ps.home = t / "home";
    ps.documents = t / "home/Documents";
    ps.app_local_data = t / "data";
    ps.app_config = t / "config";
    ps.temp = t.path();
    fw::AppBuilder b;
    b.service(fw::make_opener_service).service(fw::make_window_state_service);
    b.invoke_handler([on_report, more](fw::App& app) {
      return fw::HostCommandHandler([on_report, more, &app](fw::HostCall& call) {
        if (more && more(app, call)) return true;
        if (call.name != "test_report") return false;
        call.reply(fw::Answer::success(nullptr));
        on_report(app, call.args);
        return true;
      });
    });
    app = b.build(kelvro::generate_context(table), fw::Paths(ps));
    fw::register_core_services(*app);
  }
  // Runs the window until it closes; a page that never finishes must not hang the suite.
  int run() {
    guint guard = g_timeout_add_seconds(
        90,
        +[](gpointer p) -> gboolean {
          static_cast<fw::App*>(p)->quit();
          return G_SOURCE_REMOVE;
        },
        app.get());
    int rc = fw::run_gtk(*app);
    g_source_remove(guard);
    return rc;
  }
  std::unique_ptr<fw::App> app;

 private:
  std::deque<std::pair<std::string, std::string>> bodies_;  // path, compressed text (stable addresses)
  std::vector<fw::EmbeddedFile> files_;
};

}  // namespace

TEST(GtkWindow, LinkInterceptionTakesOverExactlyTheRightClicks) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  XvfbSession& x = shared_display();
  TempDir t;
  EnvGuard env{{"DISPLAY", x.display()}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}};
  FakeLauncher launcher(t, "xdg-open");

  ojson report;
  PageApp page(t, kPage, [&report](fw::App& app, const ojson& args) {
    report = args;
    // Let the opener's launches start, then end the loop as closing the window would.
    app.post_main([&app] { app.window()->close(); });
  });
  EXPECT_EQ(page.run(), 0);

  ASSERT_TRUE(report.is_object()) << "the page never reported";
  ojson expected = {{"blank", true},   {"blank-nested", true}, {"file", false},   {"plain", false},
                    {"ctrl", true},    {"shift", true},        {"meta", false},   {"alt", false},
                    {"middle", false}, {"handled", true},      {"nohref", false}, {"relative", false}};
  EXPECT_EQ(report["taken"], expected);

  auto lines = launcher.lines(std::chrono::seconds(20));
  // Wait for all four launches: each record is "1" and the address.
  for (int i = 0; i < 200 && lines.size() < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    lines = launcher.lines();
  }
  std::multiset<std::string> opened;
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], "1");
    opened.insert(lines[i + 1]);
  }
  EXPECT_EQ(opened, (std::multiset<std::string>{"https://example.com/blank?x=1&y=2", "https://example.com/nested",
                                                "mailto:someone@example.com", "tel:+8610123"}));
}

// A page that shows the window and marks a drag region; the pointer (real X input) then
// resizes the undecorated window by its right edge and moves it by the drag region.
constexpr const char* kFramePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>云雀阁AI</title>
<style>html,body{margin:0;height:100%;background:#fafaf9} #bar{height:32px;background:#e7e5e4} #bar button{margin-left:600px}</style>
</head><body>
<div id="bar" data-kelvro-drag-region><button id="b">按钮</button></div>
<script>
  function post(cmd, args) {
    window.webkit.messageHandlers.kelvro.postMessage(JSON.stringify({ id: 1, cmd: cmd, args: args || {} }));
  }
  requestAnimationFrame(function () { post('plugin:window|show'); });
  // After the host's own listener: a drag that the press started was asked for before this.
  window.addEventListener('mousedown', function (e) {
    if (e.target.id === 'b') post('test_report', { pressed: 'b' });
  });
</script>
</body></html>)html";

// Within a pixel: a window manager may round a size or position it follows the pointer with.
static bool within_a_pixel(int seen, int wanted) { return std::abs(seen - wanted) <= 1; }

TEST(GtkWindow, EdgesResizeAndTheDragRegionMovesTheUndecoratedWindow) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  XvfbSession& x = shared_display();
  TempDir t;
  EnvGuard env{{"DISPLAY", x.display()}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}};
  std::atomic<bool> button_pressed{false};
  PageApp page(t, kFramePage, [&button_pressed](fw::App&, const ojson&) { button_pressed = true; });

  struct Seen {
    XvfbSession::Geometry start{}, resized{}, moved{}, after_button{};
    bool ok = false;
    std::string failure;
  } seen;
  std::thread pointer([&] {
    auto wait = [&](auto pred) {
      for (int i = 0; i < 1200; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      return false;
    };
    // Holds the button at (tx, ty), nudging the pointer by one pixel and back, until `pred`
    // holds: a drag that the page starts a moment after the press follows the next motion.
    // The last motion of each nudge is the target itself.
    auto hold_until = [&](int tx, int ty, auto pred) {
      for (int i = 0; i < 1200; ++i) {
        x.pointer_to(tx - 1, ty);
        x.pointer_to(tx, ty);
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      return false;
    };
    std::optional<kelvro::test::XWindowId> w;
    // The geometry once the window manager has ended the drag, and so handled every motion
    // before the release (a geometry read while the button is still down may show a nudge the
    // manager had not caught up with); `arrived` is where the pointer took the window.
    auto settled = [&](auto arrived) {
      if (!wait([&] { return x.pointer_free(); })) return std::optional<XvfbSession::Geometry>{};
      wait(arrived);
      return std::optional<XvfbSession::Geometry>{x.geometry(*w)};
    };
    auto finish = [&](std::string why) {
      seen.failure = std::move(why);
      page.app->post_main([&] {
        if (page.app->window()) page.app->window()->close();
      });
    };
    if (!wait([&] { return (w = x.find_window("云雀阁AI")).has_value() && x.is_mapped(*w) && x.has_content(*w); }))
      return finish("the page never showed the window");
    auto g = seen.start = x.geometry(*w);
    // Right edge, halfway down: 2 px inside the window.
    x.pointer_to(g.x + g.width - 2, g.y + g.height / 2);
    x.button(true);
    for (int dx = 10; dx <= 120; dx += 10) x.pointer_to(g.x + g.width - 2 + dx, g.y + g.height / 2);
    // The right edge follows the pointer, which pressed 2 px inside it.
    auto wider = [&] {
      auto n = x.geometry(*w);
      return within_a_pixel(n.x + n.width, g.x + g.width + 120);
    };
    bool resized = hold_until(g.x + g.width - 2 + 120, g.y + g.height / 2, wider);
    x.button(false);
    if (!resized) return finish("the right edge did not resize the window");
    auto after_resize = settled(wider);
    if (!after_resize) return finish("the resize never let the pointer go");
    seen.resized = *after_resize;
    // The drag region: press on the bar away from its button and move.
    g = seen.resized;
    x.pointer_to(g.x + 100, g.y + 16);
    x.button(true);
    for (int d = 5; d <= 60; d += 5) x.pointer_to(g.x + 100 + d, g.y + 16 + d / 2);
    auto shifted = [&] {
      auto n = x.geometry(*w);
      return within_a_pixel(n.x, g.x + 60) && within_a_pixel(n.y, g.y + 30);
    };
    bool moved = hold_until(g.x + 160, g.y + 46, shifted);
    x.button(false);
    if (!moved) return finish("the drag region did not move the window");
    auto after_move = settled(shifted);
    if (!after_move) return finish("the move never let the pointer go");
    seen.moved = *after_move;
    // The button inside the bar is not a drag region. The pointer moves once the page has
    // told of the press, after any drag the press asked for; the window stays where it was.
    g = seen.moved;
    x.pointer_to(g.x + 610, g.y + 16);
    x.button(true);
    if (!wait([&] { return button_pressed.load(); })) return finish("the page never saw the press on its button");
    for (int d = 5; d <= 40; d += 5) x.pointer_to(g.x + 610 + d, g.y + 16 + d);
    x.button(false);
    if (!wait([&] { return x.pointer_free(); })) return finish("the press on the button held the pointer");
    seen.after_button = x.geometry(*w);
    seen.ok = true;
    finish("");
  });
  EXPECT_EQ(page.run(), 0);
  pointer.join();
  ASSERT_TRUE(seen.ok) << seen.failure;
  EXPECT_NEAR(seen.resized.x + seen.resized.width, seen.start.x + seen.start.width + 120, 1);
  EXPECT_EQ(seen.resized.height, seen.start.height);
  EXPECT_NEAR(seen.moved.x, seen.resized.x + 60, 1);
  EXPECT_NEAR(seen.moved.y, seen.resized.y + 30, 1);
  EXPECT_EQ(seen.after_button.x, seen.moved.x);
  EXPECT_EQ(seen.after_button.y, seen.moved.y);
}

// Channel messages into the window's page: 10,000 messages over two channels, half sent in
// one turn of the loop and half from a thread of their own, arrive complete and in order on
// each, in far fewer script evaluations than messages.
constexpr const char* kBurstPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>云雀阁AI</title></head><body><script>
  var got = { 1: [], 2: [] }, evaluations = 0, answered = 0;
  window.__KELVRO__ = { receive: function (frames) {
    evaluations++;
    frames.forEach(function (f) {
      if (typeof f.channel === 'number') got[f.channel].push(f.message);
      else answered++;
      if (got[1].length === 5000 && got[2].length === 5000 && answered === 1) report();
    });
  } };
  function post(id, cmd, args) {
    window.webkit.messageHandlers.kelvro.postMessage(JSON.stringify({ id: id, cmd: cmd, args: args }));
  }
  function inOrder(list) {
    for (var i = 0; i < list.length; i++) if (list[i] !== i) return false;
    return true;
  }
  function report() {
    post(2, 'test_report', { one: got[1].length, two: got[2].length, ordered: inOrder(got[1]) && inOrder(got[2]),
                              evaluations: evaluations });
  }
  post(1, 'test_burst', { a: { __channel__: 1 }, b: { __channel__: 2 } });
</script></body></html>)html";

TEST(GtkWindow, BatchedChannelMessagesArriveCompleteAndInOrder) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  XvfbSession& x = shared_display();
  TempDir t;
  EnvGuard env{{"DISPLAY", x.display()}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}};
  std::thread sender;
  ojson report;
  PageApp page(
      t, kBurstPage,
      [&report](fw::App& app, const ojson& args) {
        report = args;
        app.post_main([&app] { app.window()->close(); });
      },
      [&sender](fw::App&, fw::HostCall& call) {
        if (call.name != "test_burst") return false;
        auto a = fw::channel_from_json(call.args["a"], call.page);
        auto b = fw::channel_from_json(call.args["b"], call.page);
        // The first half in this turn of the loop (one evaluation), the rest from a thread.
        for (int i = 0; i < 2500; ++i) {
          a->send(i);
          b->send(i);
        }
        call.reply(fw::Answer::success(nullptr));
        sender = std::thread([a, b] {
          for (int i = 2500; i < 5000; ++i) {
            a->send(i);
            b->send(i);
          }
        });
        return true;
      });
  EXPECT_EQ(page.run(), 0);
  if (sender.joinable()) sender.join();
  ASSERT_TRUE(report.is_object()) << "the page never reported";
  EXPECT_EQ(report["one"], 5000);
  EXPECT_EQ(report["two"], 5000);
  EXPECT_EQ(report["ordered"], true);
  // The 5,000 of one turn share one evaluation.
  EXPECT_LE(report["evaluations"].get<int>(), 5003);
}

// The receiver of the host's frames exists before the page's own script runs, and the web
// inspector, off until it is first asked for, opens on request.
constexpr const char* kInspectorPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>云雀阁AI</title></head><body><script>
  var early = typeof (window.__KELVRO__ && window.__KELVRO__.receive);
  var drawing = document.documentElement.dataset.drawing || '';
  var bridge = window.__KELVRO__;
  bridge.receive = function (frames) {
    frames.forEach(function (f) { if (f.id === 1) post(2, 'test_report', { early: early, drawing: drawing, opened: f.ok }); });
  };
  function post(id, cmd, args) {
    window.webkit.messageHandlers.kelvro.postMessage(JSON.stringify({ id: id, cmd: cmd, args: args }));
  }
  post(1, 'plugin:webview|internal_toggle_devtools', {});
</script></body></html>)html";

// Titles of the display's top-level windows, as xwininfo lists them.
std::string window_titles(const XvfbSession& x) {
  std::string cmd = "DISPLAY=" + x.display() + " xwininfo -root -tree 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(GtkWindow, FramesHaveAReceiverFromTheStartAndTheInspectorOpensOnRequest) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  XvfbSession& x = shared_display();
  TempDir t;
  EnvGuard env{{"DISPLAY", x.display()}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}};
  ojson report;
  bool inspector = false;
  PageApp page(t, kInspectorPage, [&](fw::App& app, const ojson& args) {
    report = args;
    // The inspector's window comes up a moment after the request was answered.
    struct Poll {
      fw::App* app;
      const XvfbSession* x;
      bool* seen;
      int left;
    };
    g_timeout_add(
        100,
        +[](gpointer p) -> gboolean {
          auto* s = static_cast<Poll*>(p);
          *s->seen = window_titles(*s->x).find("Inspector") != std::string::npos;
          if (*s->seen || --s->left == 0) {
            s->app->window()->close();
            delete s;
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        },
        new Poll{&app, &x, &inspector, 600});
  });
  EXPECT_EQ(page.run(), 0);
  EXPECT_EQ(report["early"], "function");
  // Without a GPU the window draws the page without compositing, and the page knows it from
  // its first script on.
  bool render_node = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    render_node = render_node || entry.path().filename().string().starts_with("renderD");
  if (!render_node) {
    EXPECT_EQ(report["drawing"], "uncomposited");
  }
  EXPECT_EQ(report["opened"], true);
  EXPECT_TRUE(inspector) << window_titles(x);
}

// The window's page and the drawing page the host keeps for its diagrams. The page asks for it
// with `diagram_view` and is answered the name of a channel that only the two hold: a page of the
// origin without the host's script (here a frame of the page) listening on the channel the two
// once shared hears nothing, and its forged answer is never taken. The drawing page is laid out
// at the size it draws at and has no way to the host's commands. The page's policy runs no inline
// handler: an SVG with one, put into the page, fails to load its image without running it.
constexpr const char* kDiagramPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>云雀阁AI</title></head><body>
<iframe id="other" src="/other.html"></iframe>
<script>
  var answers = {}, next = 10;
  window.__KELVRO__.receive = function (frames) {
    frames.forEach(function (f) { var cb = answers[f.id]; delete answers[f.id]; if (cb) cb(f); });
  };
  function call(cmd, args, cb) {
    var id = next++;
    answers[id] = cb || function () {};
    window.webkit.messageHandlers.kelvro.postMessage(JSON.stringify({ id: id, cmd: cmd, args: args }));
  }
  function inlineHandlerRan(done) {
    var holder = document.createElement('div');
    holder.innerHTML = '<svg><image href="/missing.png" onerror="window.inlineRan = true"/></svg>';
    holder.querySelector('image').addEventListener('error', function () { done(window.inlineRan === true); });
    document.body.appendChild(holder);
  }
  window.addEventListener('load', function () {
    call('diagram_view', { fresh: false }, function (f) {
      if (!f.ok) return call('test_report', { error: f.error });
      var channel = new BroadcastChannel(f.value.channel);
      var request = { kind: 'draw', id: 'w1', source: 'graph TD; A-->B', theme: 'light' };
      channel.onmessage = function (e) {
        if (e.data.kind === 'ready') channel.postMessage(request);
        if (e.data.kind !== 'drawn' || e.data.id !== 'w1') return;
        inlineHandlerRan(function (ran) {
          call('test_report', { channel: f.value.channel, svg: e.data.svg, inlineRan: ran,
                                otherHeard: document.getElementById('other').contentWindow.heard });
        });
      };
      channel.postMessage(request);
    });
  });
</script></body></html>)html";

// Another page of the origin: it listens where the two pages once talked and answers a drawing.
constexpr const char* kOtherPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
  window.heard = [];
  var channel = new BroadcastChannel('kelvro-diagrams');
  channel.onmessage = function (e) {
    window.heard.push(e.data.kind);
    if (e.data.kind === 'draw') channel.postMessage({ kind: 'drawn', id: e.data.id, svg: 'forged' });
  };
</script></body></html>)html";

// The drawing page: it answers on the channel the host named, with what it knows of itself; the
// drawing of "hang" never ends (it says so first).
constexpr const char* kDrawingPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>drawing</title>
<script>
  var instance = String(Math.random());
  var channel = new BroadcastChannel(window.kelvroDiagramChannel);
  channel.onmessage = function (e) {
    if (e.data.kind !== 'draw') return;
    if (e.data.source === 'hang') {
      channel.postMessage({ kind: 'hanging' });
      for (;;) {}
    }
    var handlers = window.webkit && window.webkit.messageHandlers;
    channel.postMessage({ kind: 'drawn', id: e.data.id, svg: JSON.stringify({
      path: location.pathname, source: e.data.source, width: innerWidth, height: innerHeight, instance: instance,
      hostCommands: !!(handlers && handlers.kelvro) }) });
  };
  channel.postMessage({ kind: 'ready' });
</script></head><body></body></html>)html";

TEST(GtkWindow, DiagramsAreDrawnOverAChannelOnlyThePageAndItsDrawingPageHold) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  XvfbSession& x = shared_display();
  TempDir t;
  EnvGuard env{{"DISPLAY", x.display()}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}};
  ojson report;
  PageApp page(t, kDiagramPage,
               [&](fw::App& app, const ojson& args) {
                 report = args;
                 app.window()->close();
               },
               {}, {{"/chat/markdown/mermaid/drawing_frame.html", kDrawingPage}, {"/other.html", kOtherPage}});
  EXPECT_EQ(page.run(), 0);
  ASSERT_TRUE(report.contains("svg")) << report.dump();
  EXPECT_TRUE(std::regex_match(report.value("channel", ""), std::regex("kelvro-diagrams-[0-9a-f]{32}")))
      << report.dump();
  EXPECT_EQ(report["otherHeard"], ojson::array()) << report.dump();
  EXPECT_EQ(report["inlineRan"], false);
  ojson drawn = ojson::parse(report["svg"].get<std::string>());
  EXPECT_EQ(drawn["path"], "/chat/markdown/mermaid/drawing_frame.html");
  EXPECT_EQ(drawn["source"], "graph TD; A-->B");
  EXPECT_EQ(drawn["width"], 1024);
  EXPECT_EQ(drawn["height"], 768);
  EXPECT_EQ(drawn["hostCommands"], false);
}

// The drawing page's life: none while the page starts; opened when the page asks for it; ended
// after a quiet while (shortened for that step only), and a new one (a new document in a web
// process of its own) opened at the next diagram; and a fresh one in place of one busy with a
// drawing that never ends. The page reports each step, and the test counts the host's offscreen windows there.
constexpr const char* kLifePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>云雀阁AI</title></head><body><script>
  var answers = {}, next = 10, channel = null, drawnBy = {}, hanging = null;
  window.__KELVRO__.receive = function (frames) {
    frames.forEach(function (f) { var cb = answers[f.id]; delete answers[f.id]; if (cb) cb(f.value); });
  };
  function call(cmd, args, cb) {
    var id = next++;
    answers[id] = cb || function () {};
    window.webkit.messageHandlers.kelvro.postMessage(JSON.stringify({ id: id, cmd: cmd, args: args }));
  }
  function view(fresh, then) {
    call('diagram_view', { fresh: fresh }, function (answer) {
      if (!channel) {
        channel = new BroadcastChannel(answer.channel);
        channel.onmessage = function (e) {
          if (e.data.kind === 'hanging' && hanging) hanging();
          var cb = e.data.kind === 'drawn' && drawnBy[e.data.id];
          if (cb) { delete drawnBy[e.data.id]; cb(JSON.parse(e.data.svg)); }
        };
      }
      if (then) then();
    });
  }
  // Asks for the drawing page and sends the request until it is drawn: a drawing page just
  // opened listens a moment later.
  function draw(source, fresh, done) {
    var request = { kind: 'draw', id: 'd' + next, source: source, theme: 'light' }, keep;
    drawnBy[request.id] = function (drawn) { clearInterval(keep); done(drawn); };
    view(fresh, function () {
      channel.postMessage(request);
      keep = setInterval(function () { view(false); channel.postMessage(request); }, 100);
    });
  }
  function views(then) { call('test_views', {}, then); }
  // The quiet while is long while a drawing is awaited and short only for the step that waits
  // for the end, so a slow machine never ends a drawing page before it drew.
  function quiet(ms, then) { call('test_quiet', { ms: ms }, then); }
  function untilEnded(then) {
    views(function (n) { if (n === 0) then(); else setTimeout(function () { untilEnded(then); }, 50); });
  }
  window.addEventListener('load', function () {
    views(function (atStart) {
      draw('graph TD; one', false, function (first) {
        views(function (afterFirst) {
          quiet(50, function () { view(false, function () { untilEnded(function () { quiet(600000, function () {
            draw('graph TD; two', false, function (second) {
              hanging = function () {
                hanging = null;
                draw('graph TD; three', true, function (third) {
                  views(function (atEnd) {
                    call('test_report', { atStart: atStart, afterFirst: afterFirst, atEnd: atEnd,
                                          first: first, second: second, third: third });
                  });
                });
              };
              channel.postMessage({ kind: 'draw', id: 'stuck', source: 'hang', theme: 'light' });
            });
          }); }); }); });
        });
      });
    });
  });
</script></body></html>)html";

// The offscreen windows of this process: the drawing page's is the only one.
int offscreen_windows() {
  int n = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) n += GTK_IS_OFFSCREEN_WINDOW(w->data) ? 1 : 0;
  g_list_free(all);
  return n;
}

TEST(GtkWindow, TheDrawingPageOpensAtTheFirstDiagramAndEndsAfterAQuietWhile) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  XvfbSession& x = shared_display();
  TempDir t;
  EnvGuard env{{"DISPLAY", x.display()}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}};
  ojson report;
  PageApp page(
      t, kLifePage,
      [&](fw::App& app, const ojson& args) {
        report = args;
        app.window()->close();
      },
      [](fw::App& app, fw::HostCall& call) {
        if (call.name == "test_quiet") {
          app.set_option("drawing-view-quiet-ms", std::to_string(call.args.at("ms").get<long>()));
          call.reply(fw::Answer::success(nullptr));
          return true;
        }
        if (call.name != "test_views") return false;
        call.reply(fw::Answer::success(offscreen_windows()));
        return true;
      },
      {{"/chat/markdown/mermaid/drawing_frame.html", kDrawingPage}});
  page.app->set_option("drawing-view-quiet-ms", "600000");
  EXPECT_EQ(page.run(), 0);
  ASSERT_TRUE(report.contains("third")) << report.dump();
  EXPECT_EQ(report["atStart"], 0);
  EXPECT_EQ(report["afterFirst"], 1);
  EXPECT_EQ(report["atEnd"], 1);
  EXPECT_EQ(report["first"]["source"], "graph TD; one");
  EXPECT_EQ(report["second"]["source"], "graph TD; two");
  EXPECT_EQ(report["third"]["source"], "graph TD; three");
  EXPECT_NE(report["first"]["instance"], report["second"]["instance"]);
  EXPECT_NE(report["second"]["instance"], report["third"]["instance"]);
  EXPECT_EQ(offscreen_windows(), 0);  // none outlives the window
}
