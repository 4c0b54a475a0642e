#pragma once
// Download, verification and unpacking of the Python runtime.
#include "command.hpp"

namespace kelvro {

awaitable<ojson> download_runtime(Invocation& inv);

}  // namespace kelvro
