#include "headless_page.hpp"

#include "kelvro/fw/log.hpp"
#include "kelvro/fw/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <iostream>
#include <random>
#include <thread>
#include <unistd.h>

namespace kelvro::fw {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

VirtualWindow::VirtualWindow(const WindowConfig& cfg) : title_(cfg.title) {
  st_.width = cfg.width;
  st_.height = cfg.height;
  st_.visible = cfg.visible;
  st_.decorated = cfg.decorations;
  st_.maximized = cfg.maximized;
  st_.fullscreen = cfg.fullscreen;
  min_width_ = cfg.min_width.value_or(0);
  min_height_ = cfg.min_height.value_or(0);
}
void VirtualWindow::show() {
  bool was_focused;
  {
    std::lock_guard lk(mu_);
    was_focused = st_.focused;
    st_.visible = true;
    st_.minimized = false;
    st_.focused = true;
  }
  if (!was_focused) emit(kEventFocus, nullptr);
}
void VirtualWindow::minimize() {
  bool was_focused;
  ojson ws;
  {
    std::lock_guard lk(mu_);
    was_focused = st_.focused;
    st_.minimized = true;
    st_.focused = false;
    ws = ojson{{"maximized", st_.maximized}, {"minimized", true}, {"fullscreen", st_.fullscreen}};
  }
  emit(kEventWindowState, ws);
  if (was_focused) emit(kEventBlur, nullptr);
}
void VirtualWindow::toggle_maximize() {
  ojson ws, size;
  {
    std::lock_guard lk(mu_);
    st_.maximized = !st_.maximized;
    ws = ojson{{"maximized", st_.maximized}, {"minimized", st_.minimized}, {"fullscreen", st_.fullscreen}};
    size = ojson{{"width", st_.width}, {"height", st_.height}};
  }
  emit(kEventWindowState, ws);
  emit(kEventResize, size);
}
void VirtualWindow::close() {
  {
    std::lock_guard lk(mu_);
    st_.visible = false;
  }
  if (on_close_) on_close_();
}
void VirtualWindow::start_dragging() {
  std::lock_guard lk(mu_);
  ++drags_;
}
WindowState VirtualWindow::state() const {
  std::lock_guard lk(mu_);
  return st_;
}
int VirtualWindow::drag_count() const {
  std::lock_guard lk(mu_);
  return drags_;
}
void VirtualWindow::restore_state(const SavedWindowState& s, unsigned flags) {
  std::lock_guard lk(mu_);
  if ((flags & kStateSize) && s.width && s.height) {
    st_.width = std::max(*s.width, min_width_);
    st_.height = std::max(*s.height, min_height_);
  }
  if ((flags & kStatePosition) && s.x && s.y) {
    st_.x = *s.x;
    st_.y = *s.y;
  }
  if (flags & kStateMaximized) st_.maximized = s.maximized;
  if (flags & kStateDecorations) st_.decorated = s.decorated;
  if (flags & kStateFullscreen) st_.fullscreen = s.fullscreen;
  // Visibility is never restored: the front end shows the window.
}
void VirtualWindow::set_geometry(std::optional<int> x, std::optional<int> y, std::optional<int> width,
                                 std::optional<int> height) {
  bool moved = false, resized = false;
  ojson pos, size;
  {
    std::lock_guard lk(mu_);
    if (x && y && (*x != st_.x || *y != st_.y)) {
      st_.x = *x;
      st_.y = *y;
      moved = true;
    }
    int w = width ? std::max(*width, min_width_) : st_.width;
    int h = height ? std::max(*height, min_height_) : st_.height;
    if (w != st_.width || h != st_.height) {
      st_.width = w;
      st_.height = h;
      resized = true;
    }
    pos = ojson{{"x", st_.x}, {"y", st_.y}};
    size = ojson{{"width", st_.width}, {"height", st_.height}};
  }
  if (moved) emit(kEventMove, pos);
  if (resized) emit(kEventResize, size);
}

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

// One browser connection: a page of the front end.
class WsPage : public PageLink, public std::enable_shared_from_this<WsPage> {
 public:
  explicit WsPage(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  bool send_frame(std::string frame) override {
    if (!alive_) return false;
    backlog_ += frame.size();
    asio::post(ws_.get_executor(), [self = shared_from_this(), f = std::move(frame)]() mutable {
      self->queue_.push_back(std::move(f));
      if (!self->writing_) self->write_next();
    });
    return true;
  }
  bool alive() const override { return alive_; }
  std::size_t backlog() const override { return backlog_; }

  awaitable<void> run(App& app) {
    auto self = shared_from_this();
    PagePtr page = self;
    beast::flat_buffer buf;
    try {
      for (;;) {
        buf.clear();
        co_await ws_.async_read(buf, use_awaitable);
        std::string text = beast::buffers_to_string(buf.data());
        app.post_main([&app, page, text = std::move(text)] { route_frame(app, page, text); });
      }
    } catch (const std::exception&) {
    }
    alive_ = false;
    mark_gone();
  }

 private:
  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->backlog_ -= self->queue_.front().size();
      self->queue_.pop_front();
      if (ec) {
        self->alive_ = false;
        self->queue_.clear();
        self->backlog_ = 0;
        self->writing_ = false;
        return;
      }
      self->write_next();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  std::atomic<bool> alive_{true};
  std::atomic<std::size_t> backlog_{0};
};

class Server {
 public:
  Server(App& app, std::string token) : app_(app), token_(std::move(token)), acceptor_(net_) {}

