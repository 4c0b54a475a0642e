// The application: start-up, then the window's event loop until the window closes.
#include "startup.hpp"

#include "gtk_host.hpp"
#include "process.hpp"

#include <cstdio>

int main() {
  // What the tool processes start in the background or in a session of its own stays the
  // application's to end.
  kelvro::keep_descendants();
  auto app = kelvro::build_application(kelvro::fw::Paths::from_environment("com.kelvro.app"));
  int rc = kelvro::fw::run_gtk(*app);
  // No process the application started outlives it.
  kelvro::end_all_descendants();
  std::fflush(stdout);
  // Workers of the runtime may still be running tasks; leave without tearing them down.
  std::_Exit(rc);
}
