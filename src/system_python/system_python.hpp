#pragma once
// The system Python probe.
#include "command.hpp"

namespace kelvro {

awaitable<ojson> system_python_probe(Invocation& inv);

}  // namespace kelvro
