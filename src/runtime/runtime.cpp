#include "runtime.hpp"

namespace kelvro {

ojson check_uv_version(Invocation& inv) {
  not_available_yet(inv);
}

ojson resolve_runtime_locations(Invocation& inv) {
  not_available_yet(inv);
}

awaitable<ojson> install_pip_packages(Invocation& inv) {
  (void)inv.arg<std::vector<std::string>>("packages");
  (void)inv.channel("onEvent");
  not_available_yet(inv);
  co_return nullptr;
}

}  // namespace kelvro
