#include "mcp.hpp"

#include "channel_events.hpp"
#include "child_commands.hpp"
#include "kelvro/fw/log.hpp"
#include "line_reader.hpp"
#include "process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>

namespace kelvro {

struct McpStdin : ChildStdin {
  using ChildStdin::ChildStdin;
};

namespace {

using namespace std::chrono_literals;

ojson event(const char* type, const char* key, ojson value) { return tagged_event(type, key, std::move(value)); }

// One line a "\n"; the "\n" and one "\r" before it are removed. A line that is not UTF-8 ends
// the reader, as does the end of the stream or a read error, or a line longer than `cap`.
LineReaderOptions mcp_lines(std::size_t cap) {
  LineReaderOptions o{.end = LineEnd::StripLfThenOneCr, .bad_utf8 = BadUtf8::Stop};
  o.max_line = cap;
  return o;
}

// Tells the exit task when both readers have reached the end of their streams.
struct McpReaders {
  explicit McpReaders(asio::any_io_executor ex) : done(ex, 1) {}
  void finished() {
    if (left.fetch_sub(1) == 1) done.try_send(boost::system::error_code{});
  }
  std::atomic<int> left{2};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

// A line over the cap: the line is dropped, the reason goes to the server's stderr log and
// the server is stopped (its exit event follows).
awaitable<void> stop_for_long_line(const char* stream, std::size_t cap, const std::shared_ptr<ChildProcess>& child,
                                   const std::shared_ptr<McpStderrBuffer>& buffer, const fw::ChannelPtr& ch) {
  const std::string reason = std::string("[mcp] server 的 ") + stream + " 一行超过 " + std::to_string(cap) +
                             " 字节上限,已丢弃该行并停止 server";
  fw::log_line(reason);
  {
    fw::AsyncLock guard(buffer->mutex, co_await buffer->mutex.lock());
    buffer->text.append(reason);
    buffer->text.push_back('\n');
  }
  ch->send(event("stderr", "line", reason));
  child->kill();
}

awaitable<void> mcp_stdout_task(std::unique_ptr<Pipe> pipe, fw::ChannelPtr ch, std::size_t backlog_limit,
                                std::size_t cap, std::shared_ptr<ChildProcess> child,
                                std::shared_ptr<McpStderrBuffer> buffer, std::shared_ptr<McpReaders> readers) {
  try {
    LineReader reader(*pipe, mcp_lines(cap));
    while (auto line = co_await reader.next()) {
      ch->send(event("message", "line", std::move(*line)));
      co_await wait_for_page(*ch, backlog_limit);
    }
    if (reader.too_long()) co_await stop_for_long_line("stdout", cap, child, buffer, ch);
  } catch (const std::exception&) {
  }
  readers->finished();
}

awaitable<void> mcp_stderr_task(std::unique_ptr<Pipe> pipe, std::shared_ptr<McpStderrBuffer> buffer, fw::ChannelPtr ch,
                                std::size_t cap, std::size_t backlog_limit, std::size_t line_cap,
                                std::shared_ptr<ChildProcess> child, std::shared_ptr<McpReaders> readers) {
  try {
    LineReader reader(*pipe, mcp_lines(line_cap));
    while (auto line = co_await reader.next()) {
      {
        // Tested before the append, so the text may pass the cap by one line.
        fw::AsyncLock guard(buffer->mutex, co_await buffer->mutex.lock());
        if (buffer->text.size() < cap) {
          buffer->text.append(*line);
          buffer->text.push_back('\n');
        }
      }
      ch->send(event("stderr", "line", std::move(*line)));
      co_await wait_for_page(*ch, backlog_limit);
    }
    if (reader.too_long()) co_await stop_for_long_line("stderr", line_cap, child, buffer, ch);
  } catch (const std::exception&) {
  }
  readers->finished();
}

awaitable<void> mcp_exit_task(std::shared_ptr<ChildProcess> child, fw::ChannelPtr ch,
                              std::shared_ptr<PageGoneHook> page_hook, std::shared_ptr<McpReaders> readers,
                              std::chrono::milliseconds drain_limit) {
  using namespace asio::experimental::awaitable_operators;
  auto status = co_await wait_exit(*child);
  page_hook.reset();
  // The server's last lines (the stderr of a crash) come before its exit: the readers get a
  // drain interval to reach the end of their streams, which something the server started in
  // the background may hold open.
  try {
    asio::steady_timer drain(co_await asio::this_coro::executor);
    drain.expires_after(drain_limit);
    co_await (readers->done.async_receive(asio::as_tuple(use_awaitable)) ||
              drain.async_wait(asio::as_tuple(use_awaitable)));
  } catch (const std::exception&) {
  }
  // A process ended by a signal (a kill through mcp_close among them) has no exit code.
  ch->send(event("exit", "code", exit_code_value(status)));
}

// Ends server `id`: its input first (once no write holds it, the server reads the end of its
// input), then the kill, at once and without waiting; the exit task reports the end.
awaitable<void> end_server(McpServerTable& table, std::uint64_t id) {
  auto entry = co_await take_entry(table, &McpServerTable::servers, id);
  if (!entry) co_return;
  entry->input.reset();
  if (entry->child) {
    // The server, and everything it started, wherever that went.
    entry->child->kill();
    entry->child->tree().end();
  }
  entry.reset();
}

}  // namespace

McpSpawnArgs McpSpawnArgs::decode(const ojson& v) {
  RecordReader r(v, "McpSpawnArgs", {"command", "args", "env", "path_prefix"});
  McpSpawnArgs a;
  a.command = r.req<std::string>("command");
  a.args = r.req<std::vector<std::string>>("args");
  a.env = r.opt<std::map<std::string, std::string>>("env");
  a.path_prefix = r.opt<std::string>("path_prefix");
  return a;
}

awaitable<ojson> mcp_spawn(Invocation& inv) {
  auto a = inv.arg<McpSpawnArgs>("args");
  auto ch = inv.channel("onEvent");
  auto& table = inv.state<McpServerTable>();
  auto ex = co_await asio::this_coro::executor;

  SpawnOptions opt = piped_child_options(a.command, a.args, a.env);
  if (a.path_prefix && !a.path_prefix->empty()) {
    // The prefix goes in front of the PATH the child would otherwise get; the program is then
    // looked for along that PATH. With no PATH before it the prefix stands alone: an empty entry
    // after a separator would put the current folder on the search.
    std::optional<std::string> old;
    if (a.env) {
      auto it = a.env->find("PATH");
      if (it != a.env->end()) old = it->second;
    }
    if (!old)
      if (const char* host = std::getenv("PATH")) old = host;
    const std::string before = old.value_or("");
    opt.env.emplace_back("PATH", before.empty() ? *a.path_prefix : *a.path_prefix + ":" + before);
  }

  std::shared_ptr<ChildProcess> child = spawn_child(ex, opt, "spawn 失败:");
  auto in = required_pipe(child->take_stdin(), "无法拿 stdin");
  auto out = required_pipe(child->take_stdout(), "无法拿 stdout");
  auto err = required_pipe(child->take_stderr(), "无法拿 stderr");

  const std::uint64_t id = table.next_id.fetch_add(1);
  auto buffer = std::make_shared<McpStderrBuffer>();
  auto readers = std::make_shared<McpReaders>(ex);
  asio::co_spawn(ex, mcp_stdout_task(std::move(out), ch, table.backlog_limit, table.line_cap, child, buffer, readers),
                 asio::detached);
  asio::co_spawn(ex,
                 mcp_stderr_task(std::move(err), buffer, ch, table.stderr_cap, table.backlog_limit, table.line_cap,
                                 child, readers),
                 asio::detached);
  auto input = std::make_shared<McpStdin>(std::move(in));
  {
    fw::AsyncLock guard(table.mutex, co_await table.mutex.lock());
    table.servers[id] = McpServerProcess{input, child, buffer};
  }
  // A server whose page is gone is ended as mcp_close ends it.
  McpServerTable* tp = &table;
  auto page_hook = std::make_shared<PageGoneHook>(
      inv.page(), [tp, id, ex] { asio::co_spawn(ex, end_server(*tp, id), asio::detached); });
  asio::co_spawn(ex, mcp_exit_task(std::move(child), ch, std::move(page_hook), readers, table.drain_limit),
                 asio::detached);
  co_return id_record(id);
}

awaitable<ojson> mcp_write(Invocation& inv) {
  auto id = inv.arg<std::uint64_t>("id");
  auto line = inv.arg<std::string>("line");
  auto& table = inv.state<McpServerTable>();
  auto input = co_await find_entry_part(table, &McpServerTable::servers, id, &McpServerProcess::input);
  if (!input) throw CommandError("McpServer id=" + std::to_string(id) + " 不存在");

  if (line.empty() || line.back() != '\n') line.push_back('\n');
  fw::AsyncLock guard(input->mutex, co_await input->mutex.lock());
  if (!input->pipe) co_return nullptr;
  auto [ec, n] = co_await asio::async_write(*input->pipe, asio::buffer(line), asio::as_tuple(use_awaitable));
  (void)n;
  // A pipe keeps nothing back, so a complete write is also flushed.
  if (ec) fw::log_line("[mcp] write_all 失败(进程已退出?): " + io_error_text(ec));
  co_return nullptr;
}

awaitable<ojson> mcp_get_stderr(Invocation& inv) {
  auto id = inv.arg<std::uint64_t>("id");
  auto& table = inv.state<McpServerTable>();
  auto buffer = co_await find_entry_part(table, &McpServerTable::servers, id, &McpServerProcess::stderr_buffer);
  if (!buffer) throw CommandError("McpServer id=" + std::to_string(id) + " 不存在");
  std::string copy;
  {
    fw::AsyncLock guard(buffer->mutex, co_await buffer->mutex.lock());
    copy = buffer->text;
  }
  co_return ojson(std::move(copy));
}

awaitable<ojson> mcp_close(Invocation& inv) {
  auto id = inv.arg<std::uint64_t>("id");
  auto& table = inv.state<McpServerTable>();
  co_await end_server(table, id);
  co_return nullptr;
}

}  // namespace kelvro
