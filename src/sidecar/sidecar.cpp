#include "sidecar.hpp"

#include "kelvro/fw/guarded.hpp"
#include "kelvro/fw/log.hpp"
#include "line_reader.hpp"
#include "process.hpp"
#include "protocol.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvro {

namespace sidecar_detail {

// The receiving side of one call: the replies the stdout task routes to it, in order.
// Unbounded, so the router never waits for a slow caller; closed after the final reply or
// when the sidecar's output has ended.
class ReplyQueue {
 public:
  void push(SidecarReply r) {
    std::function<void()> wake;
    {
      fw::Lock lk(mu_);
      if (closed_) return;
      items_.push_back(std::move(r));
      wake = std::exchange(waiter_, {});
    }
    if (wake) wake();
  }

  // `reason`: why the call ends without its final reply (empty: the sidecar is gone).
  void close(std::string reason = {}) {
    std::function<void()> wake;
    {
      fw::Lock lk(mu_);
      if (!closed_) reason_ = std::move(reason);
      closed_ = true;
      wake = std::exchange(waiter_, {});
    }
    if (wake) wake();
  }

  // The next reply; nullopt once the queue is closed and empty. One consumer only.
  awaitable<std::optional<SidecarReply>> next() {
    for (;;) {
      std::optional<SidecarReply> r;
      bool closed = false;
      {
        fw::Lock lk(mu_);
        if (!items_.empty()) {
          r = std::move(items_.front());
          items_.pop_front();
        } else {
          closed = closed_;
        }
      }
      if (r || closed) co_return r;
      co_await ready();
    }
  }

 private:
  awaitable<void> ready() {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(use_awaitable), void()>(
        [this, ex](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> resume = [ex, h] { asio::post(ex, [h]() mutable { std::move (*h)(); }); };
          fw::Lock lk(mu_);
          if (!items_.empty() || closed_) {
            lk.unlock();
            resume();
            return;
          }
          waiter_ = std::move(resume);
        },
        use_awaitable);
  }

  fw::Mutex mu_;
  std::deque<SidecarReply> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::string reason_ GUARDED_BY(mu_);
  std::function<void()> waiter_ GUARDED_BY(mu_);

 public:
  // Why the queue was closed without a final reply; read after next() answered nullopt.
  std::string reason() {
    fw::Lock lk(mu_);
    return reason_;
  }
};

// Calls that wait for replies, by request id. Shared by the record and its stdout task.
struct PendingTable {
  fw::AsyncMutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplyQueue>> calls GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;  // nothing routes replies any more
};

}  // namespace sidecar_detail

using sidecar_detail::PendingTable;
using sidecar_detail::ReplyQueue;

struct SidecarHostRequests {
  fw::AsyncMutex mutex;
  fw::ChannelPtr channel GUARDED_BY(mutex);  // the front end's subscriber, if any
  // The req_ids delivered to the front end and not yet answered, oldest first.
  std::deque<std::string> delivered GUARDED_BY(mutex);
  static constexpr std::size_t kDeliveredKept = 1024;

  void remember(const std::string& req_id) REQUIRES(mutex) {
    delivered.push_back(req_id);
    if (delivered.size() > kDeliveredKept) delivered.pop_front();
  }
  bool take(const std::string& req_id) REQUIRES(mutex) {
    auto it = std::find(delivered.begin(), delivered.end(), req_id);
    if (it == delivered.end()) return false;
    delivered.erase(it);
    return true;
  }
};

struct Sidecar {
  std::uint64_t generation = 0;
  std::shared_ptr<PendingTable> pending;
  std::shared_ptr<SidecarHostRequests> host_requests;
  fw::AsyncMutex stdin_mutex;
  std::unique_ptr<Pipe> stdin_pipe GUARDED_BY(stdin_mutex);  // closed when the last reference to the record goes
  std::atomic<std::uint64_t> next_id{1};
  std::shared_ptr<ChildProcess> child;  // never killed; the reaper task holds it too

