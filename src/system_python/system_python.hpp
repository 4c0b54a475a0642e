#pragma once
// The system Python probe.
#include "command.hpp"

#include <chrono>

namespace kelvro {

awaitable<ojson> system_python_probe(Invocation& inv);

// The probe itself: "python3", then "python", each "--version" with at most `limit`.
awaitable<ojson> probe_system_python(std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace kelvro
