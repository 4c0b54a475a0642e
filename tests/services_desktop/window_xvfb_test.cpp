// The real application window under Xvfb: `kelvro` starts with its window hidden, the front
// end shows it on its first frame, and the window's size and position survive a restart
// through ".window-state.json" while it still starts hidden. Screenshots go to tests/artifacts.
#include "desktop_process.hpp"
#include "desktop_test_util.hpp"
#include "xvfb_session.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

using kelvro::fw::ojson;
using kelvro::test::DesktopProcess;
using kelvro::test::eventually;
using kelvro::test::TempDir;
using kelvro::test::XvfbSession;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTitle = "云雀阁AI";

void screenshot(const XvfbSession& x, const std::string& name) {
  stdfs::create_directories(KELVRO_ARTIFACTS_DIR);
  EXPECT_TRUE(x.screenshot(stdfs::path(KELVRO_ARTIFACTS_DIR) / name)) << name;
}

// Starts the application and checks that the window stays hidden until the page asked to
// show it; answers the mapped window.
kelvro::test::XWindowId start_and_wait_shown(DesktopProcess& app, XvfbSession& x) {
  auto shown = app.wait_line("[window] show requested");
  auto mapped = app.wait_line("[window] mapped");
  EXPECT_TRUE(shown.has_value()) << app.log();
  EXPECT_TRUE(mapped.has_value()) << app.log();
  if (shown && mapped) {
    EXPECT_LT(*shown, *mapped) << "the window was mapped before the page showed it\n" << app.log();
  }
  std::optional<kelvro::test::XWindowId> w;
  EXPECT_TRUE(eventually([&] { return (w = x.find_window(kTitle)).has_value() && x.is_mapped(*w); })) << app.log();
  return w.value_or(0);
}

}  // namespace

TEST(RealWindow, StartsHiddenIsShownByThePageAndKeepsItsGeometryAcrossRestarts) {
  if (!stdfs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  XvfbSession x;
  kelvro::test::PrivateBus bus(false);
  TempDir root;
  auto state_file = root / "config/com.kelvro.app/.window-state.json";

  {
    DesktopProcess app({KELVRO_BIN}, kelvro::test::desktop_environment(root.path(), x.display()));
    auto w = start_and_wait_shown(app, x);
    ASSERT_NE(w, 0u);
    auto g = x.geometry(w);
    EXPECT_EQ(g.width, 1280);
    EXPECT_EQ(g.height, 800);
    EXPECT_TRUE(eventually([&] { return x.has_content(w); })) << "the page never drew anything";
    screenshot(x, "window-first-start.png");

    // The user moves and resizes the window, then closes it.
    x.move_resize(w, 100, 80, 1100, 700);
    EXPECT_TRUE(eventually([&] {
      auto gg = x.geometry(w);
      return gg.x == 100 && gg.y == 80 && gg.width == 1100 && gg.height == 700;
    }));
    x.request_close(w);
    auto rc = app.wait_exit();
    ASSERT_TRUE(rc.has_value()) << "the application did not end after its window was closed\n" << app.log();
    EXPECT_EQ(*rc, 0) << app.log();
    EXPECT_TRUE(app.wait_line("[window-state] saved").has_value()) << app.log();
  }
  ASSERT_TRUE(stdfs::exists(state_file));
  auto doc = ojson::parse(std::ifstream(state_file), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["main"]["width"], 1100);
  EXPECT_EQ(doc["main"]["height"], 700);
  EXPECT_EQ(doc["main"]["x"], 100);
  EXPECT_EQ(doc["main"]["y"], 80);
  EXPECT_EQ(doc["main"]["visible"], true);

  {
    DesktopProcess app({KELVRO_BIN}, kelvro::test::desktop_environment(root.path(), x.display()));
    auto restored = app.wait_line("[window-state] restored main: 1100x700 at 100,80");
    auto w = start_and_wait_shown(app, x);
    ASSERT_NE(w, 0u);
    auto shown = app.wait_line("[window] show requested");
    ASSERT_TRUE(restored.has_value()) << app.log();
    EXPECT_LT(*restored, *shown) << "the saved state must be back before the window is shown";
    auto g = x.geometry(w);
    EXPECT_EQ(g.x, 100);
    EXPECT_EQ(g.y, 80);
    EXPECT_EQ(g.width, 1100);
    EXPECT_EQ(g.height, 700);
    EXPECT_TRUE(eventually([&] { return x.has_content(w); }));
    screenshot(x, "window-restored.png");

    // Ending the session (SIGTERM) writes the state too.
    app.signal(SIGTERM);
    auto rc = app.wait_exit();
    ASSERT_TRUE(rc.has_value()) << app.log();
    EXPECT_EQ(*rc, 0) << app.log();
    EXPECT_TRUE(app.wait_line("[window-state] saved").has_value()) << app.log();
  }
  auto again = ojson::parse(std::ifstream(state_file), nullptr, false);
  EXPECT_EQ(again["main"]["width"], 1100);
  EXPECT_EQ(again["main"]["x"], 100);
}
