#pragma once
// MCP server processes.
#include "command.hpp"

#include "kelvro/fw/async_mutex.hpp"

namespace kelvro {

// Process-wide state, registered empty at start-up.
struct McpServerTable {
  fw::AsyncMutex mutex;
};

awaitable<ojson> mcp_spawn(Invocation& inv);
awaitable<ojson> mcp_write(Invocation& inv);
awaitable<ojson> mcp_get_stderr(Invocation& inv);
awaitable<ojson> mcp_close(Invocation& inv);

}  // namespace kelvro
