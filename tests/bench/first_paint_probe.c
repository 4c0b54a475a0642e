/* Starts a program and times, on the X display, what its user sees of its start: until its
 * first window is mapped, and until that window first shows more than one colour (the first
 * paint of its content; a window not yet drawn is one plain colour). The same measure for the
 * application and for the bare window, so neither side's own log decides when it counts.
 *   first_paint_probe <program> [arguments…]
 * prints "mapped <ms> painted <ms>" on standard output, then ends the program. Run it without a
 * window manager (plain xvfb-run), so that a top-level window is a child of the root window and
 * no frame around it counts as its content. Only windows of at least 64×64 pixels that are not
 * override-redirect (menus, tooltips) count. */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static int counts(Display* dpy, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return 0;
  return !a.override_redirect && a.width >= 64 && a.height >= 64;
}

/* Whether the window's pixels are of more than one colour. */
static int painted(Display* dpy, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return 0;
  XImage* img = XGetImage(dpy, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  int more = 0;
  if (img->bits_per_pixel == 32) {
    /* The usual layout: compare the pixels as words, without a call per pixel. */
    for (int y = 0; y < a.height && !more; y++) {
      const uint32_t* row = (const uint32_t*)(img->data + (size_t)y * (size_t)img->bytes_per_line);
      const uint32_t first = *(const uint32_t*)img->data;
      for (int x = 0; x < a.width; x++)
        if ((row[x] & 0xffffff) != (first & 0xffffff)) {
          more = 1;
          break;
        }
    }
  } else {
    unsigned long first = XGetPixel(img, 0, 0);
    for (int y = 0; y < a.height && !more; y++)
      for (int x = 0; x < a.width; x++)
        if (XGetPixel(img, x, y) != first) {
          more = 1;
          break;
        }
  }
  XDestroyImage(img);
  return more;
}

static int ignore_errors(Display* dpy, XErrorEvent* e) {
  (void)dpy;
  (void)e;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: first_paint_probe <program> [arguments…]\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "first_paint_probe: no display\n");
    return 2;
  }
  /* A window may be gone between its event and the question about it. */
  XSetErrorHandler(ignore_errors);
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, False);

  double start = now_ms();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  Window win = 0;
  double mapped = 0, shown = 0;
  int fd = ConnectionNumber(dpy);
  while (!shown) {
    if (waitpid(child, NULL, WNOHANG) == child) {
      fprintf(stderr, "first_paint_probe: the program ended before its window was painted\n");
      return 1;
    }
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (!win && e.type == MapNotify && counts(dpy, e.xmap.window)) {
        win = e.xmap.window;
        mapped = now_ms() - start;
      }
    }
    if (win && painted(dpy, win)) {
      shown = now_ms() - start;
      break;
    }
    /* Until the window is mapped, wait for the display's next event (or 5 ms); then look at
     * the window every 2 ms. */
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    struct timeval tv = {0, win ? 2000 : 5000};
    select(fd + 1, &fds, NULL, NULL, &tv);
  }
  printf("mapped %.0f painted %.0f\n", mapped, shown);
  fflush(stdout);
  kill(child, SIGTERM);
  waitpid(child, NULL, 0);
  XCloseDisplay(dpy);
  return 0;
}
