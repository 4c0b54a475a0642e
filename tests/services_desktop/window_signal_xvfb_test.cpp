// A stop signal ends the real window whatever its main thread does: with the main loop free
// the window quits as closing it does (exit code 0), and with the main thread held by
// something that does not return, the process ends once the grace has passed (128 + the
// signal's number).
#include "desktop_process.hpp"
#include "desktop_test_util.hpp"
#include "xvfb_session.hpp"

#include <gtest/gtest.h>

#include <csignal>

using kelvro::test::DesktopProcess;
using kelvro::test::TempDir;
using kelvro::test::XvfbSession;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kForcedLine = "[window] the main thread did not stop within 5 s; ending the process";

TEST(RealWindowSignals, ASignalEndsTheWindowWhateverItsMainThreadDoes) {
  if (!stdfs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  XvfbSession x;
  kelvro::test::PrivateBus bus(false);
  struct Case {
    const char* name;
    int sig;
    const char* hold_ms;  // how long the main thread is held: ten minutes, or not at all
    const char* ready;
    int exit_code;
  };
  const Case cases[] = {
      {"SIGTERM, main thread held", SIGTERM, "600000", "[hold] the main thread is held", 128 + SIGTERM},
      {"SIGINT, main thread held", SIGINT, "600000", "[hold] the main thread is held", 128 + SIGINT},
      {"SIGTERM, main loop free", SIGTERM, "0", "[hold] the main loop runs", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    DesktopProcess app({KELVRO_WINDOW_HOLD_BIN, c.hold_ms},
                       kelvro::test::desktop_environment(root.path(), x.display()));
    ASSERT_TRUE(app.wait_line(c.ready).has_value()) << app.log();
    app.signal(c.sig);
    // A minute at most (the hold lasts ten).
    auto rc = app.wait_exit(60s);
    ASSERT_TRUE(rc.has_value()) << "the window still ran a minute after the signal\n" << app.log();
    EXPECT_EQ(*rc, c.exit_code) << app.log();
    EXPECT_EQ(app.find_line(kForcedLine).has_value(), c.exit_code != 0) << app.log();
    EXPECT_EQ(app.find_line("[window] ending on a signal").has_value(), c.exit_code == 0) << app.log();
    EXPECT_FALSE(app.find_line("[hold] the main thread is free again").has_value()) << app.log();
  }
}

}  // namespace
