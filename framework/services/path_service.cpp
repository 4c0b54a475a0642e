/*
 * Creates the "path" service as a CommandService, taking nothing from `app`.
 */
#include "services.hpp"

#include "kelvro/fw/command_service.hpp"

namespace kelvro::fw {

std::unique_ptr<Service> make_path_service(App& app) {
  (void)app;
  return std::make_unique<CommandService>("path");
}

}  // namespace kelvro::fw
