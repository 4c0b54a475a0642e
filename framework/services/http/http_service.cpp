// The HTTP service ("http"): requests of the page with streamed reply bodies.
//
//   fetch            {method, url, headers, body | bodyText | bodyPieces, redirect, send?}  -> rid
//                              (the URL is checked first; `body` Base64, `bodyText` text sent as
//                              UTF-8, `bodyPieces` texts joined, where a page keeps one it sends
//                              at every request once and then names it; with `send` true the
//                              request goes out at once)
//   fetch_send       {rid}  -> {status, statusText, headers, url, rid} once the head is in
//                              (sends the request unless `fetch` sent it already)
//   fetch_read_body  {rid}  -> {data, done}: every body byte that has arrived (Base64, up to
//                              kReadCap), waiting for the first one when none has
//   fetch_cancel     {rid}  -> null: cancels the request (and its body)
//   fetch_cancel_body{rid}  -> null: cancels the body stream
//   fetch_save_body  {rid, path, workdir?, limit?, onProgress?} -> {bytes, complete}: writes
//                              the rest of the body into the file at `path` (a path argument
//                              like those of "fs": inside the file-system scope, below
//                              `workdir` when given; created or emptied) on the host, so the
//                              bytes never pass through the page; progress {bytes} on the
//                              channel. Without `limit` the service's own applies; a body
//                              that sends nothing for a minute ends the save.
//
// docs/services.md ("http") describes the protocol. The transfers run on the libcurl engine
// thread; every state change of a request happens there, in order.
#include "curl_engine.hpp"
#include "http_wire.hpp"
#include "paths/beneath.hpp"
#include "paths/path_arg.hpp"
#include "services.hpp"

#include "kelvro/fw/command_service.hpp"
#include "kelvro/fw/guarded.hpp"
#include "kelvro/fw/runtime.hpp"
#include "kelvro/fw/scope.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <map>

