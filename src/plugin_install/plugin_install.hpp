#pragma once
// Plugin download and installation.
#include "command.hpp"

namespace kelvro {

awaitable<ojson> plugin_download_and_install(Invocation& inv);

}  // namespace kelvro
