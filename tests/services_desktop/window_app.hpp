#pragma once
// The application in the real window under Xvfb as the window tests drive it: the X server
// with the test's session bus (and a window manager when asked), the application started as
// a user starts it, the stand-in backend on its fixed port with its control API, and what the
// tests read back from the window's pixels.
#include "desktop_process.hpp"
#include "desktop_test_util.hpp"
#include "xvfb_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kelvro::test::window_app {

using kelvro::fw::ojson;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kTitle = "云雀阁AI";
inline constexpr int kBarHeight = 32;
inline constexpr int kButtonWidth = 44;

// Window buttons at the right end of the bar, in window coordinates: "最小化", "最大化" /
// "还原", "关闭".
enum class Control { Minimize = 2, Maximize = 1, Close = 0 };
inline int control_x(int window_width, Control c) {
  return window_width - kButtonWidth * (static_cast<int>(c) + 1) + kButtonWidth / 2;
}

// The application program: the build's, or another build's named by KELVRO_WINDOW_APP (a
// benchmark comparing two builds).
inline std::string app_binary() {
  const char* other = std::getenv("KELVRO_WINDOW_APP");
  return other && *other ? other : KELVRO_BIN;
}

inline stdfs::path artifact(const std::string& name) { return stdfs::path(KELVRO_ARTIFACTS_DIR) / name; }

// Whether two pictures of the same place show different things: pixels that changed by more
// than the rendering's own antialiasing noise.
inline bool looks_different(const XvfbSession::Image& a, const XvfbSession::Image& b) {
  if (a.width != b.width || a.height != b.height) return true;
  int changed = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    for (int shift : {0, 8, 16})
      if (std::abs(static_cast<int>((a.pixels[i] >> shift) & 0xff) - static_cast<int>((b.pixels[i] >> shift) & 0xff)) >
          64) {
        ++changed;
        break;
      }
  return changed >= 8;
}

// The X server, the test's private session bus and (when installed) the window manager.
struct Desktop {
  XvfbSession x;
  kelvro::test::PrivateBus bus{false};
  TempDir root;
  std::unique_ptr<WindowManager> wm;
  explicit Desktop(bool with_wm) {
    if (with_wm) wm = std::make_unique<WindowManager>(x, root / "wm");
  }
};

// The application as a user starts it, its HOME and XDG folders inside `root`.
class Application {
 public:
  // `extra_env`: more variables for the application and its web process ("NAME=value").
  explicit Application(Desktop& d, const std::vector<std::string>& extra_env = {})
      : d_(d), p_({app_binary()}, with(kelvro::test::desktop_environment(d.root.path(), d.x.display()), extra_env)) {}
  DesktopProcess& process() { return p_; }