namespace kelvro::fw {

namespace {

constexpr std::size_t kReadCap = 1 << 20;             // bytes of body one read answers at most
constexpr std::size_t kHoldBack = 1 << 20;            // body bytes held before the network is paused
constexpr std::size_t kKeptTombstones = 4096;         // ended requests remembered for clear errors
constexpr std::uint64_t kSaveProgressStep = 1 << 20;  // bytes between two progress messages of a save
// A save without a limit of its caller stops there.
constexpr std::uint64_t kDefaultSaveLimit = std::uint64_t{4} << 30;
// A save whose body sends nothing for this long ends.
constexpr std::chrono::milliseconds kSaveIdle{60000};

std::string write_failure(const std::string& path, int err) {
  return "failed to write '" + path + "': " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// The body of a request being written into a file by the host.
struct BodySave {
  UniqueFd fd;
  std::string path;
  std::optional<std::uint64_t> limit;
  ChannelPtr progress;
  ReplyFn reply;
  std::uint64_t bytes = 0;
  std::uint64_t reported = 0;
  std::chrono::milliseconds idle = kSaveIdle;
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
};

enum class State { Created, Sending, Reading, Ended, Failed, Cancelled };

struct Request;

struct Table {
  Mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Request>> live GUARDED_BY(mu);
  std::deque<std::pair<std::uint64_t, State>> tombstones GUARDED_BY(mu);
  std::atomic<std::uint64_t> last_rid{0};

  std::shared_ptr<Request> find(std::uint64_t rid) {
    Lock lk(mu);
    auto it = live.find(rid);
    return it == live.end() ? nullptr : it->second;
  }
  void bury(std::uint64_t rid, State state) {
    Lock lk(mu);
    live.erase(rid);
    tombstones.emplace_back(rid, state);
    while (tombstones.size() > kKeptTombstones) tombstones.pop_front();
  }
  std::optional<State> buried(std::uint64_t rid) {
    Lock lk(mu);
    for (auto it = tombstones.rbegin(); it != tombstones.rend(); ++it)
      if (it->first == rid) return it->second;
    return std::nullopt;
  }
};

// The error of a request that ended before any reply came.
constexpr const char* kNoReply = "the server sent no reply";

// One request of the page, from `fetch` to the end of its body. Touched on the engine thread
// only (after `fetch` has built it).
struct Request : net::TransferSink, std::enable_shared_from_this<Request> {
  std::uint64_t rid = 0;
  std::weak_ptr<PageLink> page;
  std::weak_ptr<Table> table;
  net::RequestSpec spec;
  State state = State::Created;
  net::Engine::Id transfer = 0;
  bool running = false;
  bool paused = false;
  bool send_asked = false;         // fetch_send has been called
  std::optional<ojson> held_head;  // the head, in before fetch_send asked for it
  ReplyFn send_reply;
  ReplyFn read_reply;
  std::string buffer;                // body bytes not yet read by the page
  bool body_complete = false;        // the network delivered the whole body
  std::optional<std::string> error;  // the transfer failed
  std::unique_ptr<BodySave> save;    // the body goes into a file (fetch_save_body)

  void head(const net::ResponseHead& h) override {
    state = State::Reading;
    if (!send_asked) {
      held_head = http_wire::head_value(h, rid);
      return;
    }
    if (send_reply) {
      auto reply = std::move(send_reply);
      send_reply = nullptr;
      reply(Answer::success(http_wire::head_value(h, rid)));
    }
  }

  // Puts the request on the network (on the engine thread).
  void start() {
    state = State::Sending;
    running = true;
    transfer = net::Engine::instance().start(spec, shared_from_this());
  }

  bool data(std::string_view piece) override {
    // A save that has ended pauses the transfer until its end (posted) removes it.
    if (save) return save_piece(piece);
    if (buffer.size() >= kHoldBack) {
      paused = true;
      return false;
    }
    buffer.append(piece);
    serve_read();
    return true;
  }

  void finished(std::optional<std::string> err) override {
    running = false;
    if (state == State::Sending) {
      // Ended before a head arrived. Unless fetch_send waits already, the error waits for it.
      state = State::Failed;
      if (!send_asked) {
        error = err.value_or(kNoReply);
        return;
      }
      if (auto t = table.lock()) t->bury(rid, State::Failed);
      if (send_reply) {
        auto reply = std::move(send_reply);
        send_reply = nullptr;
        reply(Answer::failure(err.value_or(kNoReply)));
      }
      return;
    }
    body_complete = !err;
    error = std::move(err);
    if (save) return finish_save();
    serve_read();
  }

  // Starts writing the body into the file: first what has arrived already.
  void start_save(std::unique_ptr<BodySave> s) {
    save = std::move(s);
    save->last_data = std::chrono::steady_clock::now();
    watch_idle(weak_from_this(), save->last_data + save->idle);
    std::string held = std::move(buffer);
    buffer.clear();
    if (!held.empty() && !save_piece(held)) return;
    if (body_complete || error) return finish_save();
    if (paused && running) {
      paused = false;
      net::Engine::instance().resume(transfer);
    }
  }

  // Writes one piece; false once the save has ended (the limit passed, or a write failed).
  bool save_piece(std::string_view piece) {
    auto& s = *save;
    s.last_data = std::chrono::steady_clock::now();
    s.bytes += piece.size();
    if (s.limit && s.bytes > *s.limit) {
      ojson out = ojson::object();
      out["bytes"] = s.bytes;
      out["complete"] = false;
      return end_save(Answer::success(std::move(out)), State::Cancelled);
    }
    std::size_t done = 0;
    while (done < piece.size()) {
      ssize_t n = ::write(s.fd.get(), piece.data() + done, piece.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return end_save(Answer::failure(write_failure(s.path, errno)), State::Failed);
      }
      done += static_cast<std::size_t>(n);
    }
    if (s.progress && s.bytes - s.reported >= kSaveProgressStep) {
      s.reported = s.bytes;
      ojson msg = ojson::object();
      msg["bytes"] = s.bytes;
      s.progress->send(msg);
    }
    return true;
  }

  void finish_save() {
    if (error) {
      std::string e = *error;
      end_save(Answer::failure(e), State::Failed);
      return;
    }
    auto& s = *save;
    if (::close(s.fd.release()) != 0) {
      end_save(Answer::failure(write_failure(s.path, errno)), State::Failed);
      return;
    }
    ojson out = ojson::object();
    out["bytes"] = s.bytes;
    out["complete"] = true;
    end_save(Answer::success(std::move(out)), State::Ended);
  }

  // Answers the save and ends the request. The end is posted: this may run inside the
  // engine's write callback of the transfer, which must not remove the transfer itself.
  bool end_save(Answer answer, State s) {
    auto reply = std::move(save->reply);
    save.reset();  // closes the file
    state = s;
    net::Engine::instance().post([self = shared_from_this(), s] { self->end(s); });
    if (reply) reply(std::move(answer));
    return false;
  }

  // Looks at the save again at `when` (on the engine thread): one whose body has sent nothing
  // for its idle time ends with an error, the part written staying in the file.
  static void watch_idle(std::weak_ptr<Request> weak, std::chrono::steady_clock::time_point when) {
    auto timer = std::make_shared<asio::steady_timer>(Runtime::get().executor(), when);
    timer->async_wait([timer, weak](const boost::system::error_code&) {
      net::Engine::instance().post([weak] {
        auto r = weak.lock();
        if (!r || !r->save) return;
        auto due = r->save->last_data + r->save->idle;
        if (std::chrono::steady_clock::now() < due) return watch_idle(weak, due);
        auto ms = r->save->idle.count();
        auto span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " 秒" : std::to_string(ms) + " 毫秒";
        r->end_save(
            Answer::failure("服务器 " + span + "没有再发来数据,下载已停止,请稍后重试或换一个下载地址。详情:已收到 " +
                            std::to_string(r->save->bytes) + " 字节"),
            State::Failed);
      });
    });
  }

  bool abandoned() const override {
    auto p = page.lock();
    return !p || !p->alive();
  }

  // Answers the waiting read when there is something to answer.
  void serve_read() {
    if (!read_reply) return;
    if (buffer.empty() && !body_complete && !error) return;
    auto reply = std::move(read_reply);
    read_reply = nullptr;
    answer_read(reply);
  }

  void answer_read(const ReplyFn& reply) {
    if (buffer.empty() && error) {
      std::string e = *error;
      end(State::Failed);
      reply(Answer::failure(e));
      return;
    }
    std::size_t n = std::min(buffer.size(), kReadCap);
    std::string chunk = buffer.substr(0, n);
    buffer.erase(0, n);
    bool done = buffer.empty() && body_complete;
    if (done) end(State::Ended);
    if (paused && running && buffer.size() < kHoldBack) {
      paused = false;
      net::Engine::instance().resume(transfer);
    }
    reply(Answer::success(http_wire::chunk_value(chunk, done)));
  }

  void end(State s) {
    state = s;
    if (save) {
      // Cancelled or abandoned while the body was being written: the file is closed.
      auto reply = std::move(save->reply);
      save.reset();
      if (reply) reply(Answer::failure("HTTP request " + std::to_string(rid) + " was cancelled"));
    }
    buffer.clear();
    buffer.shrink_to_fit();
    if (running) {
      running = false;
      net::Engine::instance().abort(transfer);
    }
    if (auto t = table.lock()) t->bury(rid, s);
  }
};

std::uint64_t rid_arg(const ServiceCall& c) {
  auto it = c.args.find("rid");
  if (it == c.args.end() || !(it->is_number_unsigned() || (it->is_number_integer() && it->get<long long>() >= 0)))
    throw ServiceError("invalid args for command " + c.command + ": `rid` must be a non-negative integer");
  return it->get<std::uint64_t>();
}

std::string unknown_rid(std::uint64_t rid) { return "no HTTP request with id " + std::to_string(rid); }

bool is_loopback_address(const std::string& a) {
  if (a == "::1" || a == "[::1]") return true;
  // 127.0.0.0/8 as a dotted quad of decimal numbers.
  int parts = 0;
  std::size_t at = 0;
  std::string first;
  while (at <= a.size()) {
    std::size_t dot = a.find('.', at);
    std::string part = a.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(part) > 255) return false;
    if (parts == 0) first = part;
    ++parts;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return parts == 4 && std::stoi(first) == 127;
}

// The test seam `http-test-resolve`: "NAME:PORT:ADDRESS" entries separated by commas, each
// pinning a host name and port to a loopback address (so tests can serve any name locally).
// Answers the entries, or throws the reason an entry is refused.
std::vector<std::string> parse_test_resolve(const std::string& value) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= value.size()) {
    std::size_t comma = value.find(',', at);
    std::string entry = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? value.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    std::size_t c1 = entry.find(':');
    std::size_t c2 = c1 == std::string::npos ? std::string::npos : entry.find(':', c1 + 1);
    if (c2 == std::string::npos) throw ServiceError("http-test-resolve: `" + entry + "` is not NAME:PORT:ADDRESS");
    std::string name = entry.substr(0, c1), port = entry.substr(c1 + 1, c2 - c1 - 1), address = entry.substr(c2 + 1);
    bool port_ok = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                   std::stoi(port) >= 1 && std::stoi(port) <= 65535;
    if (name.empty() || name.find_first_of(" /[]") != std::string::npos || !port_ok)
      throw ServiceError("http-test-resolve: `" + entry + "` is not NAME:PORT:ADDRESS");
    if (!is_loopback_address(address))
      throw ServiceError("http-test-resolve: `" + address + "` is not a loopback address");
    out.push_back(entry);
  }
  return out;
}

class HttpService : public Service {
 public:
  explicit HttpService(App& app) : app_(app), table_(std::make_shared<Table>()), paths_(app) {
    if (app.headless()) {
      // Lower bounds of a save, for tests.
      if (auto v = app.option("http-save-limit")) save_limit_ = std::stoull(*v);
      if (auto v = app.option("http-save-idle-ms")) save_idle_ = std::chrono::milliseconds(std::stoll(*v));
      ca_file_ = app.option("http-test-ca").value_or("");
      if (auto resolve = app.option("http-test-resolve")) {
        try {
          resolve_ = parse_test_resolve(*resolve);
        } catch (const std::exception& e) {
          resolve_error_ = e.what();
        }
      }
    }
  }

