#pragma once
// The headless host: the same application without a window, reached by a browser over a
// loopback WebSocket. Serves the embedded front end; the IPC needs the start-up token.
#include "kelvro/fw/app.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kelvro::fw {

// A virtual window whose state the tests read back.
class VirtualWindow : public Window {
 public:
  explicit VirtualWindow(const WindowConfig& cfg);
  void show() override;
  void minimize() override;
  void toggle_maximize() override;
  void close() override;
  void start_dragging() override;
  WindowState state() const override;
  std::string title() const override { return title_; }
  int drag_count() const;
  void set_on_close(std::function<void()> f) { on_close_ = std::move(f); }

 private:
  mutable std::mutex mu_;
  WindowState st_;
  std::string title_;
  int drags_ = 0;
  std::function<void()> on_close_;
};

struct HeadlessOptions {
  unsigned short port = 0;  // 0: a free port
  std::string token;        // empty: a random one
};

// Runs the headless host until SIGTERM, SIGINT or the end of standard input. Prints the ready
// line `KELVRO_HEADLESS http://127.0.0.1:<port>/?token=<token>` on standard output.
int run_headless(App& app, const HeadlessOptions& opt);

}  // namespace kelvro::fw
