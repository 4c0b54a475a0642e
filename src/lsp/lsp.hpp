#pragma once
// Language-server processes.
#include "command.hpp"

#include "kelvro/fw/async_mutex.hpp"

namespace kelvro {

// Process-wide state, registered empty at start-up.
struct LspServerTable {
  fw::AsyncMutex mutex;
};

awaitable<ojson> lsp_start(Invocation& inv);
awaitable<ojson> lsp_send(Invocation& inv);
awaitable<ojson> lsp_stop(Invocation& inv);

}  // namespace kelvro
