#pragma once
// The headless host's window: no window at all, a state that the tests read back and change
// as a user would change a real window's.
#include "kelvro/fw/app.hpp"
#include "kelvro/fw/guarded.hpp"

#include "../services/desktop/desktop.hpp"

#include <functional>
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
  mutable Mutex mu_;
  WindowState st_ GUARDED_BY(mu_);
  std::string title_;
  int min_width_ = 0, min_height_ = 0;
  int drags_ GUARDED_BY(mu_) = 0;
  std::function<void()> on_close_;
  EventFn on_event_;
};

}  // namespace kelvro::fw