  ~HttpService() override {
    // Requests still running end with the service.
    auto table = table_;
    net::Engine::instance().post([table] {
      std::vector<std::shared_ptr<Request>> all;
      {
        Lock lk(table->mu);
        for (auto& [rid, r] : table->live) all.push_back(r);
      }
      for (auto& r : all)
        if (r->running) {
          r->running = false;
          net::Engine::instance().abort(r->transfer);
        }
    });
  }

  std::string_view key() const override { return "http"; }

  void call(ServiceCall call) override {
    try {
      if (call.command == "fetch") return fetch(call);
      if (call.command == "fetch_send") return on_engine(call, &HttpService::send);
      if (call.command == "fetch_read_body") return on_engine(call, &HttpService::read_body);
      if (call.command == "fetch_cancel") return on_engine(call, &HttpService::cancel);
      if (call.command == "fetch_cancel_body") return on_engine(call, &HttpService::cancel_body);
      if (call.command == "fetch_save_body") return save_body(call);
      call.reply(Answer::failure("http." + call.command + " is not available in this build"));
    } catch (const std::exception& e) {
      call.reply(Answer::failure(e.what()));
    }
  }

 private:
  using Op = void (*)(Table& table, std::uint64_t rid, const ReplyFn& reply);

  void on_engine(ServiceCall& call, Op op) {
    std::uint64_t rid = rid_arg(call);
    // The engine thread may outlive the service; the task keeps the table alive.
    auto table = table_;
    net::Engine::instance().post([table, op, rid, reply = call.reply] { op(*table, rid, reply); });
  }

