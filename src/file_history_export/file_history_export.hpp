#pragma once
// Export of a conversation's file history as a git bundle.
#include "command.hpp"

namespace kelvro {

awaitable<ojson> file_history_export_bundle(Invocation& inv);

}  // namespace kelvro
