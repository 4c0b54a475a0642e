#pragma once
// The one window of the application, as the window service sees it. The GTK host implements
// it over a real window; the headless host keeps a virtual window whose state tests read back.
#include "kelvro/fw/json.hpp"

#include <functional>
#include <string>

namespace kelvro::fw {

struct WindowState {
  int x = 0, y = 0, width = 0, height = 0;
  bool visible = false, maximized = false, minimized = false, fullscreen = false, decorated = false;
  bool focused = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const { return "main"; }
  // Each is called on the event-loop thread.
  virtual void show() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void close() = 0;
  virtual void start_dragging() = 0;
  virtual WindowState state() const = 0;
  virtual std::string title() const = 0;
  virtual double scale_factor() const { return 1.0; }
};

}  // namespace kelvro::fw
