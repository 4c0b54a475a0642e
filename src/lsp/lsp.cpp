#include "lsp.hpp"

#include "channel_events.hpp"
#include "child_commands.hpp"

#include "line_reader.hpp"
#include "process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

namespace kelvro {

struct LspStdin : ChildStdin {
  using ChildStdin::ChildStdin;
};

namespace {

using namespace std::chrono_literals;

// An I/O error as this module reports it: an early end of the stream is "early eof".
std::string lsp_io_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return io_error_text(ec);
}

ojson event(const char* type, const char* key, ojson value) { return tagged_event(type, key, std::move(value)); }

// One "message" event per frame; the first frame error is reported once as a "stderr" event
// and ends the reader (the process and the other tasks go on).
awaitable<void> lsp_frame_reader_task(std::unique_ptr<Pipe> pipe, fw::ChannelPtr ch, std::size_t backlog_limit) {
  LspFrameReader frames;
  std::string buf(LSP_READ_BUFFER_BYTES, '\0');
  std::optional<std::string> error;
  try {
    for (;;) {
      auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      if (n > 0) {
        error = frames.feed(std::string_view(buf.data(), n),
                            [&](std::string&& body) { ch->send(event("message", "json", std::move(body))); });
        if (error) break;
      }
      if (ec) {
        error = ec == asio::error::eof ? frames.end_of_stream() : frames.read_error(lsp_io_error_text(ec));
        break;
      }
      co_await wait_for_page(*ch, backlog_limit);
    }
  } catch (const std::exception&) {
  }
  pipe.reset();
  if (error) ch->send(event("stderr", "chunk", "[lsp frame error] " + *error + "\n"));
}

// Standard error as it comes, in chunks of at most LSP_STDERR_CHUNK_BYTES; nothing is kept.
awaitable<void> lsp_stderr_task(std::unique_ptr<Pipe> pipe, fw::ChannelPtr ch, std::size_t backlog_limit) {
  try {
    while (auto chunk = co_await read_chunk(*pipe, LSP_STDERR_CHUNK_BYTES)) {
      ch->send(event("stderr", "chunk", utf8_lossy(*chunk)));
      co_await wait_for_page(*ch, backlog_limit);
    }
  } catch (const std::exception&) {
  }
}

// Exactly one "exit" event. The wait takes no lock, so the stop task's kill reaches the process.
awaitable<void> lsp_exit_task(std::shared_ptr<LspChild> child, fw::ChannelPtr ch,
                              std::shared_ptr<PageGoneHook> page_hook) {
  auto status = co_await wait_exit(*child->process);
  page_hook.reset();
  // A process ended by a signal has no exit code.
  ojson code = exit_code_value(status);
  child.reset();
  ch->send(event("exit", "code", std::move(code)));
}

// Started by lsp_stop once the entry is out of the table: after the grace, a server that is
// still running is killed.
awaitable<void> stop_after_grace(std::shared_ptr<LspChild> child, std::chrono::milliseconds grace) {
  co_await fw::sleep_for(grace);
  fw::AsyncLock guard(child->mutex, co_await child->mutex.lock());
  try {
    if (!child->process->try_wait()) {
      child->process->kill();
      co_await wait_exit(*child->process);
    }
  } catch (const std::exception&) {
  }
  // What the server started goes with it.
  child->process->tree().end();
}

// Stops server `id`: out of the table, its input closed once no send holds it, killed after
// the grace when it is still running.
awaitable<void> stop_server(LspServerTable& table, std::uint64_t id) {
  auto entry = co_await take_entry(table, &LspServerTable::servers, id);
  if (!entry) co_return;
  {
    // A frame being written when the stop arrives is finished first.
    fw::AsyncLock guard(entry->input->mutex, co_await entry->input->mutex.lock());
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, stop_after_grace(entry->child, table.stop_grace), asio::detached);
  // Dropping the entry closes the server's input once no send holds it.
  entry.reset();
}

}  // namespace

LspStartArgs LspStartArgs::decode(const ojson& v) {
  RecordReader r(v, "LspStartArgs", {"program", "args", "cwd", "env"});
  LspStartArgs a;
  a.program = r.req<std::string>("program");
  a.args = r.req<std::vector<std::string>>("args");
  a.cwd = r.req<std::string>("cwd");
  a.env = r.opt<std::map<std::string, std::string>>("env");
  return a;
}

awaitable<ojson> lsp_start(Invocation& inv) {
  auto a = inv.arg<LspStartArgs>("args");
  auto ch = inv.channel("onEvent");
  auto& table = inv.state<LspServerTable>();
  auto ex = co_await asio::this_coro::executor;

  SpawnOptions opt = piped_child_options(a.program, a.args, a.env);
  opt.cwd = a.cwd;

  std::shared_ptr<ChildProcess> process = spawn_child(ex, opt, "LSP server spawn 失败(" + a.program + "): ");
  auto in = required_pipe(process->take_stdin(), "无法拿 LSP server stdin");
  auto out = required_pipe(process->take_stdout(), "无法拿 LSP server stdout");
  auto err = required_pipe(process->take_stderr(), "无法拿 LSP server stderr");

  const std::uint64_t id = table.next_id.fetch_add(1);
  auto child = std::make_shared<LspChild>();
  child->process = std::move(process);
  auto input = std::make_shared<LspStdin>(std::move(in));
  {
    fw::AsyncLock guard(table.mutex, co_await table.mutex.lock());
    table.servers[id] = LspServerProcess{child, input};
  }
  asio::co_spawn(ex, lsp_frame_reader_task(std::move(out), ch, table.backlog_limit), asio::detached);
  asio::co_spawn(ex, lsp_stderr_task(std::move(err), ch, table.backlog_limit), asio::detached);
  // A server whose page is gone is stopped as lsp_stop stops it.
  LspServerTable* tp = &table;
  auto page_hook = std::make_shared<PageGoneHook>(
      inv.page(), [tp, id, ex] { asio::co_spawn(ex, stop_server(*tp, id), asio::detached); });
  asio::co_spawn(ex, lsp_exit_task(std::move(child), ch, std::move(page_hook)), asio::detached);
  co_return id_record(id);
}

awaitable<ojson> lsp_send(Invocation& inv) {
  auto id = inv.arg<std::uint64_t>("id");
  auto json_text = inv.arg<std::string>("json");
  auto& table = inv.state<LspServerTable>();
  auto input = co_await find_entry_part(table, &LspServerTable::servers, id, &LspServerProcess::input);
  if (!input) throw CommandError("LSP server " + std::to_string(id) + " 不存在");

  const std::string header = lsp_frame_header(json_text.size());
  fw::AsyncLock guard(input->mutex, co_await input->mutex.lock());
  auto [ec1, n1] = co_await asio::async_write(*input->pipe, asio::buffer(header), asio::as_tuple(use_awaitable));
  (void)n1;
  if (ec1) throw CommandError("写 header 失败: " + lsp_io_error_text(ec1));
  auto [ec2, n2] = co_await asio::async_write(*input->pipe, asio::buffer(json_text), asio::as_tuple(use_awaitable));
  (void)n2;
  if (ec2) throw CommandError("写 body 失败: " + lsp_io_error_text(ec2));
  // A pipe keeps nothing back: once written, the frame is flushed.
  co_return nullptr;
}

awaitable<ojson> lsp_stop(Invocation& inv) {
  auto id = inv.arg<std::uint64_t>("id");
  auto& table = inv.state<LspServerTable>();
  co_await stop_server(table, id);
  co_return nullptr;
}

}  // namespace kelvro