  // Writes one line; every line to the sidecar goes through here. Throws SidecarError.
  awaitable<void> write_json_line(const json& value) {
    std::string bytes = serialise_line(value);  // before the lock: the lock covers only the bytes
    fw::AsyncLock guard(stdin_mutex, co_await stdin_mutex.lock());
    if (!stdin_pipe) throw SidecarError::io("子进程没有 stdin");
    std::optional<std::string> failure;
    try {
      co_await write_all(*stdin_pipe, bytes);
    } catch (const boost::system::system_error& e) {
      failure = e.code().message();
      if (e.code().category() == boost::system::system_category())
        *failure += " (os error " + std::to_string(e.code().value()) + ")";
    }
    if (failure) throw SidecarError::io(*failure);
  }

  // Registers a call before its request is written. When the sidecar's output is no longer
  // read, the queue comes back closed: nothing could ever answer it.
  awaitable<std::shared_ptr<ReplyQueue>> register_call(std::uint64_t id) {
    auto queue = std::make_shared<ReplyQueue>();
    fw::AsyncLock guard(pending->mutex, co_await pending->mutex.lock());
    if (pending->closed)
      queue->close();
    else
      pending->calls.emplace(id, queue);
    co_return queue;
  }

  awaitable<void> unregister_call(std::uint64_t id) {
    fw::AsyncLock guard(pending->mutex, co_await pending->mutex.lock());
    pending->calls.erase(id);
  }

  awaitable<bool> is_waiting(std::uint64_t id) {
    fw::AsyncLock guard(pending->mutex, co_await pending->mutex.lock());
    co_return pending->calls.count(id) > 0;
  }
};

