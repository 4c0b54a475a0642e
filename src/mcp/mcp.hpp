#pragma once
// MCP server processes: `mcp_spawn` starts a server whose standard streams carry one JSON text
// a line, `mcp_write` sends it one line, `mcp_get_stderr` answers what it wrote to standard
// error, `mcp_close` ends it.
#include "command.hpp"

#include "kelvro/fw/async_mutex.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvro {

class ChildProcess;

// The kept standard-error text stops growing once it has this many bytes.
inline constexpr std::size_t MCP_STDERR_CAP_BYTES = 64 * 1024 * 1024;
// A reader stops reading while the page has more than this many bytes queued.
inline constexpr std::size_t MCP_BACKLOG_LIMIT_BYTES = 4 * 1024 * 1024;
// The longest line a server may write on either stream, as long as the kept standard-error
// text may grow: a longer one is dropped and the server is stopped.
inline constexpr std::size_t MCP_LINE_CAP_BYTES = MCP_STDERR_CAP_BYTES;
// After the server has ended, how long its exit event waits for the last lines of its
// streams (something it started may hold them open).
inline constexpr std::chrono::milliseconds MCP_DRAIN_LIMIT{1000};

// The write end of a server's standard input; writers take the lock for one whole line.
struct McpStdin;  // defined in mcp.cpp
// The server's standard-error lines, each followed by "\n", up to the cap.
struct McpStderrBuffer {
  fw::AsyncMutex mutex;
  std::string text GUARDED_BY(mutex);
};

// One started server. The entry is the lasting holder of `input`: removing it closes the
// server's input. `child` is shared with the exit task; a kill through the entry reaches the
// process while that task waits for it.
struct McpServerProcess {
  std::shared_ptr<McpStdin> input;
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<McpStderrBuffer> stderr_buffer;
};

// Process-wide state, registered empty at start-up.
struct McpServerTable {
  explicit McpServerTable(std::size_t stderr_cap = MCP_STDERR_CAP_BYTES,
                          std::size_t backlog_limit = MCP_BACKLOG_LIMIT_BYTES,
                          std::size_t line_cap = MCP_LINE_CAP_BYTES,
                          std::chrono::milliseconds drain_limit = MCP_DRAIN_LIMIT)
      : stderr_cap(stderr_cap), backlog_limit(backlog_limit), line_cap(line_cap), drain_limit(drain_limit) {}

  fw::AsyncMutex mutex;
  std::map<std::uint64_t, McpServerProcess> servers GUARDED_BY(mutex);
  std::atomic<std::uint64_t> next_id{1};
  const std::size_t stderr_cap;
  const std::size_t backlog_limit;
  const std::size_t line_cap;
  const std::chrono::milliseconds drain_limit;
};

// The `args` record of `mcp_spawn`.
struct McpSpawnArgs {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> path_prefix;
  static McpSpawnArgs decode(const ojson& v);
};

awaitable<ojson> mcp_spawn(Invocation& inv);
awaitable<ojson> mcp_write(Invocation& inv);
awaitable<ojson> mcp_get_stderr(Invocation& inv);
awaitable<ojson> mcp_close(Invocation& inv);

}  // namespace kelvro
