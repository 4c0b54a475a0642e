#pragma once
// The headless host: the same application without a window, reached by a browser over a
// loopback WebSocket. Serves the embedded front end; the IPC needs the start-up token.
#include "kelvro/fw/app.hpp"

#include "../services/desktop.hpp"
#include "forced_stop.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvro::fw {

// A virtual window whose state the tests read back. It reports what happens to it (resized,
// moved, maximized, focus) through the event callback, as a real window would.
class VirtualWindow : public Window, public RestorableWindow {
 public:
  using EventFn = std::function<void(const std::string& event, const ojson& payload)>;
  explicit VirtualWindow(const WindowConfig& cfg);
  void show() override;
  void minimize() override;
  void toggle_maximize() override;
  void close() override;
  void start_dragging() override;
  WindowState state() const override;
  std::string title() const override { return title_; }
  void restore_state(const SavedWindowState& s, unsigned flags) override;
  int drag_count() const;
  void set_on_close(std::function<void()> f) { on_close_ = std::move(f); }
  void set_on_event(EventFn f) { on_event_ = std::move(f); }
  // What a user would do to the window: move and resize it (clamped to the minimum size).
  void set_geometry(std::optional<int> x, std::optional<int> y, std::optional<int> width, std::optional<int> height);

 private:
  void emit(const std::string& event, const ojson& payload) const {
    if (on_event_) on_event_(event, payload);
  }
  mutable std::mutex mu_;
  WindowState st_;
  std::string title_;
  int min_width_ = 0, min_height_ = 0;
  int drags_ = 0;
  std::function<void()> on_close_;
  EventFn on_event_;
};

// What one connection may take of the listener. Tests lower the time limits.
struct ListenerLimits {
  std::chrono::milliseconds head_timeout{10'000};  // for a request head, and between requests
  std::chrono::milliseconds idle_timeout{30'000};  // a WebSocket silent this long is pinged, then closed
  std::size_t max_connections = 64;                // open at once, WebSocket and plain HTTP together
  std::size_t frame_limit = 64u << 20;             // the largest request frame
  std::size_t frame_budget = 128u << 20;           // request frames being read or waiting to be routed,
                                                   // all connections together
};

struct HeadlessOptions {
  unsigned short port = 0;  // 0: a free port
  std::string token;        // empty: a random one
  ListenerLimits limits;
  // Runs when the main thread has not stopped within kForcedStopGrace of a stop request, just
  // before the process ends without it (ends the children the host started).
  std::function<void()> before_forced_exit;
};

// Runs the headless host until SIGTERM, SIGINT or the end of standard input. Prints the ready
// line `KELVRO_HEADLESS http://127.0.0.1:<port>/?token=<token>` on standard output.
int run_headless(App& app, const HeadlessOptions& opt);

}  // namespace kelvro::fw