namespace {

using namespace std::chrono_literals;

void diag(const std::string& line) { fw::log_line(line); }

void send_event(const fw::ChannelPtr& channel, const ojson& event) {
  try {
    (void)channel->send(event);
  } catch (...) {
    // A lost event changes nothing for the call.
  }
}

// Empties the table: every waiting call's queue closes and the call ends as "process dead",
// or with `reason`.
awaitable<void> close_pending(PendingTable& table, std::string reason = {}) {
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplyQueue>> calls;
  {
    fw::AsyncLock guard(table.mutex, co_await table.mutex.lock());
    table.closed = true;
    calls.swap(table.calls);
  }
  for (auto& [id, queue] : calls) queue->close(reason);
}

// The text of calls that end because the sidecar wrote a line longer than `cap`.
std::string too_large_text(std::size_t cap) {
  return "结果过大:sidecar 的一行答复超过 " + std::to_string(cap) + " 字节,调用已停止,sidecar 已结束";
}

awaitable<void> route_line(const std::string& line, PendingTable& pending, SidecarHostRequests& host_requests) {
  SidecarLine parsed = parse_sidecar_line(line);
  switch (parsed.kind) {
    case SidecarLine::Kind::Blank: co_return;
    case SidecarLine::Kind::NotJson: diag("[sidecar] stdout JSON 解析失败,原文=" + line); co_return;
    case SidecarLine::Kind::NoId: diag("[sidecar] 无 id 且非 host_request:" + line); co_return;
    case SidecarLine::Kind::HostRequest: {
      fw::AsyncLock guard(host_requests.mutex, co_await host_requests.mutex.lock());
      if (!host_requests.channel) {
        diag("[sidecar] 收到 host_request 但 JS 未订阅(req_id=" + parsed.request.req_id + ")");
        co_return;
      }
      bool sent = false;
      try {
        sent = host_requests.channel->send(parsed.request.to_json());
      } catch (...) {
      }
      if (sent) host_requests.remember(parsed.request.req_id);
      co_return;
    }
    case SidecarLine::Kind::Reply: break;
  }
  const bool final_reply = parsed.reply.final();
  std::shared_ptr<ReplyQueue> queue;
  {
    fw::AsyncLock guard(pending.mutex, co_await pending.mutex.lock());
    auto it = pending.calls.find(parsed.id);
    if (it != pending.calls.end()) {
      queue = it->second;
      if (final_reply) pending.calls.erase(it);
    }
  }
  if (!queue) {
    diag("[sidecar] 收到无主响应 id=" + std::to_string(parsed.id) + ", 内容=" + line);
    co_return;
  }
  queue->push(std::move(parsed.reply));
  if (final_reply) queue->close();
}

// Reads the sidecar's standard output and routes every line; at its end (or at a line that
// is not UTF-8) fails every call still waiting. After such a line nothing is routed any more,
// but the stream is still drained, so that the sidecar never blocks on a full pipe or meets a
// closed one.
// A line longer than `line_cap` is not gathered: the calls waiting end with "结果过大" and the
// sidecar is ended (as a server that writes such a line is), its output drained.
awaitable<void> sidecar_stdout_task(std::unique_ptr<Pipe> out, std::shared_ptr<PendingTable> pending,
                                    std::shared_ptr<SidecarHostRequests> host_requests,
                                    std::shared_ptr<ChildProcess> child, std::size_t line_cap) {
  LineReaderOptions options{LineEnd::StripLfThenOneCr, BadUtf8::Stop, /*skip_blank=*/true};
  options.max_line = line_cap;
  LineReader reader(*out, options);
  for (;;) {
    std::optional<std::string> line;
    std::optional<std::string> failure;
    try {
      line = co_await reader.next();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      diag("[sidecar] stdout 读错误:" + *failure);
      break;
    }
    if (!line) {
      if (reader.bad_utf8())
        diag("[sidecar] stdout 读错误:stream did not contain valid UTF-8");
      else if (reader.too_long())
        diag("[sidecar] stdout 读错误:一行超过 " + std::to_string(line_cap) +
             " 字节,等待中的调用按结果过大结束,sidecar 已结束");
      else
        diag("[sidecar] stdout EOF — 进程退出");
      break;
    }
    try {
      co_await route_line(*line, *pending, *host_requests);
    } catch (const std::exception& e) {
      diag(std::string("[sidecar] stdout 行处理失败:") + e.what());
    }
  }
  if (reader.too_long()) {
    co_await close_pending(*pending, too_large_text(line_cap));
    child->kill();
  } else {
    co_await close_pending(*pending);
  }
  child.reset();
  if (reader.bad_utf8() || reader.too_long()) {
    try {
      while (co_await read_chunk(*out, 8192)) {
      }
    } catch (const std::exception&) {
    }
  }
}

// Echoes the sidecar's standard error, one diagnostic line per line. A line that is not
// UTF-8 ends the echo; the rest of the stream is still drained (and dropped), so that the
// sidecar's later diagnostics never meet a closed pipe and fail the work that writes them.
awaitable<void> sidecar_stderr_task(std::unique_ptr<Pipe> err) {
  LineReader reader(*err, LineReaderOptions{.end = LineEnd::StripLfThenOneCr, .bad_utf8 = BadUtf8::Stop});
  try {
    for (;;) {
      auto line = co_await reader.next();
      if (!line) break;
      diag("[sidecar:stderr] " + *line);
    }
    if (reader.bad_utf8())
      while (co_await read_chunk(*err, 8192)) {
      }
  } catch (const std::exception&) {
  }
}

// Reaps the sidecar when it exits, so it leaves no zombie. Its output normally ends with it;
// when something it left behind keeps the output open, the calls still waiting are failed
// after `grace` instead of hanging.
awaitable<void> sidecar_reaper_task(std::shared_ptr<ChildProcess> child, std::shared_ptr<PendingTable> pending,
                                    std::chrono::milliseconds grace) {
  ExitStatus status;
  try {
    status = co_await child->wait();
  } catch (const std::exception& e) {
    diag(std::string("[sidecar] 无法等待 sidecar 进程结束:") + e.what());
    co_return;
  }
  child.reset();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    {
      fw::AsyncLock guard(pending->mutex, co_await pending->mutex.lock());
      if (pending->closed) co_return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(10ms, deadline - now));
    co_await timer.async_wait(use_awaitable);
  }
  std::string how =
      status.code ? "退出码 " + std::to_string(*status.code) : "信号 " + std::to_string(status.signal.value_or(0));
  diag("[sidecar] 进程已退出(" + how + "),但 stdout 仍未关闭:等待中的调用按进程已死结束");
  co_await close_pending(*pending);
}

