#include "plugin_install.hpp"

namespace kelvro {

awaitable<ojson> plugin_download_and_install(Invocation& inv) {
  (void)inv.arg<ojson>("args");
  (void)inv.channel("onEvent");
  not_available_yet(inv);
  co_return nullptr;
}

}  // namespace kelvro
