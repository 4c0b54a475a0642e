/*
 * Creates the "os" service as a CommandService, taking nothing from `app`.
 */
#include "services.hpp"

#include "kelvro/fw/command_service.hpp"

namespace kelvro::fw {

std::unique_ptr<Service> make_os_service(App& app) {
  (void)app;
  return std::make_unique<CommandService>("os");
}

}  // namespace kelvro::fw
