#pragma once
// Runtime locations, uv probes and package installation.
#include "command.hpp"

namespace kelvro {

ojson check_uv_version(Invocation& inv);
ojson resolve_runtime_locations(Invocation& inv);
awaitable<ojson> install_pip_packages(Invocation& inv);

}  // namespace kelvro
