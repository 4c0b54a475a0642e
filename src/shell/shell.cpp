#include "shell.hpp"

#include "child_commands.hpp"
#include "kelvro/fw/guarded.hpp"
#include "line_reader.hpp"
#include "process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

namespace kelvro {

namespace {

using namespace std::chrono_literals;

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Bytes and lines appended to the spill file by one command, and the bytes and lines the
// command wrote (past the file's cap too).
struct ShellTotals {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> lines{0};
  std::atomic<std::uint64_t> output_bytes{0};
  std::atomic<std::uint64_t> output_lines{0};
};

// Tells the wait task when both readers have reached the end of their streams.
struct ReadersDone {
  explicit ReadersDone(asio::any_io_executor ex) : done(ex, 1) {}
  void finished() {
    if (left.fetch_sub(1) == 1) done.try_send(boost::system::error_code{});
  }
  std::atomic<int> left{2};
  // Grows with every line read and every pause for a slow page: the readers are still at work.
  std::atomic<std::uint64_t> activity{0};
  ShellCancelNotifier done;
};

bool write_fully(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The spill file of one command, shared by its two readers. Each line goes in whole under the
// lock, so lines of the two streams never mix. The lock guards only the gathered text and is
// never held across a wait: lines are gathered and written in batches on the blocking pool, one
// batch at a time and in order, by the reader that filled the batch; the totals count what has
// been written, so they always describe the file. A reader waits while the disk is behind by
// more than SHELL_SPILL_MAX_PENDING_BYTES.
class SpillFile : public std::enable_shared_from_this<SpillFile> {
 public:
  SpillFile(int fd, std::shared_ptr<ShellTotals> totals, asio::any_io_executor ex, std::size_t cap)
      : fd_(fd), totals_(std::move(totals)), ex_(std::move(ex)), cap_(cap) {}
  ~SpillFile() {
    // Whatever is still gathered goes to the file before it is closed.
    if (!pending_.empty() && write_fully(fd_, pending_)) {
      totals_->bytes += pending_.size();
      totals_->lines += pending_lines_;
    }
    ::close(fd_);
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // False once the file has reached its cap: the line is not kept. The first line that does
  // not fit is replaced by a mark of the cut.
  awaitable<bool> append(const std::string& line) {
    bool write_now = false, schedule = false;
    {
      fw::Lock lk(mu_);
      if (capped_) co_return false;
      if (accepted_ + line.size() + 1 > cap_) {
        mark_cut();
      } else {
        pending_.append(line);
        pending_.push_back('\n');
        ++pending_lines_;
        accepted_ += line.size() + 1;
      }
      if (!writing_ && pending_.size() >= SHELL_SPILL_BATCH_BYTES) {
        writing_ = write_now = true;
      } else if (!flush_scheduled_) {
        flush_scheduled_ = schedule = true;
      }
    }
    if (schedule) asio::co_spawn(ex_, delayed_flush(shared_from_this()), asio::detached);
    const bool kept = !capped();
    if (write_now) {
      co_await write_batches(SHELL_SPILL_BATCH_BYTES);
      co_return kept;
    }
    while (behind()) co_await fw::sleep_for(1ms);
    co_return kept;
  }

  bool capped() {
    fw::Lock lk(mu_);
    return capped_;
  }

  std::shared_ptr<ShellTotals> totals() const { return totals_; }

  // A line too long for the file ends what is kept of the output.
  void cut() {
    fw::Lock lk(mu_);
    if (!capped_) mark_cut();
  }

  std::size_t cap() const { return cap_; }

  // Writes everything gathered so far.
  awaitable<void> flush() {
    while (!claim()) co_await fw::sleep_for(1ms);
    co_await write_batches(1);
  }

 private:
  void mark_cut() REQUIRES(mu_) {
    capped_ = true;
    const std::string mark = "[输出已截断:落盘文件达到 " + std::to_string(cap_) + " 字节上限,之后的输出未保存]";
    pending_.append(mark);
    pending_.push_back('\n');
    ++pending_lines_;
    accepted_ += mark.size() + 1;
  }

  static awaitable<void> delayed_flush(std::shared_ptr<SpillFile> self) {
    co_await fw::sleep_for(SHELL_SPILL_FLUSH_DELAY);
    {
      fw::Lock lk(self->mu_);
      self->flush_scheduled_ = false;
    }
    // A batch being written now is followed by the next append's own flush.
    if (self->claim()) co_await self->write_batches(1);
  }

  bool behind() {
    fw::Lock lk(mu_);
    return writing_ && pending_.size() >= SHELL_SPILL_MAX_PENDING_BYTES;
  }

  // Becomes the one writer, unless another batch is being written.
  bool claim() {
    fw::Lock lk(mu_);
    if (writing_) return false;
    writing_ = true;
    return true;
  }

  // The writer: writes batches while at least `min_bytes` are gathered, then gives up the role.
  awaitable<void> write_batches(std::size_t min_bytes) {
    std::string batch;
    for (;;) {
      std::uint64_t lines = 0;
      bool reschedule = false;
      {
        fw::Lock lk(mu_);
        if (pending_.empty() || pending_.size() < min_bytes) {
          writing_ = false;
          if (!pending_.empty() && !flush_scheduled_) flush_scheduled_ = reschedule = true;
        } else {
          batch.swap(pending_);
          pending_.clear();
          lines = std::exchange(pending_lines_, 0);
        }
      }
      if (reschedule) asio::co_spawn(ex_, delayed_flush(shared_from_this()), asio::detached);
      if (batch.empty()) co_return;
      bool ok = co_await fw::run_blocking([this, &batch] { return write_fully(fd_, batch); });
      // A failed write counts nothing (part of the batch may be in the file).
      if (ok) {
        totals_->bytes += batch.size();
        totals_->lines += lines;
      }
      batch.clear();
    }
  }

  int fd_;
  std::shared_ptr<ShellTotals> totals_;
  asio::any_io_executor ex_;
  fw::Mutex mu_;
  std::string pending_ GUARDED_BY(mu_);
  std::uint64_t pending_lines_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;
  bool flush_scheduled_ GUARDED_BY(mu_) = false;
  const std::size_t cap_;
  std::size_t accepted_ GUARDED_BY(mu_) = 0;  // bytes taken for the file
  bool capped_ GUARDED_BY(mu_) = false;
};

// Holds a reader back while the page is behind by more than `limit` bytes.
awaitable<void> wait_for_page(const fw::Channel& ch, std::size_t limit, std::atomic<std::uint64_t>& activity) {
  while (ch.backlog() > limit && ch.page_alive()) {
    activity.fetch_add(1, std::memory_order_relaxed);
    co_await fw::sleep_for(1ms);
  }
}

awaitable<void> shell_reader_task(std::unique_ptr<Pipe> pipe, const char* type, fw::ChannelPtr ch,
                                  std::weak_ptr<fw::PageLink> page, std::shared_ptr<SpillFile> spill,
                                  std::shared_ptr<ReadersDone> readers, std::size_t backlog_limit, bool batch_lines) {
  // Every line is the channel frame {"channel": id, "message": {"type": type, "line": line}},
  // written as text straight from the line (the same frame Channel::send writes).
  const std::string head = fw::Channel::frame_text(ch->id(), ojson{{"type", type}, {"line", ""}});
  const std::string prefix = head.substr(0, head.size() - 4);  // up to the line's value
  try {
    LineReaderOptions lines{.end = LineEnd::StripAllCrLf, .bad_utf8 = BadUtf8::Replace};
    // A line longer than the output file may hold is not gathered: the rest is drained.
    if (spill) lines.max_line = spill->cap();
    LineReader reader(*pipe, lines);
    // With an output file and `batchLines`, lines that are read together travel together: one
    // event carries them joined by line ends (a line never holds one), up to
    // SHELL_EVENT_BATCH_BYTES.
    std::string batch;
    std::size_t batched = 0;  // lines in `batch`
    auto send = [&](std::string text) {
      batched = 0;
      if (auto p = page.lock()) {
        std::string frame;
        frame.reserve(prefix.size() + text.size() + 8);
        frame += prefix;
        fw::dump_compact_to(frame, ojson(std::move(text)));
        frame += "}}";
        p->send_frame(std::move(frame));
      }
    };
    while (auto line = co_await reader.next()) {
      readers->activity.fetch_add(1, std::memory_order_relaxed);
      if (spill) {
        spill->totals()->output_lines += 1;
        // Past the output file's cap the output is only drained: neither kept nor sent.
        if (!co_await spill->append(*line)) {
          if (batched) send(std::exchange(batch, std::string()));
          continue;
        }
        if (!batch_lines) {
          send(std::move(*line));
        } else {
          if (batched++) batch.push_back('\n');
          batch += *line;
          if (batch.size() < SHELL_EVENT_BATCH_BYTES && reader.line_ready()) continue;
          send(std::exchange(batch, std::string()));
        }
      } else {
        send(std::move(*line));
      }
      co_await wait_for_page(*ch, backlog_limit, readers->activity);
    }
    if (batched) send(std::exchange(batch, std::string()));
    if (spill) spill->totals()->output_bytes += reader.bytes_read();
    if (reader.too_long()) {
      spill->cut();
      // Drained and dropped, so the process is not held back by a full pipe; counted as written.
      auto totals = spill->totals();
      bool open_line = true;  // the line that was too long, until its end comes
      while (auto chunk = co_await read_chunk(*pipe, 64 * 1024)) {
        readers->activity.fetch_add(1, std::memory_order_relaxed);
        totals->output_bytes += chunk->size();
        totals->output_lines += static_cast<std::uint64_t>(std::count(chunk->begin(), chunk->end(), '\n'));
        if (!chunk->empty()) open_line = chunk->back() != '\n';
      }
      if (open_line) totals->output_lines += 1;
    }
  } catch (const std::exception&) {
    // A failed read ends this reader; the other tasks go on.
  }
  pipe.reset();
  if (spill) {
    try {
      co_await spill->flush();
    } catch (const std::exception&) {
    }
    spill.reset();
  }
  readers->finished();
}

// The time limit as a timer duration; a deadline the clock cannot hold becomes about 30 years.
std::chrono::steady_clock::duration limit_duration(std::uint64_t ms) {
  using clock = std::chrono::steady_clock;
  constexpr std::chrono::seconds far{946080000};
  auto room = clock::duration::max() - clock::now().time_since_epoch();
  auto room_ms = std::chrono::duration_cast<std::chrono::milliseconds>(room).count();
  if (ms >= static_cast<std::uint64_t>(room_ms)) return far;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

awaitable<void> shell_wait_task(std::unique_ptr<ChildProcess> child, std::optional<std::uint64_t> timeout_ms,
                                std::shared_ptr<ShellCancelNotifier> cancel, fw::ChannelPtr ch,
                                std::shared_ptr<ShellTotals> totals, std::shared_ptr<ReadersDone> readers,
                                std::shared_ptr<SpillFile> spill, std::chrono::milliseconds drain_limit,
                                std::shared_ptr<PageGoneHook> page_hook, std::weak_ptr<fw::PageLink> page) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::optional<ExitStatus> status;
  bool timed_out = false, cancelled = false;
  try {
    // The first of: the exit, the cancel notifier, the time limit.
    std::size_t which = 0;
    if (timeout_ms) {
      asio::steady_timer timer(ex);
      timer.expires_after(limit_duration(*timeout_ms));
      auto r = co_await (wait_exit(*child) || cancel->async_receive(asio::as_tuple(use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(use_awaitable)));
      which = r.index();
      if (which == 0) status = std::get<0>(r);
    } else {
      auto r = co_await (wait_exit(*child) || cancel->async_receive(asio::as_tuple(use_awaitable)));
      which = r.index();
      if (which == 0) status = std::get<0>(r);
    }
    if (which != 0) {
      cancelled = which == 1;
      timed_out = which == 2;
      child->kill();
      co_await wait_exit(*child);
      // Nothing the command started runs on after a time-out or a cancel.
      child->tree().end();
    }
    // Let the readers deliver what the process wrote last, so that the exit event and its
    // totals come after it. A process the command started in the background may keep the
    // pipes open: the wait ends once the readers have gone a drain interval without a line or
    // a pause for the page (and after ten intervals at most).
    const auto cap = std::chrono::steady_clock::now() + 10 * drain_limit;
    asio::steady_timer drain(ex);
    for (;;) {
      const auto before = readers->activity.load();
      drain.expires_after(drain_limit);
      auto r = co_await (readers->done.async_receive(asio::as_tuple(use_awaitable)) ||
                         drain.async_wait(asio::as_tuple(use_awaitable)));
      if (r.index() == 0 || readers->activity.load() == before || std::chrono::steady_clock::now() >= cap) break;
    }
    if (spill) co_await spill->flush();
  } catch (const std::exception&) {
  }
  std::optional<bool> spill_cap;
  if (spill) spill_cap = spill->capped();
  spill.reset();

  ojson ev = ojson::object();
  ev["type"] = "exit";
  // A process ended by a signal has no exit code.
  ev["code"] = exit_code_value(status);
  ev["timeout"] = timed_out;
  ev["cancelled"] = cancelled;
  ev["totalBytes"] = totals->bytes.load();
  ev["totalLines"] = totals->lines.load();
  if (spill_cap) {
    // What the command wrote, and whether the output file stopped at its cap.
    ev["outputBytes"] = totals->output_bytes.load();
    ev["outputLines"] = totals->output_lines.load();
    ev["outputCut"] = *spill_cap;
  }
  ch->send(ev);
  // A time-out or a cancel has ended the command's whole tree. A command that ended on its own
  // may leave what it started in the background running (`server &`): that lives on with the
  // page and is ended when the page goes (and when the host ends).
  const ProcessTree tree = child->tree();
  child->set_kill_on_drop(false);
  child.reset();
  page_hook.reset();
  if (tree.running()) {
    if (auto p = page.lock())
      p->when_gone([tree] { tree.end(); });
    else
      tree.end();
  }
}

}  // namespace

ShellExecArgs ShellExecArgs::decode(const ojson& v) {
  RecordReader r(v, "ShellExecArgs", {"program", "args", "cwd", "env", "timeoutMs", "outputFilePath"});
  ShellExecArgs a;
  a.program = r.req<std::string>("program");
  a.args = r.req<std::vector<std::string>>("args");
  a.cwd = r.req<std::string>("cwd");
  a.env = r.opt<std::map<std::string, std::string>>("env");
  a.timeout_ms = r.opt<std::uint64_t>("timeoutMs");
  a.output_file_path = r.opt<std::string>("outputFilePath");
  // Not one of the six of the record's array form: only an object carries it.
  if (v.is_object())
    if (auto it = v.find("batchLines"); it != v.end() && it->is_boolean()) a.batch_lines = it->get<bool>();
  return a;
}

awaitable<ojson> shell_exec(Invocation& inv) {
  auto a = inv.arg<ShellExecArgs>("args");
  auto ch = inv.channel("onEvent");
  auto& table = inv.state<ShellCancelTable>();
  auto ex = co_await asio::this_coro::executor;

  SpawnOptions opt = piped_child_options(a.program, a.args, a.env);
  opt.cwd = a.cwd;
  // Unbuffered UTF-8 output from Python programs, unless the caller's entries say otherwise.
  opt.env.insert(opt.env.begin(), {{"PYTHONUNBUFFERED", "1"}, {"PYTHONIOENCODING", "utf-8"}});
  opt.in = Stdio::Null;

  std::unique_ptr<ChildProcess> child = spawn_child(ex, opt, "spawn 失败(" + a.program + "): ");
  auto out = required_pipe(child->take_stdout(), "无法拿 stdout");
  auto err = required_pipe(child->take_stderr(), "无法拿 stderr");

  auto totals = std::make_shared<ShellTotals>();
  std::shared_ptr<SpillFile> spill;
  if (a.output_file_path && !a.output_file_path->empty()) {
    const std::string path = *a.output_file_path;
    // (Captured by reference: GCC 12 destroys a lambda's captured strings twice when the
    // lambda is a temporary inside a co_await expression.)
    auto open_spill = [&path] {
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      return fd < 0 ? -errno : fd;
    };
    int fd = co_await fw::run_blocking(open_spill);
    // The child, already running, is killed when its handle goes.
    if (fd < 0) throw CommandError("打开落盘文件失败(" + path + "): " + os_error_text(-fd));
    spill = std::make_shared<SpillFile>(fd, totals, ex, table.output_cap);
  }

  const std::uint64_t id = table.next_id.fetch_add(1);
  auto notifier = std::make_shared<ShellCancelNotifier>(ex, 1);
  {
    fw::AsyncLock guard(table.mutex, co_await table.mutex.lock());
    table.notifiers[id] = notifier;
  }
  // A command whose page is gone is ended as shell_cancel ends it.
  auto page_hook =
      std::make_shared<PageGoneHook>(inv.page(), [notifier] { notifier->try_send(boost::system::error_code{}); });
  auto readers = std::make_shared<ReadersDone>(ex);
  asio::co_spawn(
      ex,
      shell_reader_task(std::move(out), "stdout", ch, inv.page(), spill, readers, table.backlog_limit, a.batch_lines),
      asio::detached);
  asio::co_spawn(
      ex,
      shell_reader_task(std::move(err), "stderr", ch, inv.page(), spill, readers, table.backlog_limit, a.batch_lines),
      asio::detached);
  asio::co_spawn(ex,
                 shell_wait_task(std::move(child), a.timeout_ms, std::move(notifier), ch, totals, readers,
                                 std::move(spill), table.drain_limit, std::move(page_hook), inv.page()),
                 asio::detached);
  co_return id_record(id);
}

awaitable<ojson> shell_cancel(Invocation& inv) {
  auto id = inv.arg<std::uint64_t>("id");
  auto& table = inv.state<ShellCancelTable>();
  auto notifier = co_await find_entry(table, &ShellCancelTable::notifiers, id);
  // One stored signal at most: a second cancel before the wait adds nothing.
  if (notifier) notifier->try_send(boost::system::error_code{});
  co_return nullptr;
}

awaitable<ojson> shell_cleanup(Invocation& inv) {
  auto id = inv.arg<std::uint64_t>("id");
  auto& table = inv.state<ShellCancelTable>();
  {
    fw::AsyncLock guard(table.mutex, co_await table.mutex.lock());
    table.notifiers.erase(id);
  }
  co_return nullptr;
}

}  // namespace kelvro
