#pragma once
// An undecorated window has no border to resize it by: thin invisible strips along the edges
// of the window's content, and squares at its corners, take that part.
#include <gtk/gtk.h>

#include <vector>

namespace kelvro::fw::gtk {

class ResizeBorder {
 public:
  // Lays the strips over `overlay`, the content of `window`.
  void add(GtkOverlay* overlay, GtkWindow* window);
  // No resize border while the window fills the screen.
  void set_visible(bool visible);

 private:
  static gboolean on_edge_enter(GtkWidget* w, GdkEventCrossing*, gpointer);
  static gboolean on_edge_leave(GtkWidget* w, GdkEventCrossing*, gpointer);
  static gboolean on_edge_press(GtkWidget* w, GdkEventButton* ev, gpointer self);

  GtkWindow* window_ = nullptr;
  std::vector<GtkWidget*> strips_;
};

}  // namespace kelvro::fw::gtk
