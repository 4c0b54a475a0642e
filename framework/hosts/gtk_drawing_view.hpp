#pragma once
// The page's diagrams are drawn in a page of the application shown in no window: a web view
// of its own runs in a web process of its own, so a drawing (50-150 ms of script for a diagram
// of a few dozen shapes) no longer holds up what the window's page does meanwhile, a key typed
// included. The page asks for it with a command before each diagram: the view is opened then
// (not at start, where its web process would share the processor with the page's first frame)
// and ended after a quiet while (its web process holds about as much memory as the page's).
// The page sends a diagram's source over a channel to it and takes the SVG back.
#include "kelvro/fw/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace kelvro::fw::gtk {

class DrawingView {
 public:
  // How long the view is kept after the page last asked for it is read from the app's options
  // each time it asks (a test shortens it for the step that waits for the end).
  explicit DrawingView(const App& app);
  DrawingView(const DrawingView&) = delete;
  DrawingView& operator=(const DrawingView&) = delete;

  // Opens the view in the web context of the window's page, unless it is open; `fresh` ends
  // the one open first (its drawing did not end in time). Answers the channel's name.
  std::string open(WebKitWebContext* ctx, bool fresh);
  // The view goes with its offscreen window, and its web process is ended with it, one busy
  // with a drawing that never ends included.
  void close();

 private:
  void restart_quiet_while();
  void create(WebKitWebContext* ctx);

  GtkWidget* window_ = nullptr;  // the offscreen window of the drawing page
  // Made once per window from 128 random bits and given only to the page and its drawing
  // page, so no other page of the origin can listen or answer on it.
  const std::string channel_;
  guint quiet_ = 0;  // ends the drawing page after a quiet while
  const App& app_;
};

}  // namespace kelvro::fw::gtk
