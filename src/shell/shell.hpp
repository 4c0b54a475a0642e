#pragma once
// Shell command execution: `shell_exec` runs one program with its output streamed line by
// line over the call's channel (and optionally appended to a spill file), `shell_cancel`
// ends it early, `shell_cleanup` forgets its cancel notifier.
#include "command.hpp"

#include "kelvro/fw/async_mutex.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvro {

// A reader stops reading while the page has more than this many bytes queued; the pipe then
// holds the child back until the page has caught up.
inline constexpr std::size_t SHELL_BACKLOG_LIMIT_BYTES = 4 * 1024 * 1024;
// After the process has ended, how long the exit event waits for the readers to deliver the
// last output (a process the command started in the background may keep the pipes open).
inline constexpr std::chrono::milliseconds SHELL_DRAIN_LIMIT{1000};
// Spilled lines are written in batches of this many bytes, and never later than
// SHELL_SPILL_FLUSH_DELAY after they were read; the readers wait while more than
// SHELL_SPILL_MAX_PENDING_BYTES wait for the disk.
inline constexpr std::size_t SHELL_SPILL_BATCH_BYTES = 64 * 1024;
inline constexpr std::size_t SHELL_SPILL_MAX_PENDING_BYTES = 1024 * 1024;
inline constexpr std::chrono::milliseconds SHELL_SPILL_FLUSH_DELAY{20};

// The most a command appends to its output file; the rest of its output is drained and
// dropped, and a last line marks the cut.
inline constexpr std::size_t SHELL_OUTPUT_CAP_BYTES = 64 * 1024 * 1024;

// With an output file and `batchLines`, output lines that are read together are sent in one
// event of up to this many bytes.
inline constexpr std::size_t SHELL_EVENT_BATCH_BYTES = 64 * 1024;

// A notifier with at most one stored signal: a signal given while nobody waits satisfies the
// next wait at once; further signals before that wait add nothing.
using ShellCancelNotifier = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Process-wide state, registered empty at start-up: the cancel notifier of every started
// command by id, and the id counter.
struct ShellCancelTable {
  explicit ShellCancelTable(std::size_t backlog_limit = SHELL_BACKLOG_LIMIT_BYTES,
                            std::chrono::milliseconds drain_limit = SHELL_DRAIN_LIMIT,
                            std::size_t output_cap = SHELL_OUTPUT_CAP_BYTES)
      : backlog_limit(backlog_limit), drain_limit(drain_limit), output_cap(output_cap) {}

  fw::AsyncMutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<ShellCancelNotifier>> notifiers GUARDED_BY(mutex);
  std::atomic<std::uint64_t> next_id{1};
  const std::size_t backlog_limit;
  const std::chrono::milliseconds drain_limit;
  const std::size_t output_cap;
};

// The `args` record of `shell_exec`.
struct ShellExecArgs {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> output_file_path;
  // With an output file: lines read together may travel in one event, joined by "\n" (for a
  // caller that reads the file, not the events).
  bool batch_lines = false;
  static ShellExecArgs decode(const ojson& v);
};

awaitable<ojson> shell_exec(Invocation& inv);
awaitable<ojson> shell_cancel(Invocation& inv);
awaitable<ojson> shell_cleanup(Invocation& inv);

}  // namespace kelvro