// The running sidecar, taken under the slot's lock, which is released at once.
awaitable<std::shared_ptr<Sidecar>> running_sidecar(SidecarSlot& slot) {
  std::shared_ptr<Sidecar> sidecar;
  {
    fw::AsyncLock guard(slot.mutex, co_await slot.mutex.lock());
    sidecar = slot.sidecar;
  }
  if (!sidecar) throw SidecarError::not_started();
  co_return sidecar;
}

// The running sidecar and the earlier ones that are still about, newest first.
struct SidecarsNow {
  std::shared_ptr<Sidecar> current;
  std::vector<SidecarSlot::Retired> earlier;
};
awaitable<SidecarsNow> sidecars_now(SidecarSlot& slot) {
  SidecarsNow now;
  {
    fw::AsyncLock guard(slot.mutex, co_await slot.mutex.lock());
    now.current = slot.sidecar;
    now.earlier.assign(slot.retired.rbegin(), slot.retired.rend());
  }
  if (!now.current) throw SidecarError::not_started();
  co_return now;
}

// The lowered bound on what an office file may unpack to, for a headless host's tests
// (its option "office-unpack-limit", a decimal count of bytes); none otherwise.
std::optional<std::string> office_unpack_limit(const fw::App& app) {
  if (!app.headless()) return std::nullopt;
  auto text = app.option("office-unpack-limit");
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return text;
}

// The longest line read from the sidecar: 64 MiB, as for MCP servers; a headless host's tests
// lower it (its option "sidecar-line-cap", a decimal count of bytes above 0).
std::size_t sidecar_line_cap(const fw::App& app) {
  constexpr std::size_t kCap = 64u << 20;
  if (!app.headless()) return kCap;
  auto text = app.option("sidecar-line-cap");
  if (!text || text->empty() || text->size() > 12 || text->find_first_not_of("0123456789") != std::string::npos)
    return kCap;
  const auto v = static_cast<std::size_t>(std::stoull(*text));
  return v > 0 ? std::min(v, kCap) : kCap;
}

}  // namespace

