// kelvro-headless: the same host (dispatcher, states, services, grants) without a window,
// reached over a loopback WebSocket by a browser or a test.
#include "headless_commands.hpp"
#include "headless_page.hpp"
#include "process.hpp"
#include "startup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: kelvro-headless [--port N] [--token T] [--head-timeout-ms N] [--idle-timeout-ms N] "
               "[--max-connections N] [--frame-limit BYTES] [--frame-budget BYTES]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  kelvro::HeadlessFlags flags;
  kelvro::fw::HeadlessOptions opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--port")
      opt.port = static_cast<unsigned short>(std::stoi(value()));
    else if (a == "--token")
      opt.token = value();
    // Lower limits of the listener, for tests.
    else if (a == "--head-timeout-ms")
      opt.limits.head_timeout = std::chrono::milliseconds(std::stol(value()));
    else if (a == "--idle-timeout-ms")
      opt.limits.idle_timeout = std::chrono::milliseconds(std::stol(value()));
    else if (a == "--max-connections")
      opt.limits.max_connections = std::stoul(value());
    else if (a == "--frame-limit")
      opt.limits.frame_limit = std::stoul(value());
    else if (a == "--frame-budget")
      opt.limits.frame_budget = std::stoul(value());
    else if (!kelvro::parse_headless_flag(flags, a, value))
      usage();
  }
  // What the tool processes start in the background or in a session of its own stays the
  // host's to end.
  kelvro::keep_descendants();
  opt.before_forced_exit = [] { kelvro::end_all_descendants(); };
  std::map<std::string, std::string> options{{"headless", "1"}};
  for (const auto& [k, v] : flags.values) options[k] = v;
  auto app = kelvro::build_application(kelvro::fw::Paths::from_environment("com.kelvro.app"), options);
  kelvro::install_headless_commands(*app, flags);
  int rc = kelvro::fw::run_headless(*app, opt);
  // No process the host started outlives it.
  kelvro::end_all_descendants();
  std::fflush(stdout);
  std::_Exit(rc);
}
