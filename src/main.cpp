// The application: start-up, then the window's event loop until the window closes.
#include "startup.hpp"

#include "gtk_host.hpp"
#include "process.hpp"

#include <cstdio>

int main() {
  auto app = kelvro::build_application(kelvro::fw::Paths::from_environment("com.kelvro.app"));
  int rc = kelvro::fw::run_gtk(*app);
  // The trees of the agent's programs end with the application: their reapers see it go.
  std::fflush(stdout);
  // Workers of the runtime may still be running tasks; leave without tearing them down.
  std::_Exit(rc);
}
