// The application in its real window, as `kelvro` starts it, with its main thread held busy
// for the first argument's milliseconds once the event loop runs (0: not held). For the tests
// of how the window ends while its main thread does something that does not return.
#include "gtk_host.hpp"
#include "startup.hpp"

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

gboolean hold_main_thread(gpointer ms_ptr) {
  const long ms = *static_cast<long*>(ms_ptr);
  if (ms == 0) {
    std::printf("[hold] the main loop runs\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
  }
  std::printf("[hold] the main thread is held for %ld ms\n", ms);
  std::fflush(stdout);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("[hold] the main thread is free again\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  static long hold_ms = argc > 1 ? std::atol(argv[1]) : 0;
  auto app = kelvro::build_application(kelvro::fw::Paths::from_environment("com.kelvro.app"));
  g_idle_add(&hold_main_thread, &hold_ms);
  int rc = kelvro::fw::run_gtk(*app);
  std::fflush(stdout);
  std::_Exit(rc);
}
