#pragma once
// Language-server processes: `lsp_start` starts a server and turns its standard output into
// one event per protocol frame, `lsp_send` writes it one frame, `lsp_stop` ends its input and
// kills it after a short grace.
#include "command.hpp"
#include "lsp_frame.hpp"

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

// Delay between `lsp_stop` and the kill of a server that is still running.
inline constexpr std::chrono::milliseconds LSP_STOP_GRACE{200};
// Buffer of the frame reader over the server's standard output.
inline constexpr std::size_t LSP_READ_BUFFER_BYTES = 8192;
// Largest single read of standard error, and so the largest "stderr" chunk.
inline constexpr std::size_t LSP_STDERR_CHUNK_BYTES = 4096;
// A reader stops reading while the page has more than this many bytes queued.
inline constexpr std::size_t LSP_BACKLOG_LIMIT_BYTES = 4 * 1024 * 1024;

// The server's process handle, shared by the table entry, the exit task and the stop task.
// The stop task holds the lock across its check, kill and wait; the exit task waits without it.
struct LspChild {
  fw::AsyncMutex mutex;
  std::shared_ptr<ChildProcess> process;
};
// The write end of the server's standard input; a sender holds the lock for a whole frame.
struct LspStdin;  // defined in lsp.cpp

struct LspServerProcess {
  std::shared_ptr<LspChild> child;
  std::shared_ptr<LspStdin> input;
};

// Process-wide state, registered empty at start-up.
struct LspServerTable {
  explicit LspServerTable(std::chrono::milliseconds stop_grace = LSP_STOP_GRACE,
                          std::size_t backlog_limit = LSP_BACKLOG_LIMIT_BYTES)
      : stop_grace(stop_grace), backlog_limit(backlog_limit) {}

  fw::AsyncMutex mutex;
  std::map<std::uint64_t, LspServerProcess> servers GUARDED_BY(mutex);
  std::atomic<std::uint64_t> next_id{1};
  const std::chrono::milliseconds stop_grace;
  const std::size_t backlog_limit;
};

// The `args` record of `lsp_start`.
struct LspStartArgs {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::optional<std::map<std::string, std::string>> env;
  static LspStartArgs decode(const ojson& v);
};

awaitable<ojson> lsp_start(Invocation& inv);
awaitable<ojson> lsp_send(Invocation& inv);
awaitable<ojson> lsp_stop(Invocation& inv);

}  // namespace kelvro
