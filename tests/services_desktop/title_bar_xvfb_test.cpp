// The application's own title bar in the real window under Xvfb, with a window manager
// (openbox) as on a desktop: its window buttons, pressed with real pointer clicks, iconify,
// maximize, restore and close the window, and the bar drags the window and maximizes it on a
// double click, all read back from the X server; signing in through the login page with real
// keyboard input against the stand-in backend brings up the main layout. Screenshots go to
// tests/artifacts.
#include "window_app.hpp"

#include <csignal>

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

using namespace kelvro::test::window_app;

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
  BackendDesktop env;
  ASSERT_EQ(env.trouble(), "");
  auto& d = env.desktop();
  auto& backend = env.backend();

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

  // Into the page (away from the form and the bar), then from the keyboard through the form.
  const std::string phone = "13800138000";
  x.click(g.x + 40, g.y + g.height / 2);
  ASSERT_TRUE(eventually([&] { return x.has_focus(w); })) << "the window never got the keyboard focus";
  // Keys reach the page on a path of their own and can overtake pointer events that are
  // still on their way; the click must land before the first Tab.
  ASSERT_TRUE(app.pointer_handled(w)) << "the page never followed the pointer";
  type_sign_in(x, phone);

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