  void fetch(ServiceCall& call) {
    // A refused test-resolve list fails every request rather than reaching the real names.
    if (resolve_error_) throw ServiceError(*resolve_error_);
    net::RequestSpec parsed = http_wire::parse_fetch_args(call.args);
    const bool send_now = send_flag(call.args);
    std::string window = call.page ? call.page->window_label() : "main";
    auto scope_list = app_.grants().command_scope(window, "http", "fetch");
    auto scope = std::make_shared<UrlScope>(UrlScope::from_allow(ojson(scope_list)));
    // The scope decides before anything goes out, and before the body is joined or any of its
    // texts kept; redirect hops are checked the same way.
    if (!scope->allows(parsed.url)) throw ServiceError(scope_refusal("url", parsed.url));
    {
      Lock lk(kept_mu_);
      http_wire::read_fetch_body(call.args, parsed, kept_texts_of(call.page));
    }
    parsed.check_url = [scope](const std::string& url) -> std::optional<std::string> {
      if (scope->allows(url)) return std::nullopt;
      return scope_refusal("url", url);
    };
    parsed.ca_file = ca_file_;
    parsed.resolve = resolve_;

    auto r = std::make_shared<Request>();
    r->rid = ++table_->last_rid;
    r->page = call.page;
    r->table = table_;
    r->spec = std::move(parsed);
    prune_dead_pages();
    {
      Lock lk(table_->mu);
      table_->live[r->rid] = r;
    }
    // The start goes to the engine before any fetch_send or cancel of this id can.
    if (send_now) net::Engine::instance().post([r] { r->start(); });
    call.reply(Answer::success(r->rid));
  }

