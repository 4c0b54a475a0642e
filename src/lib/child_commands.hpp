#pragma once
// Helpers shared by the command modules that start a child, keep it in a table by id and
// stream its output to a page (MCP servers, language servers, shell commands): the spawn and
// its pipes, the table look-ups, the exit.
#include "command.hpp"
#include "process.hpp"

#include "kelvro/fw/async_mutex.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvro {

// The write end of a child's standard input; a writer holds the lock for one whole message.
struct ChildStdin {
  explicit ChildStdin(std::unique_ptr<Pipe> p) : pipe(std::move(p)) {}
  fw::AsyncMutex mutex;
  std::unique_ptr<Pipe> pipe GUARDED_BY(mutex);
};

// Options for `program` with `args`: the `env` entries, in order, over the host's environment;
// every stream piped; the child killed when its handle goes.
SpawnOptions piped_child_options(const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::map<std::string, std::string>>& env);

// Starts the child. A failure to start is the call's error: `error_prefix` followed by the
// system's description.
std::unique_ptr<ChildProcess> spawn_child(asio::any_io_executor ex, const SpawnOptions& opt,
                                          const std::string& error_prefix);

// A pipe just taken from the child; when there is none, `error` is the call's error.
std::unique_ptr<Pipe> required_pipe(std::unique_ptr<Pipe> pipe, const char* error);

// An I/O error as the commands report it: "<description> (os error <n>)" for an error of the
// operating system, the bare description for any other.
std::string io_error_text(const boost::system::error_code& ec);

// The child's exit, or nullopt when it cannot be waited for.
awaitable<std::optional<ExitStatus>> wait_exit(ChildProcess& child);

// The "code" of an exit event: the exit code, or null for a child ended by a signal (or one
// that could not be waited for).
ojson exit_code_value(const std::optional<ExitStatus>& status);

// Work that ends a started child once the page that started it is gone (its connection
// closed, its document reloaded), withdrawn when the handle goes (the child has ended).
class PageGoneHook {
 public:
  PageGoneHook() = default;
  PageGoneHook(const fw::PagePtr& page, std::function<void()> end) : page_(page) {
    if (page) id_ = page->when_gone(std::move(end));
  }
  PageGoneHook(PageGoneHook&& o) noexcept : page_(std::move(o.page_)), id_(std::exchange(o.id_, 0)) {}
  PageGoneHook& operator=(PageGoneHook&&) = delete;
  ~PageGoneHook() {
    if (auto p = page_.lock(); p && id_) p->forget_gone(id_);
  }

 private:
  std::weak_ptr<fw::PageLink> page_;
  std::uint64_t id_ = 0;
};

// The answer of a start command: {"id": id}.
ojson id_record(std::uint64_t id);

// Tables of started children: entries by id in a map of the table (`entries`) guarded by the
// table's `mutex`, which is held for the look-up alone. (The arguments are references and plain
// values only: a temporary with a destructor inside a co_await expression is destroyed twice by
// GCC 12.)

// A copy of entry `id`; an empty value when there is no such entry.
template <class Table, class Map>
awaitable<typename Map::mapped_type> find_entry(Table& table, Map Table::*entries_of, std::uint64_t id) {
  fw::AsyncLock guard(table.mutex, co_await table.mutex.lock());
  auto& entries = table.*entries_of;
  auto it = entries.find(id);
  if (it == entries.end()) co_return typename Map::mapped_type{};
  co_return it->second;
}

// A copy of one member of entry `id`; an empty value when there is no such entry.
template <class Table, class Map, class Part>
awaitable<Part> find_entry_part(Table& table, Map Table::*entries_of, std::uint64_t id, Part Map::mapped_type::*part) {
  fw::AsyncLock guard(table.mutex, co_await table.mutex.lock());
  auto& entries = table.*entries_of;
  auto it = entries.find(id);
  if (it == entries.end()) co_return Part{};
  co_return it->second.*part;
}

// Entry `id`, taken out of the table; nullopt when there is no such entry.
template <class Table, class Map>
awaitable<std::optional<typename Map::mapped_type>> take_entry(Table& table, Map Table::*entries_of, std::uint64_t id) {
  std::optional<typename Map::mapped_type> entry;
  fw::AsyncLock guard(table.mutex, co_await table.mutex.lock());
  auto& entries = table.*entries_of;
  auto it = entries.find(id);
  if (it != entries.end()) {
    entry = std::move(it->second);
    entries.erase(it);
  }
  co_return entry;
}

}  // namespace kelvro
