/*
 * Starts a private Xvfb server as a child process, connects to it with Xlib and drives the windows
 * on it for the tests. The connection and display name set up by the constructor are shared by the
 * methods, which turn plain calls into X requests: tree walks and property reads to find and
 * inspect windows, client messages to address a window or its window manager, and XTEST events for
 * input. Methods that change something end in XSync, so the server has processed the request
 * before they return. The window manager class starts openbox on that display and polls the
 * session until openbox has announced itself.
 */
#include "xvfb_session.hpp"

#include "desktop_process.hpp"

#include <X11/Xlib.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

namespace kelvro::test {

// The display number is not known beforehand: Xvfb picks a free one and writes it to the pipe
// named by -displayfd. Waiting for that line also means the server is ready before XOpenDisplay is
// tried.
XvfbSession::XvfbSession() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  // The child goes straight to exec. The death signal ties the server to the thread that forked
  // it, and _exit(127) ends a failed exec without running the exit handlers inherited from the
  // test.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // The write end survives exec because pipe() sets no close-on-exec flag, so Xvfb can use the
    // same descriptor number.
    std::string fd = std::to_string(fds[1]);
    ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now, so if the child dies the read sees end of file
  // instead of blocking for good. With "99\n" in the pipe, num becomes "99" and the display ":99".
  std::string num;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
  ::close(fds[0]);
  if (num.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + num;
  dpy_ = XOpenDisplay(display_.c_str());
  if (!dpy_) throw std::runtime_error("cannot open the display " + display_);
}

// The connection is closed while the server still runs, because Xlib treats a lost server as fatal
// and ends the process. The waitpid reaps the child so that no zombie remains.
XvfbSession::~XvfbSession() {
  if (dpy_) XCloseDisplay(dpy_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

// The root is queued with depth 0 and children are queued only below depth 2, so titles are
// compared down to three levels under the root. The first match in breadth-first order wins.
std::optional<XWindowId> XvfbSession::find_window(const std::string& title) const {
  Atom net_wm_name = XInternAtom(dpy_, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
  // Breadth first: top-level windows, then the clients inside window-manager frames.
  std::deque<std::pair<Window, int>> todo{{DefaultRootWindow(dpy_), 0}};
  while (!todo.empty()) {
    auto [at, depth] = todo.front();
    todo.pop_front();
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, at, &root_ret, &parent, &children, &n)) continue;
    std::optional<XWindowId> found;
    for (unsigned i = 0; i < n && !found; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      // Only a property of type UTF8_STRING yields text. The length counts 32-bit units, so at
      // most 4096 bytes of the title are read.
      if (XGetWindowProperty(dpy_, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                             &data) == Success &&
          data) {
        if (std::string(reinterpret_cast<char*>(data), items) == title) found = children[i];
        XFree(data);
      }
      if (depth < 2) todo.emplace_back(children[i], depth + 1);
    }
    if (children) XFree(children);
    if (found) return found;
  }
  return std::nullopt;
}

bool XvfbSession::is_mapped(XWindowId w) const {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy_, w, &a)) return false;
  // IsViewable also requires every ancestor to be mapped, so a window mapped inside an unmapped
  // frame answers false.
  return a.map_state == IsViewable;
}

