#pragma once
// Shell command execution.
#include "command.hpp"

#include "kelvro/fw/async_mutex.hpp"

namespace kelvro {

// Process-wide state, registered empty at start-up.
struct ShellCancelTable {
  fw::AsyncMutex mutex;
};

awaitable<ojson> shell_exec(Invocation& inv);
awaitable<ojson> shell_cancel(Invocation& inv);
awaitable<ojson> shell_cleanup(Invocation& inv);

}  // namespace kelvro
