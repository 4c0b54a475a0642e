// The application's own title bar in the real window under Xvfb, with a window manager
// (openbox) as on a desktop: its window buttons, pressed with real pointer clicks, iconify,
// maximize, restore and close the window, and the bar drags the window and maximizes it on a
// double click, all read back from the X server; signing in through the login page with real
// keyboard input against the stand-in backend brings up the main layout. Screenshots go to
// tests/artifacts.
#include "desktop_process.hpp"
#include "desktop_test_util.hpp"
#include "xvfb_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <optional>
#include <set>
#include <string>

using kelvro::fw::ojson;
using kelvro::test::DesktopProcess;
using kelvro::test::eventually;
using kelvro::test::TempDir;
using kelvro::test::WindowManager;
using kelvro::test::XvfbSession;
using kelvro::test::XWindowId;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTitle = "云雀阁AI";
constexpr int kBarHeight = 32;
constexpr int kButtonWidth = 44;

// Window buttons at the right end of the bar, in window coordinates: "最小化", "最大化" /
// "还原", "关闭".
enum class Control { Minimize = 2, Maximize = 1, Close = 0 };
int control_x(int window_width, Control c) {
  return window_width - kButtonWidth * (static_cast<int>(c) + 1) + kButtonWidth / 2;
}

stdfs::path artifact(const std::string& name) { return stdfs::path(KELVRO_ARTIFACTS_DIR) / name; }

// Whether two pictures of the same place show different things: pixels that changed by more
// than the rendering's own antialiasing noise.
bool looks_different(const XvfbSession::Image& a, const XvfbSession::Image& b) {
  if (a.width != b.width || a.height != b.height) return true;
  int changed = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    for (int shift : {0, 8, 16})
      if (std::abs(static_cast<int>((a.pixels[i] >> shift) & 0xff) - static_cast<int>((b.pixels[i] >> shift) & 0xff)) >
          64) {
        ++changed;
        break;
      }
  return changed >= 8;
}

// The X server, the test's private session bus and (when installed) the window manager.
struct Desktop {
  XvfbSession x;
  kelvro::test::PrivateBus bus{false};
  TempDir root;
  std::unique_ptr<WindowManager> wm;
  explicit Desktop(bool with_wm) {
    if (with_wm) wm = std::make_unique<WindowManager>(x, root / "wm");
  }
};

// The application as a user starts it, its HOME and XDG folders inside `root`.
class Application {
 public:
  explicit Application(Desktop& d)
      : d_(d), p_({KELVRO_BIN}, kelvro::test::desktop_environment(d.root.path(), d.x.display())) {}
  DesktopProcess& process() { return p_; }

  // Waits until the page has shown the window and the window shows the bar's window buttons;
  // answers the client window (0 when that never happened, with a failure recorded).
  XWindowId wait_ready() {
    EXPECT_TRUE(p_.wait_line("[window] mapped").has_value()) << p_.log();
    std::optional<XWindowId> w;
    EXPECT_TRUE(eventually([&] { return (w = d_.x.find_window(kTitle)).has_value() && d_.x.is_mapped(*w); }))
        << p_.log();
    if (!w) return 0;
    EXPECT_TRUE(eventually([&] { return buttons_drawn(*w); }, 60s)) << "the title bar never drew its window buttons\n"
                                                                    << p_.log();
    return *w;
  }

  // `wait_ready`, then until the window manager manages the window (0 when that never
  // happened, with a failure recorded).
  XWindowId wait_managed() {
    auto w = wait_ready();
    if (w == 0) return 0;
    EXPECT_TRUE(eventually([&] { return d_.x.wm_state(w) == 1L; })) << "the window manager never managed the window";
    return d_.x.wm_state(w) == 1L ? w : 0;
  }

  // Waits until the page has handled every pointer event sent so far: pointer events reach it
  // in order, so once the close button lights up under the pointer (its hover colour), the
  // events before that motion are through. The pointer goes back where it was.
  bool pointer_handled(XWindowId w) {
    auto g = d_.x.geometry(w);
    auto button = [&] { return d_.x.capture(w, g.width - kButtonWidth, 0, kButtonWidth, kBarHeight); };
    auto before = button();
    int px = 0, py = 0;
    d_.x.pointer_position(px, py);
    d_.x.pointer_to(g.x + control_x(g.width, Control::Close), g.y + kBarHeight / 2);
    bool lit = eventually([&] { return looks_different(button(), before); });
    d_.x.pointer_to(px, py);
    return lit;
  }

