#pragma once
// An X server of the test's own (Xvfb on a free display) and the few X requests the window
// tests make: finding the application window, reading its geometry, state and pixels, moving
// it and asking it to close as a window manager would, real pointer and keyboard input; and a
// window manager started on that server for the tests that need one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

  // The window whose _NET_WM_NAME is `title`, or nullopt: a top-level window, or a client
  // window inside a window manager's frame.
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
  void pointer_position(int& x, int& y) const;
  void button(bool down) const;
  // One notch of the pointer's wheel (up or down), where the pointer is.
  void wheel(bool up) const;
  // True when no other client holds the pointer grabbed (a drag of the window has ended).
  bool pointer_free() const;
  // True when the window shows more than one colour (its page has been drawn).
  bool has_content(XWindowId w) const;

  // The size of the screen.
  Geometry screen() const;
  // A press and release of the first button at (x, y), root coordinates.
  void click(int x, int y) const;
  // A key press and release through XTEST; `keysym` is an X keysym name ("Tab", "Return",
  // "space", "Escape", "a", "5"), `modifiers` the keys held around it.
  static constexpr unsigned kShift = 1, kControl = 2;
  void key(const std::string& keysym, unsigned modifiers = 0) const;
  // Types printable ASCII text key by key.
  void type(const std::string& text) const;
  // True when the keyboard focus is on the window or inside it.
  bool has_focus(XWindowId w) const;

  // The ICCCM WM_STATE of a client window (1 normal, 3 iconic, 0 withdrawn), nullopt while
  // no window manager has set one.
  std::optional<long> wm_state(XWindowId w) const;
  // The atom names in the window's _NET_WM_STATE ("_NET_WM_STATE_MAXIMIZED_VERT" …).
  std::vector<std::string> net_wm_state(XWindowId w) const;
  // Asks the window manager to activate the window (and so to bring it back from the task
  // bar), as a pager or task bar does.
  void activate(XWindowId w) const;
  // The name the running EWMH window manager gives itself, nullopt when none runs.
  std::optional<std::string> window_manager() const;

  // Pixels of a part of a window (clipped to it), 0xRRGGBB each, row by row.
  struct Image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    bool operator==(const Image&) const = default;
  };
  Image capture(XWindowId w, int x, int y, int width, int height) const;
  Image capture(XWindowId w) const;
  // The screen, or the part `area` of it, into a PNG file (ImageMagick's `import`); false
  // when that failed.
  bool screenshot(const std::filesystem::path& file, std::optional<Geometry> area = std::nullopt) const;

 private:
  int pid_ = -1;
  std::string display_;
  _XDisplay* dpy_ = nullptr;
};

class DesktopProcess;

// A small EWMH window manager (openbox) on the session's display, so that iconifying and
// maximizing work as on a desktop. Its configuration and caches stay inside `home`.
class WindowManager {
 public:
  // The window manager's program, nullopt when it is not installed.
  static std::optional<std::filesystem::path> program();
  // Starts it and waits until it manages the screen; throws when it does not.
  WindowManager(const XvfbSession& x, const std::filesystem::path& home);
  ~WindowManager();
  std::string log() const;

 private:
  std::unique_ptr<DesktopProcess> process_;
};

}  // namespace kelvro::test
