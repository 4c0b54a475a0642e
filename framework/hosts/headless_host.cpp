#include "headless_page.hpp"

#include "host_base.hpp"
#include "queued_page.hpp"

#include "kelvro/fw/guarded.hpp"
#include "kelvro/fw/log.hpp"
#include "kelvro/fw/runtime.hpp"
#include "kelvro/json_limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <deque>
#include <iostream>
#include <list>
#include <optional>
#include <random>
#include <thread>

namespace kelvro::fw {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string random_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += hex[rd() & 15];
  return t;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

std::string query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The memory that request frames take while they are read and until the main loop has routed
// them, shared by every connection. A frame takes its memory before reading into it: a frame
// that arrives in one piece takes its size, a longer one room for the largest frame at once,
// so that a frame being read never waits for memory in the middle (frames waiting on each
// other's memory would never move). When there is no room, a connection waits until frames
// already read are routed or frames being read are done.
class FrameBudget {
 public:
  enum class Take { Taken, Wait, Refused };

  explicit FrameBudget(std::size_t limit) : limit_(limit) {}

  // `more` bytes for a frame that holds `held` already. Call on the listener's thread.
  Take take(std::size_t more, std::size_t held) {
    Lock lk(mu_);
    if (used_ + more <= limit_) {
      used_ += more;
      if (held == 0 && more > 0) ++readers_;
      return Take::Taken;
    }
    // Frames being read hold all the room they need, so they end and give memory back; with
    // none of them and none waiting for the main loop, nothing ever will (a budget smaller
    // than the frame).
    std::size_t others = readers_ - (held > 0 ? 1 : 0);
    return queued_ == 0 && others == 0 ? Take::Refused : Take::Wait;
  }
  // The frame is read and keeps `kept` of the `held` bytes until the main loop has routed it.
  void read_done(std::size_t held, std::size_t kept) {
    {
      Lock lk(mu_);
      if (held == 0) return;
      --readers_;
      queued_ += kept;
      used_ -= held - kept;
    }
    if (held > kept) wake();
  }
  // A frame being read is given up (the connection failed or the frame was refused).
  void drop_reading(std::size_t held) {
    {
      Lock lk(mu_);
      if (held == 0) return;
      --readers_;
      used_ -= held;
    }
    wake();
  }
  // The main loop has routed a frame. Any thread.
  void release_routed(std::size_t held) {
    {
      Lock lk(mu_);
      queued_ -= held;
      used_ -= held;
    }
    wake();
  }
  // Called whenever memory comes back; cleared when the listener stops.
  void set_on_release(std::function<void()> f) {
    Lock lk(mu_);
    on_release_ = std::move(f);
  }
  std::size_t used() const {
    Lock lk(mu_);
    return used_;
  }

 private:
  void wake() {
    Lock lk(mu_);
    if (on_release_) on_release_();
  }
  mutable Mutex mu_;
  const std::size_t limit_;
  std::size_t used_ GUARDED_BY(mu_) = 0;
  std::size_t queued_ GUARDED_BY(mu_) = 0;
  std::size_t readers_ GUARDED_BY(mu_) = 0;
  std::function<void()> on_release_ GUARDED_BY(mu_);
};

// One request frame on its way to the main loop; gives its memory back when it goes away.
struct RoutedFrame {
  std::string text;
  std::size_t held = 0;
  std::shared_ptr<FrameBudget> budget;
  RoutedFrame() = default;
  RoutedFrame(const RoutedFrame&) = delete;
  RoutedFrame& operator=(const RoutedFrame&) = delete;
  ~RoutedFrame() {
    std::string().swap(text);
    if (budget) budget->release_routed(held);
  }
};

// One browser connection: a page of the front end.
class WsPage : public QueuedPage, public std::enable_shared_from_this<WsPage> {
 public:
  WsPage(websocket::stream<beast::tcp_stream> ws, std::shared_ptr<FrameBudget> budget, asio::steady_timer& room,
         std::size_t frame_limit)
      : ws_(std::move(ws)), budget_(std::move(budget)), room_(room), frame_limit_(frame_limit) {
    ws_.text(true);
    // A message goes as one frame: cut into frames of the write buffer's 4 KB, a conversation's
    // rows (a few hundred kB) took a write and a wake-up of the page's socket per piece.
    ws_.auto_fragment(false);
  }