  // True when every window button shows a glyph on the bar's background.
  bool buttons_drawn(XWindowId w) {
    auto g = d_.x.geometry(w);
    auto bar = d_.x.capture(w, g.width - 3 * kButtonWidth, 0, 3 * kButtonWidth, kBarHeight);
    if (bar.width != 3 * kButtonWidth) return false;
    for (int b = 0; b < 3; ++b) {
      std::set<std::uint32_t> colours;
      for (int y = 8; y < kBarHeight - 8; ++y)
        for (int x = b * kButtonWidth + 12; x < (b + 1) * kButtonWidth - 12; ++x) colours.insert(bar.at(x, y));
      if (colours.size() < 2) return false;
    }
    return true;
  }

 private:
  Desktop& d_;
  DesktopProcess p_;
};

// The stand-in backend owns the fixed port 5212 (the origin the front end is built with);
// the front-end tests use it too, so the whole backend part runs under this lock.
class PortLock {
 public:
  PortLock() {
    fd_ = ::open("/tmp/kelvro-port-5212.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    locked_ = eventually([&] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }, 300s);
  }
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// kelvro-backend on 127.0.0.1:5212 with a fixed SMS code and its control API open.
class Backend {
 public:
  static constexpr const char* kCode = "246810";
  static constexpr const char* kControlToken = "title-bar-test";
  explicit Backend(const stdfs::path& home)
      : p_({KELVRO_BACKEND_BIN, "--port", "5212", "--sms-code", kCode, "--control-token", kControlToken},
           {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"}) {}
  DesktopProcess& process() { return p_; }
  bool ready() { return p_.wait_line("KELVRO_BACKEND http://127.0.0.1:5212", 30s).has_value(); }

  // The `data` of a control request (GET), null when it failed.
  ojson control(const std::string& target) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket sock(io);
      sock.connect({boost::asio::ip::make_address("127.0.0.1"), 5212});
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, "127.0.0.1:5212");
      req.set("X-Kelvro-Control-Token", kControlToken);
      http::write(sock, req);
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      http::read(sock, buf, res);
      auto doc = ojson::parse(res.body(), nullptr, false);
      if (res.result_int() != 200 || !doc.is_object()) return nullptr;
      return doc["data"];
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  // The request log's entries for one path.
  std::vector<ojson> requests(const std::string& path) {
    auto data = control("/__control/requests?path=" + path);
    std::vector<ojson> out;
    if (data.is_object() && data["requests"].is_array())
      for (auto& r : data["requests"]) out.push_back(r);
    return out;
  }

 private:
  DesktopProcess p_;
};

// The x of the sidebar's right border: a column between 200 and 500 pixels whose colour stays
// one and the same down almost the whole height below the bar and differs from its right
// neighbour there (the main area). Nullopt when there is none.
std::optional<int> sidebar_edge(const XvfbSession::Image& im) {
  if (im.width < 600 || im.height < 200) return std::nullopt;
  for (int x = 200; x <= 500; ++x) {
    int rows = 0, same = 0;
    std::uint32_t colour = im.at(x, kBarHeight + 40);
    for (int y = kBarHeight + 40; y < im.height - 40; y += 4) {
      ++rows;
      if (im.at(x, y) == colour && im.at(x + 1, y) != colour) ++same;
    }
    if (same * 10 >= rows * 9) return x;
  }
  return std::nullopt;
}

// Waits until the window's picture stops changing (two looks 400 ms apart agree).
void wait_settled(const XvfbSession& x, XWindowId w) {
  XvfbSession::Image last;
  eventually(
      [&] {
        auto now = x.capture(w);
        bool still = now == last;
        last = std::move(now);
        if (!still) std::this_thread::sleep_for(400ms);
        return still;
      },
      20s);
}

bool has_state(const std::vector<std::string>& states, const std::string& s) {
  return std::find(states.begin(), states.end(), s) != states.end();
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& e : v) s += (s.empty() ? "" : " ") + e;
  return s;
}

// Why a test that needs a window manager cannot run here, or nothing.
std::optional<std::string> missing_window_manager(const std::string& needs) {
  if (!stdfs::exists("/usr/bin/Xvfb")) return "Xvfb is not installed";
  if (!WindowManager::program())
    return "no window manager: " + needs + " need one (install the Debian package openbox)";
  return std::nullopt;
}

}  // namespace

// On the login page (nobody signed in): the window buttons work there too.
TEST(TitleBar, WindowButtonsIconifyMaximizeRestoreAndCloseTheWindow) {
  if (auto why = missing_window_manager("iconify and maximize")) GTEST_SKIP() << *why;
  Desktop d(true);
  Application app(d);
  auto w = app.wait_managed();
  ASSERT_NE(w, 0u);
  auto& x = d.x;
  auto screen = x.screen();
  auto normal = x.geometry(w);
  ASSERT_EQ(normal.width, 1280);
  ASSERT_EQ(normal.height, 800);

  // The maximize button's glyph while the window is not maximized (pointer away from it).
  auto away = [&] { x.pointer_to(x.geometry(w).x + 400, x.geometry(w).y + 400); };
  auto maximize_glyph = [&] {
    auto g = x.geometry(w);
    return x.capture(w, g.width - 2 * kButtonWidth, 0, kButtonWidth, kBarHeight);
  };
  auto glyph_normal = maximize_glyph();

  // "最大化": the window fills the screen and the window manager marks it maximized.
  x.click(normal.x + control_x(normal.width, Control::Maximize), normal.y + kBarHeight / 2);
  EXPECT_TRUE(eventually([&] {
    auto g = x.geometry(w);
    auto s = x.net_wm_state(w);
    return g.width == screen.width && g.height == screen.height && has_state(s, "_NET_WM_STATE_MAXIMIZED_VERT") &&
           has_state(s, "_NET_WM_STATE_MAXIMIZED_HORZ");
  })) << "not maximized: "
      << x.geometry(w).width << "x" << x.geometry(w).height << " " << joined(x.net_wm_state(w)) << "\n"
      << app.process().log();
  // The page learnt it: the button now offers "还原" with its own glyph.
  away();
  EXPECT_TRUE(eventually([&] { return app.buttons_drawn(w) && looks_different(maximize_glyph(), glyph_normal); }))
      << "the maximize button did not change to restore";
  EXPECT_TRUE(x.screenshot(artifact("title_bar_maximized.png")));

  // "还原": back to the size before.
  auto big = x.geometry(w);
  x.click(big.x + control_x(big.width, Control::Maximize), big.y + kBarHeight / 2);
  EXPECT_TRUE(eventually([&] {
    auto g = x.geometry(w);
    auto s = x.net_wm_state(w);
    return g.width == normal.width && g.height == normal.height && !has_state(s, "_NET_WM_STATE_MAXIMIZED_VERT") &&
           !has_state(s, "_NET_WM_STATE_MAXIMIZED_HORZ");
  })) << "not restored: "
      << x.geometry(w).width << "x" << x.geometry(w).height << " " << joined(x.net_wm_state(w));
  away();
  EXPECT_TRUE(eventually([&] { return !looks_different(maximize_glyph(), glyph_normal); }))
      << "the button did not go back to maximize";

  // "最小化": iconified (ICCCM IconicState, unmapped); a task bar brings it back.
  auto g = x.geometry(w);
  x.click(g.x + control_x(g.width, Control::Minimize), g.y + kBarHeight / 2);
  EXPECT_TRUE(eventually([&] { return x.wm_state(w) == 3L || !x.is_mapped(w); }))
      << "not iconified: WM_STATE " << x.wm_state(w).value_or(-1) << " " << joined(x.net_wm_state(w));
  EXPECT_FALSE(x.is_mapped(w));
  EXPECT_TRUE(has_state(x.net_wm_state(w), "_NET_WM_STATE_HIDDEN")) << joined(x.net_wm_state(w));
  x.activate(w);
  EXPECT_TRUE(eventually([&] { return x.wm_state(w) == 1L && x.is_mapped(w); })) << "not back from the task bar";
  EXPECT_TRUE(eventually([&] { return app.buttons_drawn(w); }));

  // "关闭": the application ends normally.
  g = x.geometry(w);
  x.click(g.x + control_x(g.width, Control::Close), g.y + kBarHeight / 2);
  auto rc = app.process().wait_exit(30s);
  ASSERT_TRUE(rc.has_value()) << "the application did not end after its close button\n" << app.process().log();
  EXPECT_EQ(*rc, 0) << app.process().log();
}

// Nobody signed in: the login page. The user types a phone number, asks for a code, types
// the code and signs in, all from the keyboard; the main layout (with the runtime in place)
// follows, with the full title bar.
TEST(TitleBar, SigningInFromTheKeyboardBringsUpTheMainLayout) {
  if (!stdfs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  auto host_script = stdfs::path(KELVRO_BIN).parent_path() / "resources/python-host/main.py";
  ASSERT_TRUE(stdfs::exists(host_script)) << "the build did not lay out " << host_script;
  PortLock lock;
  ASSERT_TRUE(lock.locked()) << "port 5212 stays taken by another test run (/tmp/kelvro-port-5212.lock)";
  Desktop d(WindowManager::program().has_value());
  Backend backend(d.root / "backend");
  ASSERT_TRUE(backend.ready()) << "the stand-in backend did not start on port 5212\n" << backend.process().log();

  // A Python runtime where the application looks for it.
  auto python = d.root / "data/com.kelvro.app/runtime/python/bin/python3";
  stdfs::create_directories(python.parent_path());
  stdfs::create_symlink("/usr/bin/python3", python);

  Application app(d);
  auto w = app.wait_ready();
  ASSERT_NE(w, 0u);
  auto& x = d.x;
  auto g = x.geometry(w);
  wait_settled(x, w);
  ASSERT_FALSE(sidebar_edge(x.capture(w)).has_value()) << "a sidebar before anybody signed in";
  // An empty spot of the title bar: the welcome of a new user dims it, as it dims the page.
  auto bar_spot = [&] {
    auto im = x.capture(w);
    return im.width > 0 ? im.at(im.width / 2, kBarHeight / 2) : 0u;
  };
  const std::uint32_t bar_colour = bar_spot();
  EXPECT_TRUE(x.screenshot(artifact("login_page.png"), g));

  // Into the page (away from the form and the bar), then Tab to the first field: the phone
  // number. Next come the code field and the button that sends the code, in either order;
  // whichever of them has the focus, a space does nothing to a number field and digits
  // nothing to a button, so this one sequence fills both fields and presses the button.
  const std::string phone = "13800138000";
  x.click(g.x + 40, g.y + g.height / 2);
  ASSERT_TRUE(eventually([&] { return x.has_focus(w); })) << "the window never got the keyboard focus";
  // Keys reach the page on a path of their own and can overtake pointer events that are
  // still on their way; the click must land before the first Tab.
  ASSERT_TRUE(app.pointer_handled(w)) << "the page never followed the pointer";
  x.key("Tab");
  x.type(phone);
  for (int i = 0; i < 2; ++i) {
    x.key("Tab");
    x.key("space");
    x.type(Backend::kCode);
  }
  // The sign-in button follows both; Enter presses it.
  x.key("Tab");
  x.key("Return");

  EXPECT_TRUE(eventually([&] { return backend.process().find_line("[sms] " + phone).has_value(); }, 20s))
      << "the code was never asked for\n"
      << backend.process().log();
  std::vector<ojson> verified;
  EXPECT_TRUE(eventually(
      [&] {
        verified = backend.requests("/api/auth/verify");
        return !verified.empty() && verified.back()["status"] == 200;
      },
      30s))
      << "no accepted sign-in reached the backend: " << ojson(verified).dump();
  if (!verified.empty()) {
    EXPECT_EQ(verified.back()["body"]["phone"], phone);
    EXPECT_EQ(verified.back()["body"]["code"], Backend::kCode);
  }

  // A new user first meets the welcome; Tab reaches its first button, "跳过引导".
  EXPECT_TRUE(eventually([&] { return bar_spot() != bar_colour; }, 60s)) << "the welcome never appeared\n"
                                                                         << app.process().log();
  wait_settled(x, w);
  EXPECT_TRUE(x.screenshot(artifact("welcome.png"), x.geometry(w)));
  x.key("Tab");
  x.key("Return");
  EXPECT_TRUE(eventually([&] { return bar_spot() == bar_colour; }, 20s)) << "跳过引导 did not close the welcome";

  // The main layout: the sidebar beside the main area. Wait for it to settle before the
  // screenshot.
  std::optional<int> edge;
  EXPECT_TRUE(eventually([&] { return (edge = sidebar_edge(x.capture(w))).has_value(); }, 60s))
      << "the main layout never appeared\n"
      << app.process().log();
  wait_settled(x, w);
  EXPECT_TRUE(x.screenshot(artifact("main_layout.png"), x.geometry(w)));
  EXPECT_TRUE(app.buttons_drawn(w));

  // Ctrl+B folds the sidebar away and brings it back.
  x.key("b", XvfbSession::kControl);
  EXPECT_TRUE(eventually([&] { return !sidebar_edge(x.capture(w)).has_value(); })) << "Ctrl+B left the sidebar";
  x.key("b", XvfbSession::kControl);
  EXPECT_TRUE(eventually([&] { return sidebar_edge(x.capture(w)) == edge; }))
      << "Ctrl+B did not bring the sidebar back";

  app.process().signal(SIGTERM);
  auto rc = app.process().wait_exit(30s);
  ASSERT_TRUE(rc.has_value()) << app.process().log();
  EXPECT_EQ(*rc, 0) << app.process().log();
}

// The bar itself is the window's handle: pressing on its empty middle and moving drags the
// window (through the window manager), and a double click there maximizes and restores it.
TEST(TitleBar, DraggingTheBarMovesTheWindowAndADoubleClickMaximizesIt) {
  if (auto why = missing_window_manager("moving and maximizing")) GTEST_SKIP() << *why;
  Desktop d(true);
  Application app(d);
  auto w = app.wait_managed();
  ASSERT_NE(w, 0u);
  auto& x = d.x;
  auto screen = x.screen();
  auto g = x.geometry(w);

  // Press in the middle of the bar and move by (-150, -90), holding the button until the
  // window has followed (the drag starts a moment after the press, with the next motion).
  int sx = g.x + g.width / 2, sy = g.y + kBarHeight / 2;
  x.pointer_to(sx, sy);
  x.button(true);
  for (int step = 1; step <= 10; ++step) x.pointer_to(sx - 15 * step, sy - 9 * step);
  bool moved = eventually([&] {
    x.pointer_to(sx - 151, sy - 90);
    x.pointer_to(sx - 150, sy - 90);
    auto n = x.geometry(w);
    return n.x == g.x - 150 && n.y == g.y - 90;
  });
  x.button(false);
  auto after = x.geometry(w);
  EXPECT_TRUE(moved) << "the window did not follow the drag: " << after.x << "," << after.y << " from " << g.x << ","
                     << g.y;
  EXPECT_EQ(after.width, g.width);
  EXPECT_EQ(after.height, g.height);
  ASSERT_TRUE(eventually([&] { return x.pointer_free(); })) << "the move never let the pointer go";

  // A double click on the same empty part of the bar: maximized; again: restored.
  auto double_click = [&] {
    auto n = x.geometry(w);
    x.click(n.x + n.width / 2, n.y + kBarHeight / 2);
    x.click(n.x + n.width / 2, n.y + kBarHeight / 2);
  };
  double_click();
  EXPECT_TRUE(eventually([&] {
    auto n = x.geometry(w);
    return n.width == screen.width && n.height == screen.height &&
           has_state(x.net_wm_state(w), "_NET_WM_STATE_MAXIMIZED_VERT");
  })) << "a double click on the bar did not maximize: "
      << joined(x.net_wm_state(w));
  ASSERT_TRUE(eventually([&] { return x.pointer_free(); }));
  double_click();
  EXPECT_TRUE(eventually([&] {
    auto n = x.geometry(w);
    return n.width == g.width && n.height == g.height && !has_state(x.net_wm_state(w), "_NET_WM_STATE_MAXIMIZED_VERT");
  })) << "a second double click did not restore: "
      << joined(x.net_wm_state(w));

  app.process().signal(SIGTERM);
  auto rc = app.process().wait_exit(30s);
  ASSERT_TRUE(rc.has_value()) << app.process().log();
  EXPECT_EQ(*rc, 0) << app.process().log();
}