XvfbSession::Geometry XvfbSession::geometry(XWindowId w) const {
  // Zeroed so that a failed read gives a size of 0 x 0, which has_content and capture take as
  // nothing to read.
  XWindowAttributes a{};
  XGetWindowAttributes(dpy_, w, &a);
  int x = 0, y = 0;
  Window child;
  // The position in the attributes is relative to the parent, which is a frame under a window
  // manager. Translating the window's own origin gives root coordinates in both cases.
  XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

// A window manager may intercept the request and apply it later, or differently, so a caller
// should poll geometry for the result.
void XvfbSession::move_resize(XWindowId w, int x, int y, int width, int height) const {
  XMoveResizeWindow(dpy_, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(dpy_, False);
}

void XvfbSession::request_close(XWindowId w) const {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // which is how WM_PROTOCOLS messages travel. The application then closes by itself; nothing is
  // destroyed here.
  XSendEvent(dpy_, w, False, NoEventMask, &ev);
  XSync(dpy_, False);
}

void XvfbSession::pointer_to(int x, int y) const {
  XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
  XSync(dpy_, False);
}

void XvfbSession::pointer_position(int& x, int& y) const {
  Window root_ret, child;
  int wx, wy;
  unsigned mask;
  XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_ret, &child, &x, &y, &wx, &wy, &mask);
}

// Press and release are separate calls so that pointer_to can move between them, which makes a
// drag.
void XvfbSession::button(bool down) const {
  XTestFakeButtonEvent(dpy_, 1, down ? True : False, CurrentTime);
  XSync(dpy_, False);
}

void XvfbSession::wheel(bool up) const {
  // X reports the wheel as buttons: 4 is a notch up and 5 a notch down, each as a press with its
  // release.
  const unsigned notch = up ? 4 : 5;
  XTestFakeButtonEvent(dpy_, notch, True, CurrentTime);
  XTestFakeButtonEvent(dpy_, notch, False, CurrentTime);
  XSync(dpy_, False);
}

// There is no request that asks about a grab, so this tries to take one and gives it back at once.
// The sync makes sure the release has reached the server before the caller goes on.
bool XvfbSession::pointer_free() const {
  int r = XGrabPointer(dpy_, DefaultRootWindow(dpy_), False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  if (r == GrabSuccess) XUngrabPointer(dpy_, CurrentTime);
  XSync(dpy_, False);
  return r == GrabSuccess;
}

// Samples every seventh pixel in both directions and stops at the third distinct colour, so a
// window with one or two colours counts as empty. The window must be viewable, as XGetImage fails
// on one that is not.
bool XvfbSession::has_content(XWindowId w) const {
  auto g = geometry(w);
  if (g.width <= 0 || g.height <= 0) return false;
  XImage* img =
      XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(g.width), static_cast<unsigned>(g.height), AllPlanes, ZPixmap);
  if (!img) return false;
  std::set<unsigned long> colours;
  for (int y = 0; y < g.height && colours.size() < 3; y += 7)
    for (int x = 0; x < g.width && colours.size() < 3; x += 7) colours.insert(XGetPixel(img, x, y));
  XDestroyImage(img);
  return colours.size() >= 3;
}

XvfbSession::Geometry XvfbSession::screen() const {
  return {0, 0, DisplayWidth(dpy_, DefaultScreen(dpy_)), DisplayHeight(dpy_, DefaultScreen(dpy_))};
}

void XvfbSession::click(int x, int y) const {
  pointer_to(x, y);
  button(true);
  button(false);
}

// XTEST sends key codes, not characters, so the name goes through a keysym to a code. "A" and "a"
// share a key: a capital needs kShift, as type() passes it. An unknown name throws before any key
// is pressed.
void XvfbSession::key(const std::string& keysym, unsigned modifiers) const {
  KeySym sym = XStringToKeysym(keysym.c_str());
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
  if (code == 0) throw std::invalid_argument("no key for the keysym " + keysym);
  std::vector<KeyCode> held;
  if (modifiers & kControl) held.push_back(XKeysymToKeycode(dpy_, XK_Control_L));
  if (modifiers & kShift) held.push_back(XKeysymToKeycode(dpy_, XK_Shift_L));
  for (KeyCode m : held) XTestFakeKeyEvent(dpy_, m, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
  // Modifiers come up in the reverse order of their press, and all of them are released, so none
  // stays held for the next key.
  for (auto m = held.rbegin(); m != held.rend(); ++m) XTestFakeKeyEvent(dpy_, *m, False, CurrentTime);
  XSync(dpy_, False);
  // One key at a time, as a person types: the page handles each before the next arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

// Letters, digits, space and four kinds of punctuation at most are not all mapped alike: 'Q'
// becomes key("q", kShift), and '@' is Shift+2, which assumes a US layout. An unsupported
// character throws after the ones before it have been typed.
void XvfbSession::type(const std::string& text) const {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z')
      key(std::string(1, static_cast<char>(c - 'A' + 'a')), kShift);
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      key(std::string(1, c));
    else if (c == ' ')
      key("space");
    else if (c == '.')
      key("period");
    else if (c == '-')
      key("minus");
    else if (c == '@')
      key("2", kShift);
    else
      throw std::invalid_argument(std::string("cannot type '") + c + "'");
  }
}

// Finds the window that receives the keys, then climbs its ancestors until it meets `w` or the
// root. The climb is needed because toolkits often put the focus on an inner window.
bool XvfbSession::has_focus(XWindowId w) const {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy_, &focus, &revert);
  if (focus == PointerRoot) {
    // No window manager: the keys go to the window under the pointer.
    Window root_ret, child = DefaultRootWindow(dpy_);
    int rx, ry, wx, wy;
    unsigned mask;
    focus = None;
    // Each query replaces `child` with the next window down under the pointer, so when it becomes
    // None `focus` holds the deepest one. It stays None when the pointer is over the bare root.
    while (child != None && XQueryPointer(dpy_, child, &root_ret, &child, &rx, &ry, &wx, &wy, &mask) && child != None)
      focus = child;
  }
  // Walk up from the focus window: the window itself or one of its children.
  while (focus != None) {
    if (focus == w) return true;
    Window root_ret, parent = None;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, focus, &root_ret, &parent, &children, &n)) return false;
    if (children) XFree(children);
    if (parent == root_ret || parent == None) return false;
    focus = parent;
  }
  return false;
}

