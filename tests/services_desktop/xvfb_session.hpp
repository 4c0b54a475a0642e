#pragma once
// An X server of the test's own (Xvfb on a free display) and the few X requests the window
// tests make: finding the application window, reading its geometry and pixels, moving it and
// asking it to close as a window manager would.
#include <chrono>
#include <optional>
#include <string>

struct _XDisplay;

namespace kelvro::test {

// An X window id (the X headers stay out of the tests, whose macros clash with GoogleTest).
using XWindowId = unsigned long;

class XvfbSession {
 public:
  XvfbSession();
  ~XvfbSession();
  const std::string& display() const { return display_; }  // ":N"
  _XDisplay* x() const { return dpy_; }

  // The top-level window whose _NET_WM_NAME is `title`, or nullopt.
  std::optional<XWindowId> find_window(const std::string& title) const;
  bool is_mapped(XWindowId w) const;
  struct Geometry {
    int x, y, width, height;
  };
  Geometry geometry(XWindowId w) const;
  void move_resize(XWindowId w, int x, int y, int width, int height) const;
  // Sends WM_DELETE_WINDOW, which a window manager sends when the user closes a window.
  void request_close(XWindowId w) const;
  // Real pointer input through the XTEST extension, in root coordinates.
  void pointer_to(int x, int y) const;
  void button(bool down) const;
  // True when no other client holds the pointer grabbed (a drag of the window has ended).
  bool pointer_free() const;
  // True when the window shows more than one colour (its page has been drawn).
  bool has_content(XWindowId w) const;

 private:
  int pid_ = -1;
  std::string display_;
  _XDisplay* dpy_ = nullptr;
};

}  // namespace kelvro::test