  static bool send_flag(const ojson& args) {
    auto it = args.find("send");
    if (it == args.end() || it->is_null()) return false;
    if (!it->is_boolean()) throw ServiceError("invalid args for command fetch: `send` must be true or false");
    return it->get<bool>();
  }

  // The texts the page keeps for its bodies (none for a call without a page); those of pages
  // that are gone are dropped.
  http_wire::KeptTexts* kept_texts_of(const std::shared_ptr<PageLink>& page) REQUIRES(kept_mu_) {
    if (!page) return nullptr;
    std::erase_if(kept_, [](const auto& entry) {
      auto p = entry.first.lock();
      return !p || !p->alive();
    });
    for (auto& [owner, texts] : kept_)
      if (owner.lock() == page) return &texts;
    return &kept_.emplace_back(page, http_wire::KeptTexts{}).second;
  }

  void prune_dead_pages() {
    std::vector<std::uint64_t> dead;
    {
      Lock lk(table_->mu);
      for (auto& [rid, r] : table_->live) {
        auto p = r->page.lock();
        if (!p || !p->alive()) dead.push_back(rid);
      }
    }
    if (dead.empty()) return;
    auto table = table_;
    net::Engine::instance().post([table, dead] {
      for (auto rid : dead)
        if (auto r = table->find(rid)) r->end(State::Cancelled);
    });
  }

  // Opens the file on this thread (a path argument like those of the file-system service,
  // never waiting on a FIFO: anything but a regular file is refused), then hands it to the
  // request.
  void save_body(ServiceCall& call) {
    std::uint64_t rid = rid_arg(call);
    std::uint64_t limit = save_limit_;
    if (auto l = call.args.find("limit"); l != call.args.end() && !l->is_null()) {
      if (!(l->is_number_unsigned() || (l->is_number_integer() && l->get<long long>() >= 0)))
        throw ServiceError("invalid args for command fetch_save_body: `limit` must be a non-negative integer");
      limit = l->get<std::uint64_t>();
    }
    ChannelPtr progress;
    if (auto ch = call.args.find("onProgress"); ch != call.args.end() && !ch->is_null()) {
      progress = channel_from_json(*ch, call.page);
      if (!progress) throw ServiceError("invalid args for command fetch_save_body: `onProgress` must be a channel");
    }
    auto target = paths_.path(call, "path", PathUse::create());
    const std::string path = target.shown;
    auto save = std::make_unique<BodySave>();
    save->fd = paths_.resolver().open_file(target, O_WRONLY | O_CREAT | O_TRUNC, 0666, "open");
    save->idle = save_idle_;
    save->path = path;
    save->limit = limit;
    save->progress = std::move(progress);
    save->reply = call.reply;
    auto table = table_;
    // The request takes the file over; a shared holder lets the posted task stay copyable.
    auto holder = std::make_shared<std::unique_ptr<BodySave>>(std::move(save));
    net::Engine::instance().post([table, rid, holder] {
      auto& s = *holder;
      auto r = table->find(rid);
      if (!r) return s->reply(Answer::failure(gone_text(*table, rid)));
      if (r->state != State::Reading)
        return s->reply(Answer::failure("HTTP request " + std::to_string(rid) + " has no response yet"));
      if (r->read_reply || r->save)
        return s->reply(Answer::failure("a body read of HTTP request " + std::to_string(rid) + " is already waiting"));
      r->start_save(std::move(s));
    });
  }