  // One write is in flight at a time; several frames go as one JSON array in one WebSocket
  // message.
  void schedule_delivery() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
  }

  awaitable<void> run(App& app) {
    auto self = shared_from_this();
    PagePtr page = self;
    std::vector<char> chunk(64 * 1024);
    try {
      for (;;) {
        auto frame = std::make_shared<RoutedFrame>();
        bool refused = false, last = false;
        do {
          std::size_t n = co_await ws_.async_read_some(asio::buffer(chunk), use_awaitable);
          last = ws_.is_message_done();
          if (!co_await make_room(frame->text, n, last)) {
            refused = true;
            break;
          }
          frame->text.append(chunk.data(), n);
        } while (!last);
        if (refused) {
          budget_->drop_reading(std::exchange(held_, 0));
          log_line("[headless] closed a connection: its request frame does not fit in the memory for frames");
          co_await ws_.async_close(websocket::close_code::too_big, use_awaitable);
          break;
        }
        frame->held = std::min(frame->text.capacity(), held_);
        budget_->read_done(std::exchange(held_, 0), frame->held);
        frame->budget = budget_;
        app.post_main([&app, page, frame]() mutable {
          route_frame(app, page, frame->text);
          frame.reset();
        });
      }
    } catch (const std::exception&) {
    }
    budget_->drop_reading(held_);
    held_ = 0;
    gone();
  }

 private:
  // Room in `text` for `n` more bytes, taken from the budget before the memory is.
  awaitable<bool> make_room(std::string& text, std::size_t n, bool last) {
    if (text.size() + n <= held_) co_return true;
    const bool one_piece = held_ == 0 && last;
    const std::size_t want = one_piece ? n : std::max(frame_limit_, text.size() + n);
    // While the frame waits for memory nothing is read from the connection, not even the
    // answer to a ping: it is held back, not silent, so its idle time-out rests meanwhile (the
    // next read starts it afresh). A waiting frame holds none of the budget, and the wait ends
    // as frames being read end, each under its own connection's time-out.
    std::optional<websocket::stream_base::timeout> resting;
    auto t = FrameBudget::Take::Wait;
    for (;;) {
      t = budget_->take(want - held_, held_);
      if (t != FrameBudget::Take::Wait) break;
      if (!resting) {
        resting.emplace();
        ws_.get_option(*resting);
        auto rest = *resting;
        rest.idle_timeout = websocket::stream_base::none();
        ws_.set_option(rest);
      }
      co_await room_.async_wait(asio::as_tuple(use_awaitable));
    }
    if (resting) ws_.set_option(*resting);
    if (t == FrameBudget::Take::Refused) co_return false;
    held_ = want;
    // The text takes its memory once: the whole frame when it came as one WebSocket frame
    // (the rest of which the stream knows), and room after it for the JSON parser to read the
    // text where it is.
    if (one_piece)
      text.reserve(n + kJsonPadding);
    else if (text.empty())
      text.reserve(std::min(want, n + ws_.read_size_hint(1) + kJsonPadding));
    co_return true;
  }

  // Writes the frames that are ready (up to about kBatchBytes) as one message, then the next
  // ones. Runs on the connection's executor.
  void write_next() {
    Batch batch = take_batch(kBatchBytes);
    if (batch.frames.empty()) return;
    batch_bytes_ = batch.bytes;
    if (batch.frames.size() == 1) {
      out_ = std::move(batch.frames.front());
    } else {
      out_.clear();
      out_.reserve(batch.bytes + batch.frames.size() + 1);
      out_ += '[';
      append_joined(out_, batch.frames);
      out_ += ']';
    }
    ws_.async_write(asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->handed_over(self->batch_bytes_);
      if (ec) {
        self->lost();
        return;
      }
      self->write_next();
    });
  }

  // A larger batch waits for the next write: the page parses each message at once.
  static constexpr std::size_t kBatchBytes = 1u << 20;

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<FrameBudget> budget_;
  asio::steady_timer& room_;
  std::size_t frame_limit_;
  std::size_t held_ = 0;  // of the budget, for the frame being read
  // Of the write in flight (the connection's executor only).
  std::size_t batch_bytes_ = 0;
  std::string out_;
};