awaitable<ojson> sidecar_start(Invocation& inv) {
  auto python_exe = inv.arg<std::string>("pythonExe");
  auto host_main = inv.arg<std::string>("hostMain");
  auto packages_base = inv.arg<std::optional<std::string>>("packagesBase");
  auto packages_extra = inv.arg<std::optional<std::string>>("packagesExtra");
  auto conversations_root = inv.arg<std::optional<std::string>>("conversationsRoot");
  auto& slot = inv.state<SidecarSlot>();

  // Held across the creation: a second start waits and then finds the record.
  fw::AsyncLock guard(slot.mutex, co_await slot.mutex.lock());
  if (slot.sidecar) throw CommandError("sidecar 已在运行,先 stop");

  SpawnOptions opt;
  opt.program = python_exe;
  opt.args = {host_main};
  opt.env = {{"KELVRO_SIDECAR", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
  if (packages_base) opt.env.emplace_back("KELVRO_PACKAGES_BASE", *packages_base);
  if (packages_extra) opt.env.emplace_back("KELVRO_PACKAGES_EXTRA", *packages_extra);
  if (conversations_root) opt.env.emplace_back("YQ_CONVERSATIONS_ROOT", *conversations_root);
  if (auto limit = office_unpack_limit(inv.app())) opt.env.emplace_back("KELVRO_OFFICE_UNPACK_LIMIT", *limit);
  const std::size_t line_cap = sidecar_line_cap(inv.app());
  // The sidecar answers a larger result with the reason instead of writing it.
  opt.env.emplace_back("KELVRO_SIDECAR_LINE_CAP", std::to_string(line_cap));
  opt.kill_on_drop = false;  // the sidecar ends by itself when its standard input closes

  auto ex = fw::Runtime::get().executor();
  std::shared_ptr<ChildProcess> child;
  try {
    child = ChildProcess::spawn(ex, opt);
  } catch (const SpawnError& e) {
    throw SidecarError::io(e.what());
  }
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  auto pending = std::make_shared<PendingTable>();
  asio::co_spawn(ex, sidecar_reaper_task(child, pending, slot.exit_grace), asio::detached);
  if (!in) throw SidecarError::io("子进程没有 stdin");
  if (!out) throw SidecarError::io("子进程没有 stdout");
  if (!err) throw SidecarError::io("子进程没有 stderr");

  auto sidecar = std::make_shared<Sidecar>();
  sidecar->generation = ++slot.generation;
  sidecar->pending = pending;
  sidecar->host_requests = std::make_shared<SidecarHostRequests>();
  {
    // Nobody else holds the record yet: the lock is free.
    fw::AsyncLock fresh(sidecar->stdin_mutex, sidecar->stdin_mutex.try_lock());
    sidecar->stdin_pipe = std::move(in);
  }
  sidecar->child = std::move(child);
  asio::co_spawn(ex, sidecar_stdout_task(std::move(out), pending, sidecar->host_requests, sidecar->child, line_cap),
                 asio::detached);
  asio::co_spawn(ex, sidecar_stderr_task(std::move(err)), asio::detached);
  slot.sidecar = std::move(sidecar);
  co_return "ok";
}

awaitable<ojson> sidecar_stop(Invocation& inv) {
  auto& slot = inv.state<SidecarSlot>();
  fw::AsyncLock guard(slot.mutex, co_await slot.mutex.lock());
  std::shared_ptr<Sidecar> sidecar = std::exchange(slot.sidecar, nullptr);
  if (!sidecar) throw SidecarError::not_started();
  slot.retired.push_back(SidecarSlot::Retired{sidecar, sidecar->host_requests});
  while (slot.retired.size() > SidecarSlot::kRetiredKept) slot.retired.pop_front();
  // Without calls in flight this is the last reference: the sidecar's standard input closes
  // now and it ends by itself. Nothing is written to it and nothing waits for it.
  sidecar.reset();
  co_return "stopped";
}

awaitable<ojson> sidecar_call(Invocation& inv) {
  auto method = inv.arg<std::string>("method");
  auto extra = inv.arg<std::optional<ojson>>("extra");
  auto sidecar = co_await running_sidecar(inv.state<SidecarSlot>());

  const std::uint64_t id = sidecar->next_id.fetch_add(1);
  auto queue = co_await sidecar->register_call(id);
  std::optional<SidecarError> failed;
  try {
    co_await sidecar->write_json_line(request_line(id, method, extra));
  } catch (const SidecarError& e) {
    failed = e;
  }
  if (failed) {
    co_await sidecar->unregister_call(id);
    throw *failed;
  }
  for (;;) {
    auto reply = co_await queue->next();
    if (!reply) {
      if (auto reason = queue->reason(); !reason.empty()) throw SidecarError::business("RESULT_TOO_LARGE", reason);
      throw SidecarError::process_dead();
    }
    switch (reply->kind) {
      case SidecarReply::Kind::Progress: continue;
      case SidecarReply::Kind::Result: co_return ojson(reply->value);
      case SidecarReply::Kind::Error: throw SidecarError::business(reply->code, reply->message);
    }
  }
}

awaitable<ojson> sidecar_call_streaming(Invocation& inv) {
  auto channel = inv.channel("onEvent");
  auto method = inv.arg<std::string>("method");
  auto extra = inv.arg<std::optional<ojson>>("extra");
  auto sidecar = co_await running_sidecar(inv.state<SidecarSlot>());

  const std::uint64_t id = sidecar->next_id.fetch_add(1);
  auto queue = co_await sidecar->register_call(id);
  // Before the request line: the front end can cancel from here on.
  send_event(channel, started_event(id));
  std::optional<SidecarError> failed;
  try {
    co_await sidecar->write_json_line(request_line(id, method, extra));
  } catch (const SidecarError& e) {
    failed = e;
  }
  if (failed) {
    co_await sidecar->unregister_call(id);
    send_event(channel, error_event("PROTOCOL", std::string("send 失败: ") + failed->what(), std::nullopt));
    co_return nullptr;
  }
  for (;;) {
    auto reply = co_await queue->next();
    if (!reply) {
      if (auto reason = queue->reason(); !reason.empty()) {
        send_event(channel, error_event("RESULT_TOO_LARGE", reason, std::nullopt));
        co_return nullptr;
      }
      send_event(channel, error_event("PROTOCOL", "sidecar 通道关闭(进程可能已退出)", std::nullopt));
      throw SidecarError::process_dead();
    }
    switch (reply->kind) {
      case SidecarReply::Kind::Progress: send_event(channel, progress_event(reply->value)); continue;
      case SidecarReply::Kind::Result: send_event(channel, result_event(reply->value)); co_return nullptr;
      case SidecarReply::Kind::Error:
        send_event(channel, error_event(reply->code, reply->message, reply->data));
        co_return nullptr;
    }
  }
}

awaitable<ojson> sidecar_send_cancel(Invocation& inv) {
  const auto target = inv.arg<std::uint64_t>("targetId");
  auto now = co_await sidecars_now(inv.state<SidecarSlot>());

  // Ids start at 1 with every start, so the same id may name a call of an earlier sidecar
  // that is still waiting. The running sidecar comes first: a cancel the user sends now is
  // almost always for the call in front of them. Only an id the running sidecar does not wait
  // on goes to an earlier sidecar that does.
  std::shared_ptr<Sidecar> dest = now.current;
  if (!co_await now.current->is_waiting(target)) {
    for (const auto& r : now.earlier) {
      auto earlier = r.record.lock();
      if (earlier && co_await earlier->is_waiting(target)) {
        dest = std::move(earlier);
        diag("[sidecar] cancel target=" + std::to_string(target) + " 属于已停止的 sidecar,写给它而非新进程");
        break;
      }
    }
  }
  const std::uint64_t id = dest->next_id.fetch_add(1);
  co_await dest->write_json_line(cancel_line(id, target));
  co_return nullptr;
}

awaitable<ojson> sidecar_send_host_response(Invocation& inv) {
  auto input = inv.arg<HostResponseInput>("input");
  auto now = co_await sidecars_now(inv.state<SidecarSlot>());

  // The answer goes to the sidecar that asked. The running one comes first when it waits for
  // this req_id; otherwise an earlier sidecar that still waits for it gets it (or nobody, once
  // it is gone); with no sidecar waiting, the running one.
  bool current_asked;
  {
    fw::AsyncLock guard(now.current->host_requests->mutex, co_await now.current->host_requests->mutex.lock());
    current_asked = now.current->host_requests->take(input.req_id);
  }
  std::shared_ptr<Sidecar> dest = now.current;
  if (!current_asked) {
    for (const auto& r : now.earlier) {
      bool asked;
      {
        fw::AsyncLock guard(r.host_requests->mutex, co_await r.host_requests->mutex.lock());
        asked = r.host_requests->take(input.req_id);
      }
      if (!asked) continue;
      dest = r.record.lock();
      if (!dest) {
        diag("[sidecar] host_response 所属的 sidecar 已停止,不转给新进程(req_id=" + input.req_id + ")");
        co_return nullptr;
      }
      break;
    }
  }
  std::optional<std::string> failure;
  try {
    co_await dest->write_json_line(host_response_line(input.req_id, input.result));
  } catch (const SidecarError& e) {
    failure = e.what();
  }
  if (failure) diag("[sidecar] host_response 写回失败(进程已退出?): " + *failure);
  co_return nullptr;
}

awaitable<ojson> sidecar_subscribe_host_requests(Invocation& inv) {
  auto channel = inv.channel("onEvent");
  auto sidecar = co_await running_sidecar(inv.state<SidecarSlot>());
  fw::AsyncLock guard(sidecar->host_requests->mutex, co_await sidecar->host_requests->mutex.lock());
  sidecar->host_requests->channel = std::move(channel);  // replaces an earlier subscriber
  co_return nullptr;
}

std::optional<std::size_t> sidecar_pending_calls(SidecarSlot& slot) {
  std::shared_ptr<Sidecar> sidecar;
  {
    auto taken = slot.mutex.try_lock();
    if (!taken) return std::nullopt;
    fw::AsyncLock guard(slot.mutex, std::move(taken));
    sidecar = slot.sidecar;
  }
  if (!sidecar) return std::nullopt;
  auto taken = sidecar->pending->mutex.try_lock();
  if (!taken) return std::nullopt;
  fw::AsyncLock guard(sidecar->pending->mutex, std::move(taken));
  return sidecar->pending->calls.size();
}

}  // namespace kelvro