  static void send(Table& table, std::uint64_t rid, const ReplyFn& reply) {
    auto r = table.find(rid);
    if (!r) return reply(Answer::failure(gone_text(table, rid)));
    const auto already_sent = [&] {
      reply(Answer::failure("HTTP request " + std::to_string(rid) + " has already been sent"));
    };
    if (r->send_asked) return already_sent();
    r->send_asked = true;
    switch (r->state) {
      case State::Created: r->send_reply = reply; return r->start();
      case State::Sending:  // sent by fetch, no head yet
        r->send_reply = reply;
        return;
      case State::Failed: {  // sent by fetch, failed before a head
        std::string e = r->error.value_or(kNoReply);
        if (auto t = r->table.lock()) t->bury(rid, State::Failed);
        return reply(Answer::failure(e));
      }
      default: {  // sent by fetch, the head is in
        if (!r->held_head) return already_sent();
        auto head = std::move(*r->held_head);
        r->held_head.reset();
        return reply(Answer::success(std::move(head)));
      }
    }
  }

  static void read_body(Table& table, std::uint64_t rid, const ReplyFn& reply) {
    auto r = table.find(rid);
    if (!r) {
      // A read after the end answers the end again.
      if (table.buried(rid) == State::Ended) return reply(Answer::success(http_wire::chunk_value({}, true)));
      return reply(Answer::failure(gone_text(table, rid)));
    }
    if (r->state != State::Reading)
      return reply(Answer::failure("HTTP request " + std::to_string(rid) + " has no response yet"));
    if (r->read_reply)
      return reply(Answer::failure("a body read of HTTP request " + std::to_string(rid) + " is already waiting"));
    r->read_reply = reply;
    r->serve_read();
  }

  static void cancel(Table& table, std::uint64_t rid, const ReplyFn& reply) {
    if (auto r = table.find(rid)) {
      auto send_reply = std::move(r->send_reply);
      auto read_reply = std::move(r->read_reply);
      r->send_reply = nullptr;
      r->read_reply = nullptr;
      r->end(State::Cancelled);
      if (send_reply) send_reply(Answer::failure(cancelled_text(rid)));
      if (read_reply) read_reply(Answer::failure(cancelled_text(rid)));
    }
    reply(Answer::success(nullptr));
  }

  static void cancel_body(Table& table, std::uint64_t rid, const ReplyFn& reply) { cancel(table, rid, reply); }

  static std::string gone_text(Table& table, std::uint64_t rid) {
    auto s = table.buried(rid);
    if (s == State::Cancelled) return cancelled_text(rid);
    if (s == State::Failed) return "HTTP request " + std::to_string(rid) + " has failed";
    if (s == State::Ended) return "HTTP request " + std::to_string(rid) + " has already ended";
    return unknown_rid(rid);
  }

  static std::string cancelled_text(std::uint64_t rid) {
    return "HTTP request " + std::to_string(rid) + " was cancelled";
  }

  App& app_;
  std::shared_ptr<Table> table_;
  std::string ca_file_;
  std::vector<std::string> resolve_;
  std::optional<std::string> resolve_error_;
  PathArgs paths_;
  Mutex kept_mu_;
  std::list<std::pair<std::weak_ptr<PageLink>, http_wire::KeptTexts>> kept_ GUARDED_BY(kept_mu_);
  std::uint64_t save_limit_ = kDefaultSaveLimit;
  std::chrono::milliseconds save_idle_ = kSaveIdle;
};

}  // namespace

std::unique_ptr<Service> make_http_service(App& app) { return std::make_unique<HttpService>(app); }

}  // namespace kelvro::fw