  static std::vector<std::string> with(std::vector<std::string> env, const std::vector<std::string>& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // Waits until the page has shown the window and the window shows the bar's window buttons;
  // answers the client window (0 when that never happened, with a failure recorded).
  XWindowId wait_ready() {
    EXPECT_TRUE(p_.wait_line("[window] mapped").has_value()) << p_.log();
    std::optional<XWindowId> w;
    EXPECT_TRUE(eventually([&] { return (w = d_.x.find_window(kTitle)).has_value() && d_.x.is_mapped(*w); }))
        << p_.log();
    if (!w) return 0;
    EXPECT_TRUE(eventually([&] { return buttons_drawn(*w); }, 60s)) << "the title bar never drew its window buttons\n"
                                                                    << p_.log();
    return *w;
  }

  // `wait_ready`, then until the window manager manages the window (0 when that never
  // happened, with a failure recorded).
  XWindowId wait_managed() {
    auto w = wait_ready();
    if (w == 0) return 0;
    EXPECT_TRUE(eventually([&] { return d_.x.wm_state(w) == 1L; })) << "the window manager never managed the window";
    return d_.x.wm_state(w) == 1L ? w : 0;
  }

  // Waits until the page has handled every pointer event sent so far: pointer events reach it
  // in order, so once the close button lights up under the pointer (its hover colour), the
  // events before that motion are through. The pointer goes back where it was.
  bool pointer_handled(XWindowId w) {
    auto g = d_.x.geometry(w);
    auto button = [&] { return d_.x.capture(w, g.width - kButtonWidth, 0, kButtonWidth, kBarHeight); };
    auto before = button();
    int px = 0, py = 0;
    d_.x.pointer_position(px, py);
    d_.x.pointer_to(g.x + control_x(g.width, Control::Close), g.y + kBarHeight / 2);
    bool lit = eventually([&] { return looks_different(button(), before); });
    d_.x.pointer_to(px, py);
    return lit;
  }

  // True when every window button shows a glyph on the bar's background.
  bool buttons_drawn(XWindowId w) {
    auto g = d_.x.geometry(w);
    auto bar = d_.x.capture(w, g.width - 3 * kButtonWidth, 0, 3 * kButtonWidth, kBarHeight);
    if (bar.width != 3 * kButtonWidth) return false;
    for (int b = 0; b < 3; ++b) {
      std::set<std::uint32_t> colours;
      for (int y = 8; y < kBarHeight - 8; ++y)
        for (int x = b * kButtonWidth + 12; x < (b + 1) * kButtonWidth - 12; ++x) colours.insert(bar.at(x, y));
      if (colours.size() < 2) return false;
    }
    return true;
  }

 private:
  Desktop& d_;
  DesktopProcess p_;
};

// The stand-in backend owns the fixed port 5212 (the origin the front end is built with);
// the front-end tests use it too, so the whole backend part runs under this lock.
class PortLock {
 public:
  PortLock() {
    fd_ = ::open("/tmp/kelvro-port-5212.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    locked_ = eventually([&] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }, 300s);
  }
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// kelvro-backend on 127.0.0.1:5212 with a fixed SMS code and its control API open.
class Backend {
 public:
  static constexpr const char* kCode = "246810";
  static constexpr const char* kControlToken = "title-bar-test";
  explicit Backend(const stdfs::path& home) : home_(home) { spawn(); }
  DesktopProcess& process() { return *p_; }
  // Waits until the backend listens. Another test run on the machine (the front end's suites,
  // which share the port but not the lock) may hold the port for a while: the backend is
  // started again until the port is free, for five minutes at most.
  bool ready() {
    auto until = std::chrono::steady_clock::now() + 300s;
    for (;;) {
      if (p_->wait_line("KELVRO_BACKEND http://127.0.0.1:5212", 30s).has_value()) return true;
      bool port_taken = !p_->running() && p_->find_line("Address already in use").has_value();
      if (!port_taken || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(2s);
      spawn();
    }
  }

  // The `data` of a control request (GET, or POST with `body`), null when it failed.
  ojson control(const std::string& target, const ojson* body = nullptr) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket sock(io);
      sock.connect({boost::asio::ip::make_address("127.0.0.1"), 5212});
      http::request<http::string_body> req{body ? http::verb::post : http::verb::get, target, 11};
      req.set(http::field::host, "127.0.0.1:5212");
      req.set("X-Kelvro-Control-Token", kControlToken);
      if (body) {
        req.set(http::field::content_type, "application/json");
        req.body() = body->dump();
        req.prepare_payload();
      }
      http::write(sock, req);
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      http::read(sock, buf, res);
      auto doc = ojson::parse(res.body(), nullptr, false);
      if (res.result_int() != 200 || !doc.is_object()) return nullptr;
      return doc["data"];
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  // The request log's entries for one path.
  std::vector<ojson> requests(const std::string& path) {
    auto data = control("/__control/requests?path=" + path);
    std::vector<ojson> out;
    if (data.is_object() && data["requests"].is_array())
      for (auto& r : data["requests"]) out.push_back(r);
    return out;
  }

 private:
  void spawn() {
    p_.reset();
    p_ = std::make_unique<DesktopProcess>(
        std::vector<std::string>{KELVRO_BACKEND_BIN, "--port", "5212", "--sms-code", kCode, "--control-token",
                                 kControlToken},
        std::vector<std::string>{"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
  }
  stdfs::path home_;
  std::unique_ptr<DesktopProcess> p_;
};

// A Python runtime where the application looks for it once somebody has signed in.
inline void lay_out_runtime(const Desktop& d) {
  auto python = d.root / "data/com.kelvro.app/runtime/python/bin/python3";
  stdfs::create_directories(python.parent_path());
  stdfs::create_symlink("/usr/bin/python3", python);
}

// A desktop whose application finds the stand-in backend on its port and a runtime in place:
// where the tests of the signed-in window start. `trouble()` says what is missing, if anything.
class BackendDesktop {
 public:
  BackendDesktop() {
    auto host_script = stdfs::path(app_binary()).parent_path() / "resources/python-host/main.py";
    if (!stdfs::exists(host_script)) {
      trouble_ = "the build did not lay out " + host_script.string();
      return;
    }
    if (!lock_.locked()) {
      trouble_ = "port 5212 stays taken by another test run (/tmp/kelvro-port-5212.lock)";
      return;
    }
    desktop_.emplace(WindowManager::program().has_value());
    backend_.emplace(desktop_->root / "backend");
    if (!backend_->ready()) {
      trouble_ = "the stand-in backend did not start on port 5212\n" + backend_->process().log();
      return;
    }
    lay_out_runtime(*desktop_);
  }
  const std::string& trouble() const { return trouble_; }
  Desktop& desktop() { return *desktop_; }
  Backend& backend() { return *backend_; }

 private:
  PortLock lock_;
  std::optional<Desktop> desktop_;
  std::optional<Backend> backend_;
  std::string trouble_;
};

// Signs in on the login page from the keyboard, the focus being in the page: the phone number,
// then the code field and the button that sends the code, in either order (whichever of them
// has the focus, a space does nothing to a number field and digits nothing to a button, so
// this one sequence fills both fields and presses the button), then Enter on the sign-in
// button that follows both.
inline void type_sign_in(const XvfbSession& x, const std::string& phone) {
  x.key("Tab");
  x.type(phone);
  for (int i = 0; i < 2; ++i) {
    x.key("Tab");
    x.key("space");
    x.type(Backend::kCode);
  }
  x.key("Tab");
  x.key("Return");
}

// The x of the sidebar's right border: a column between 200 and 500 pixels whose colour stays
// one and the same down almost the whole height below the bar and differs from its right
// neighbour there (the main area). Nullopt when there is none.
inline std::optional<int> sidebar_edge(const XvfbSession::Image& im) {
  if (im.width < 600 || im.height < 200) return std::nullopt;
  for (int x = 200; x <= 500; ++x) {
    int rows = 0, same = 0;
    std::uint32_t colour = im.at(x, kBarHeight + 40);
    for (int y = kBarHeight + 40; y < im.height - 40; y += 4) {
      ++rows;
      if (im.at(x, y) == colour && im.at(x + 1, y) != colour) ++same;
    }
    if (same * 10 >= rows * 9) return x;
  }
  return std::nullopt;
}

// Waits until the window's picture stops changing (two looks 400 ms apart agree).
inline void wait_settled(const XvfbSession& x, XWindowId w) {
  XvfbSession::Image last;
  eventually(
      [&] {
        auto now = x.capture(w);
        bool still = now == last;
        last = std::move(now);
        if (!still) std::this_thread::sleep_for(400ms);
        return still;
      },
      20s);
}

// A new user's first steps in the window just shown: the focus into the page, the sign-in
// typed from the keyboard, the welcome (which dims the bar) skipped by its first button,
// "跳过引导". Answers the x of the sidebar's border once the main layout shows; nullopt, with
// a failure recorded, when a step never happened.
inline std::optional<int> sign_in_past_welcome(Application& app, const XvfbSession& x, XWindowId w,
                                               const std::string& phone) {
  wait_settled(x, w);
  auto g = x.geometry(w);
  auto bar_spot = [&] {
    auto im = x.capture(w);
    return im.width > 0 ? im.at(im.width / 2, kBarHeight / 2) : 0u;
  };
  const std::uint32_t bar_colour = bar_spot();
  x.click(g.x + 40, g.y + g.height / 2);
  if (!eventually([&] { return x.has_focus(w); })) {
    ADD_FAILURE() << "the window never got the keyboard focus";
    return std::nullopt;
  }
  if (!app.pointer_handled(w)) {
    ADD_FAILURE() << "the page never followed the pointer";
    return std::nullopt;
  }
  type_sign_in(x, phone);
  if (!eventually([&] { return bar_spot() != bar_colour; }, 60s)) {
    ADD_FAILURE() << "the welcome never appeared\n" << app.process().log();
    return std::nullopt;
  }
  wait_settled(x, w);
  x.key("Tab");
  x.key("Return");
  std::optional<int> edge;
  if (!eventually([&] { return (edge = sidebar_edge(x.capture(w))).has_value(); }, 60s))
    ADD_FAILURE() << "the main layout never appeared\n" << app.process().log();
  wait_settled(x, w);
  return edge;
}

}  // namespace kelvro::test::window_app
