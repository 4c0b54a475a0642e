#include "xvfb_session.hpp"

#include <X11/Xlib.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelvro::test {

XvfbSession::XvfbSession() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string num;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
  ::close(fds[0]);
  if (num.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + num;
  dpy_ = XOpenDisplay(display_.c_str());
  if (!dpy_) throw std::runtime_error("cannot open the display " + display_);
}

XvfbSession::~XvfbSession() {
  if (dpy_) XCloseDisplay(dpy_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

std::optional<XWindowId> XvfbSession::find_window(const std::string& title) const {
  Atom net_wm_name = XInternAtom(dpy_, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &children, &n)) return std::nullopt;
  std::optional<XWindowId> found;
  for (unsigned i = 0; i < n && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                           &data) == Success &&
        data) {
      if (std::string(reinterpret_cast<char*>(data), items) == title) found = children[i];
      XFree(data);
    }
  }
  if (children) XFree(children);
  return found;
}

bool XvfbSession::is_mapped(XWindowId w) const {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy_, w, &a)) return false;
  return a.map_state == IsViewable;
}

XvfbSession::Geometry XvfbSession::geometry(XWindowId w) const {
  XWindowAttributes a{};
  XGetWindowAttributes(dpy_, w, &a);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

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
  XSendEvent(dpy_, w, False, NoEventMask, &ev);
  XSync(dpy_, False);
}

void XvfbSession::pointer_to(int x, int y) const {
  XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
  XSync(dpy_, False);
}

void XvfbSession::button(bool down) const {
  XTestFakeButtonEvent(dpy_, 1, down ? True : False, CurrentTime);
  XSync(dpy_, False);
}

bool XvfbSession::pointer_free() const {
  int r = XGrabPointer(dpy_, DefaultRootWindow(dpy_), False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  if (r == GrabSuccess) XUngrabPointer(dpy_, CurrentTime);
  XSync(dpy_, False);
  return r == GrabSuccess;
}

bool XvfbSession::has_content(XWindowId w) const {
  auto g = geometry(w);
  if (g.width <= 0 || g.height <= 0) return false;
  XImage* img = XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(g.width), static_cast<unsigned>(g.height), AllPlanes,
                          ZPixmap);
  if (!img) return false;
  std::set<unsigned long> colours;
  for (int y = 0; y < g.height && colours.size() < 3; y += 7)
    for (int x = 0; x < g.width && colours.size() < 3; x += 7) colours.insert(XGetPixel(img, x, y));
  XDestroyImage(img);
  return colours.size() >= 3;
}

}  // namespace kelvro::test