  unsigned short listen(unsigned short port) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    return acceptor_.local_endpoint().port();
  }

  void start() {
    asio::co_spawn(net_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { net_.run(); });
  }
  void stop() {
    net_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket sock = co_await acceptor_.async_accept(asio::make_strand(net_), use_awaitable);
      // Answers go out at once: with Nagle's algorithm a reply written while an
      // earlier one is unacknowledged waits for the peer's delayed ACK (tens of ms).
      boost::system::error_code ec;
      sock.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(sock.get_executor(), session(std::move(sock)), asio::detached);
    }
  }

  awaitable<void> session(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    try {
      for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(stream, buf, req, use_awaitable);
        std::string target(req.target());
        std::string path = target.substr(0, target.find('?'));
        if (websocket::is_upgrade(req)) {
          if (path != "/ipc" || !constant_time_equal(query_param(target, "token"), token_)) {
            http::response<http::string_body> res{http::status::forbidden, req.version()};
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = "forbidden";
            res.prepare_payload();
            co_await http::async_write(stream, res, use_awaitable);
            co_return;
          }
          websocket::stream<beast::tcp_stream> ws(std::move(stream));
          ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
          ws.read_message_max(256 * 1024 * 1024);
          co_await ws.async_accept(req, use_awaitable);
          auto page = std::make_shared<WsPage>(std::move(ws));
          co_await page->run(app_);
          co_return;
        }
        co_await http::async_write(stream, serve(req), use_awaitable);
        if (!req.keep_alive()) break;
      }
    } catch (const std::exception&) {
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  http::response<http::string_body> serve(const http::request<http::string_body>& req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    if (path == "/" || path.empty()) path = "/index.html";
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::cache_control, "no-cache");
    std::optional<std::string> body;
    if (req.method() == http::verb::get || req.method() == http::verb::head) body = app_.context().assets->read(path);
    if (!body) {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "not found";
    } else {
      res.result(http::status::ok);
      res.set(http::field::content_type, std::string(content_type_for(path)));
      res.set("Content-Security-Policy", app_.context().csp);
      if (req.method() == http::verb::get) res.body() = std::move(*body);
    }
    res.prepare_payload();
    return res;
  }

  App& app_;
  std::string token_;
  asio::io_context net_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace

int run_headless(App& app, const HeadlessOptions& opt) {
  asio::io_context main_loop;
  auto guard = asio::make_work_guard(main_loop);
  app.set_main_poster([&main_loop](std::function<void()> fn) { asio::post(main_loop, std::move(fn)); });
  app.set_quit([&main_loop] { main_loop.stop(); });

  std::string token = opt.token.empty() ? random_token() : opt.token;
  Server server(app, token);
  unsigned short port;
  try {
    port = server.listen(opt.port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvro-headless: cannot listen on 127.0.0.1:%u: %s\n", opt.port, e.what());
    return 1;
  }
  server.start();

  asio::signal_set signals(main_loop, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { main_loop.stop(); });

  // The host also ends when standard input closes, so it never outlives whoever started it.
  std::thread stdin_watch([&main_loop] {
    char b[256];
    while (::read(STDIN_FILENO, b, sizeof b) > 0) {
    }
    asio::post(main_loop, [&main_loop] { main_loop.stop(); });
  });
  stdin_watch.detach();

  std::printf("KELVRO_HEADLESS http://127.0.0.1:%u/?token=%s\n", port, token.c_str());
  std::fflush(stdout);
  main_loop.run();
  server.stop();
  return 0;
}

}  // namespace kelvro::fw