// The loopback listener. It runs on the host's event loop, the thread that routes the
// requests: a request read, routed and answered never changes threads, and the frames sent
// in one turn of the loop leave together. Everything on it runs on that one thread: the
// accept loop, every connection, the count of open connections and the list of those waiting
// for a request head.
class Server {
 public:
  Server(const HostBase& host, App& app, std::string token, ListenerLimits limits)
      : host_(host),
        app_(app),
        token_(std::move(token)),
        limits_(limits),
        budget_(std::make_shared<FrameBudget>(limits.frame_budget)),
        acceptor_(net_),
        room_(net_, asio::steady_timer::time_point::max()) {
    budget_->set_on_release([this] { asio::post(net_, [this] { room_.cancel(); }); });
  }
  ~Server() { budget_->set_on_release(nullptr); }

  unsigned short listen(unsigned short port) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    return port_;
  }

  // The event loop (run by the caller's thread).
  asio::io_context& loop() { return net_; }

  void start() { asio::co_spawn(net_, accept_loop(), asio::detached); }
  void stop() {
    budget_->set_on_release(nullptr);
    net_.stop();
  }

 private:
  // A connection as the listener sees it.
  struct Conn {
    beast::tcp_stream* stream = nullptr;
    std::list<Conn*>::iterator waiting;
    bool is_waiting = false;
  };

  awaitable<void> accept_loop() {
    asio::steady_timer pause(net_);
    std::string last_error;
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(net_, asio::as_tuple(use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors (or memory): the connection stays queued in the kernel. Drop the
        // oldest connection that has not sent a request, and wait a moment before trying
        // again rather than spinning on the same error.
        if (ec.message() != last_error) log_line("[headless] cannot accept a connection: " + ec.message());
        last_error = ec.message();
        evict_oldest_waiting();
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      last_error.clear();
      if (open_ >= limits_.max_connections && !evict_oldest_waiting()) {
        beast::error_code ignore;
        sock.close(ignore);
        continue;
      }
      // Answers go out at once: with Nagle's algorithm a reply written while an
      // earlier one is unacknowledged waits for the peer's delayed ACK (tens of ms).
      beast::error_code nodelay_ec;
      sock.set_option(tcp::no_delay(true), nodelay_ec);
      asio::co_spawn(net_, session(std::move(sock)), asio::detached);
    }
  }

  // Closes the connection that has waited longest for a request head; false when none waits.
  bool evict_oldest_waiting() {
    if (waiting_.empty()) return false;
    Conn* c = waiting_.front();
    stop_waiting(*c);
    beast::error_code ignore;
    c->stream->socket().close(ignore);
    return true;
  }
  void start_waiting(Conn& c) {
    c.waiting = waiting_.insert(waiting_.end(), &c);
    c.is_waiting = true;
  }
  void stop_waiting(Conn& c) {
    if (!c.is_waiting) return;
    waiting_.erase(c.waiting);
    c.is_waiting = false;
  }

  // The WebSocket is for this host's own pages: its Host names this listener, and a browser's
  // Origin is this listener's (a client other than a browser sends none).
  bool own_host_and_origin(const http::request<http::string_body>& req) const {
    const std::string port = ":" + std::to_string(port_);
    auto host = req[http::field::host];
    if (!iequals(host, "127.0.0.1" + port) && !iequals(host, "localhost" + port)) return false;
    auto origin = req.find(http::field::origin);
    if (origin == req.end()) return true;
    return iequals(origin->value(), "http://127.0.0.1" + port) || iequals(origin->value(), "http://localhost" + port);
  }

  awaitable<void> session(tcp::socket sock) {
    ++open_;
    Conn conn;
    struct Leave {
      Server& s;
      Conn& c;
      ~Leave() {
        s.stop_waiting(c);
        --s.open_;
      }
    } leave{*this, conn};
    beast::tcp_stream stream(std::move(sock));
    conn.stream = &stream;
    beast::flat_buffer buf;
    try {
      for (;;) {
        http::request<http::string_body> req;
        stream.expires_after(limits_.head_timeout);
        start_waiting(conn);
        co_await http::async_read(stream, buf, req, use_awaitable);
        stop_waiting(conn);
        std::string target(req.target());
        std::string path = target.substr(0, target.find('?'));
        if (websocket::is_upgrade(req)) {
          if (path != "/ipc" || !constant_time_equal(query_param(target, "token"), token_) ||
              !own_host_and_origin(req)) {
            co_await http::async_write(stream, forbidden(req), use_awaitable);
            co_return;
          }
          co_await run_page(std::move(stream), req);
          co_return;
        }
        stream.expires_after(limits_.idle_timeout);
        co_await http::async_write(stream, serve(req), use_awaitable);
        if (!req.keep_alive()) break;
      }
    } catch (const std::exception&) {
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  static http::response<http::string_body> forbidden(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "forbidden";
    res.prepare_payload();
    return res;
  }

  // The connection becomes the WebSocket of a page, until it closes.
  awaitable<void> run_page(beast::tcp_stream stream, const http::request<http::string_body>& req) {
    stream.expires_never();
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    websocket::stream_base::timeout t{};
    t.handshake_timeout = limits_.head_timeout;
    t.idle_timeout = limits_.idle_timeout;
    t.keep_alive_pings = true;
    ws.set_option(t);
    ws.read_message_max(limits_.frame_limit);
    co_await ws.async_accept(req, use_awaitable);
    auto page = std::make_shared<WsPage>(std::move(ws), budget_, room_, limits_.frame_limit);
    co_await page->run(app_);
  }

  http::response<http::string_body> serve(const http::request<http::string_body>& req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::cache_control, "no-cache");
    std::optional<ServedAsset> file;
    if (req.method() == http::verb::get || req.method() == http::verb::head) file = host_.asset(path);
    if (!file) {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "not found";
    } else {
      res.result(http::status::ok);
      res.set(http::field::content_type, file->content_type);
      res.set("Content-Security-Policy", host_.csp());
      if (req.method() == http::verb::get) res.body() = std::move(file->body);
    }
    res.prepare_payload();
    return res;
  }

  const HostBase& host_;
  App& app_;
  std::string token_;
  ListenerLimits limits_;
  unsigned short port_ = 0;
  // Declared before the event loop: its destruction ends the connections, which use them.
  std::size_t open_ = 0;
  std::list<Conn*> waiting_;
  std::shared_ptr<FrameBudget> budget_;
  asio::io_context net_;
  tcp::acceptor acceptor_;
  asio::steady_timer room_;  // cancelled whenever frame memory comes back
};

// The headless host: its listener is its event loop, and its pages are the browsers connected
// to it.
class HeadlessHost : public HostBase {
 public:
  HeadlessHost(App& app, const HeadlessOptions& opt)
      : HostBase(app, "[headless]"),
        opt_(opt),
        token_(opt.token.empty() ? random_token() : opt.token),
        server_(*this, app, token_, opt.limits) {}

  int run() {
    asio::io_context& main_loop = server_.loop();
    auto guard = asio::make_work_guard(main_loop);
    take_event_loop([&main_loop](std::function<void()> fn) { asio::post(main_loop, std::move(fn)); },
                    [&main_loop] { main_loop.stop(); });
    take_diagram_view_command(nullptr);  // no drawing page: the page draws its diagrams itself
    auto port = listen();
    if (!port) return 1;
    server_.start();
    // A stop asks the main loop to end, and ends the process after the grace when the main
    // thread is busy with something that does not return.
    watch_stop_requests([&main_loop] { main_loop.stop(); }, opt_.before_forced_exit);
    watch_standard_input();
    std::printf("KELVRO_HEADLESS http://127.0.0.1:%u/?token=%s\n", *port, token_.c_str());
    std::fflush(stdout);
    main_loop.run();
    loop_ended();
    server_.stop();
    return 0;
  }

 private:
  std::optional<unsigned short> listen() {
    try {
      return server_.listen(opt_.port);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvro-headless: cannot listen on 127.0.0.1:%u: %s\n", opt_.port, e.what());
      return std::nullopt;
    }
  }

  // The host also ends when standard input closes, so it never outlives whoever started it.
  void watch_standard_input() {
    std::thread([request_stop = stop_requester()] {
      char b[256];
      while (::read(STDIN_FILENO, b, sizeof b) > 0) {
      }
      request_stop(1);
    }).detach();
  }

  const HeadlessOptions& opt_;
  const std::string token_;
  Server server_;
};

}  // namespace

int run_headless(App& app, const HeadlessOptions& opt) {
  HeadlessHost host(app, opt);
  return host.run();
}

}  // namespace kelvro::fw