namespace {

// The 32-bit items of a window property, empty when it is absent.
std::vector<long> long_property(_XDisplay* dpy, Window w, const char* name, Atom want) {
  Atom prop = XInternAtom(dpy, name, False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(dpy, w, prop, 0, 1024, False, want, &type, &format, &items, &after, &data) == Success &&
      data) {
    // Xlib hands over 32-bit items as C longs, which take 8 bytes each on 64-bit Linux, hence the
    // cast to long rather than to a 32-bit type.
    if (format == 32) {
      auto* v = reinterpret_cast<long*>(data);
      out.assign(v, v + items);
    }
    XFree(data);
  }
  return out;
}

}  // namespace

std::optional<long> XvfbSession::wm_state(XWindowId w) const {
  // The type of the WM_STATE property is the atom of the same name. Its first item is the state.
  auto v = long_property(dpy_, w, "WM_STATE", XInternAtom(dpy_, "WM_STATE", False));
  if (v.empty()) return std::nullopt;
  return v[0];
}

std::vector<std::string> XvfbSession::net_wm_state(XWindowId w) const {
  std::vector<std::string> out;
  for (long a : long_property(dpy_, w, "_NET_WM_STATE", XA_ATOM)) {
    char* name = XGetAtomName(dpy_, static_cast<Atom>(a));
    if (name) {
      out.emplace_back(name);
      XFree(name);
    }
  }
  return out;
}

void XvfbSession::activate(XWindowId w) const {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;  // from a pager
  ev.xclient.data.l[1] = CurrentTime;
  // The message goes to the root with the substructure masks because the window manager listens
  // there; without one running, it has no effect.
  XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XSync(dpy_, False);
}

