/*
 * Keeps a window's state in memory and changes it under one mutex. Methods that report a change
 * note what to send while they hold the lock and call the callbacks after releasing it, on the
 * caller's own thread. Restoring a saved state changes the same fields but sends no event.
 */
#include "virtual_window.hpp"

#include <algorithm>

namespace kelvro::fw {

VirtualWindow::VirtualWindow(const WindowConfig& cfg) : title_(cfg.title) {
  st_.width = cfg.width;
  st_.height = cfg.height;
  st_.visible = cfg.visible;
  st_.decorated = cfg.decorations;
  st_.maximized = cfg.maximized;
  st_.fullscreen = cfg.fullscreen;
  // A minimum that is not configured becomes 0, which leaves any non-negative size as it is.
  min_width_ = cfg.min_width.value_or(0);
  min_height_ = cfg.min_height.value_or(0);
}
void VirtualWindow::show() {
  bool was_focused;
  {
    Lock lk(mu_);
    was_focused = st_.focused;
    st_.visible = true;
    st_.minimized = false;
    st_.focused = true;
  }
  // Sent outside the lock because the callback may call state(), which takes mu_ again. A window
  // that already had the focus sends nothing.
  if (!was_focused) emit(kEventFocus, nullptr);
}
void VirtualWindow::minimize() {
  bool was_focused;
  ojson ws;
  {
    Lock lk(mu_);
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
    Lock lk(mu_);
    // Only the flag flips: width and height stay as they were, and the resize event carries those
    // same values.
    st_.maximized = !st_.maximized;
    ws = ojson{{"maximized", st_.maximized}, {"minimized", st_.minimized}, {"fullscreen", st_.fullscreen}};
    size = ojson{{"width", st_.width}, {"height", st_.height}};
  }
  emit(kEventWindowState, ws);
  emit(kEventResize, size);
}
void VirtualWindow::close() {
  {
    Lock lk(mu_);
    st_.visible = false;
  }
  if (on_close_) on_close_();
}
void VirtualWindow::start_dragging() {
  Lock lk(mu_);
  ++drags_;
}
WindowState VirtualWindow::state() const {
  Lock lk(mu_);
  return st_;
}
int VirtualWindow::drag_count() const {
  Lock lk(mu_);
  return drags_;
}
void VirtualWindow::restore_state(const SavedWindowState& s, unsigned flags) {
  Lock lk(mu_);
  // A saved size counts only when both width and height are present; the position below follows
  // the same rule.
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
    Lock lk(mu_);
    if (x && y && (*x != st_.x || *y != st_.y)) {
      st_.x = *x;
      st_.y = *y;
      moved = true;
    }
    // A missing dimension keeps its current value, while a given one is raised to the minimum:
    // with a minimum width of 400, asking for 300 gives 400, and no resize is reported if the
    // window was already that wide and its height stays the same.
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

}  // namespace kelvro::fw