// An EWMH window manager puts the id of a window of its own on the root, and that window carries
// the name. An empty string means the id was there but no name could be read.
std::optional<std::string> XvfbSession::window_manager() const {
  auto check = long_property(dpy_, DefaultRootWindow(dpy_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty()) return std::nullopt;
  Atom net_wm_name = XInternAtom(dpy_, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(dpy_, static_cast<Window>(check[0]), net_wm_name, 0, 256, False, utf8, &type, &format, &items,
                         &after, &data) == Success &&
      data) {
    name.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  XSync(dpy_, False);
  return name;
}

XvfbSession::Image XvfbSession::capture(XWindowId w, int x, int y, int width, int height) const {
  auto g = geometry(w);
  x = std::max(0, x);
  y = std::max(0, y);
  // XGetImage rejects an area that reaches past the window, so the size is cut to what remains: in
  // a window 1100 wide, x = 1000 with width 200 leaves 100. Nothing left gives an empty image.
  width = std::min(width, g.width - x);
  height = std::min(height, g.height - y);
  Image out;
  if (width <= 0 || height <= 0) return out;
  XImage* img =
      XGetImage(dpy_, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!img) return out;
  // Moves a channel down by its mask's trailing zeros and scales it to 0..255. Mask 0xFF0000 turns
  // pixel 0x336699 into 0x33; a 5-bit mask 0xF800 has a maximum of 31, so 31 becomes 255. A zero
  // mask returns early, since counting its trailing zeros is undefined.
  auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint32_t {
    if (!mask) return 0;
    int shift = __builtin_ctzl(mask);
    unsigned long max = mask >> shift;
    return static_cast<std::uint32_t>(((pixel & mask) >> shift) * 255 / max);
  };
  out.width = width;
  out.height = height;
  out.pixels.reserve(static_cast<std::size_t>(width) * height);
  for (int yy = 0; yy < height; ++yy)
    for (int xx = 0; xx < width; ++xx) {
      unsigned long p = XGetPixel(img, xx, yy);
      out.pixels.push_back(channel(p, img->red_mask) << 16 | channel(p, img->green_mask) << 8 |
                           channel(p, img->blue_mask));
    }
  XDestroyImage(img);
  return out;
}

XvfbSession::Image XvfbSession::capture(XWindowId w) const {
  auto g = geometry(w);
  return capture(w, 0, 0, g.width, g.height);
}

// Captures the root, so overlapping windows appear as on the screen. An area of 300 by 200 at
// 10,20 becomes "-crop 300x200+10+20", and +repage drops the offset from the saved picture.
bool XvfbSession::screenshot(const std::filesystem::path& file, std::optional<Geometry> area) const {
  std::filesystem::create_directories(file.parent_path());
  std::string crop;
  if (area)
    crop = " -crop " + std::to_string(area->width) + "x" + std::to_string(area->height) + "+" +
           std::to_string(area->x) + "+" + std::to_string(area->y) + " +repage";
  std::string cmd = "DISPLAY=" + display_ + " import -window root" + crop + " '" + file.string() + "'";
  return std::system(cmd.c_str()) == 0 && std::filesystem::exists(file);
}

std::optional<std::filesystem::path> WindowManager::program() {
  if (std::filesystem::exists("/usr/bin/openbox")) return std::filesystem::path("/usr/bin/openbox");
  return std::nullopt;
}

// New windows get the focus; no mouse or key bindings, so that every click goes straight to
// the application (a binding would take each press first and replay it later, behind the
// keys typed after it); no border around undecorated windows, no animation, one desktop and
// the whole screen for maximized windows.
static const char* kOpenboxConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <theme><keepBorder>no</keepBorder><animateIconify>no</animateIconify></theme>
  <desktops><number>1</number></desktops>
  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
)";

// Writes the configuration before the start, as openbox gets its path on the command line. The
// session must outlive this object, because openbox is a client of its server.
WindowManager::WindowManager(const XvfbSession& x, const std::filesystem::path& home) {
  auto bin = program();
  if (!bin) throw std::runtime_error("no window manager installed (openbox)");
  std::filesystem::create_directories(home);
  auto config = home / "openbox-rc.xml";
  std::ofstream(config) << kOpenboxConfig;
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                                  "DISPLAY=" + x.display(),
                                  "PATH=/usr/bin:/bin",
                                  "LANG=C.UTF-8"};
  process_ = std::make_unique<DesktopProcess>(
      std::vector<std::string>{bin->string(), "--sm-disable", "--config-file", config.string()}, env);
  // The wait ends early when the process dies. The second check tells that case and the timeout
  // from success, and the log goes into the exception.
  if (!eventually([&] { return x.window_manager().has_value() || !process_->running(); }, std::chrono::seconds(30)) ||
      !x.window_manager())
    throw std::runtime_error("the window manager did not start:\n" + process_->log());
}

WindowManager::~WindowManager() {
  if (!process_) return;
  process_->signal(SIGTERM);
  process_->wait_exit(std::chrono::seconds(10));
}

std::string WindowManager::log() const { return process_ ? process_->log() : std::string(); }

}  // namespace kelvro::test
