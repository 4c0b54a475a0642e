/*
 * Lays eight input-only event boxes over the window's content and turns a primary press on one
 * into a resize drag run by the window manager. Each box carries its edge and cursor name as
 * object data, so the shared static handlers learn from the widget which part was hit. The add
 * call stores the window that the press handler later needs and fills the list that visibility
 * changes walk.
 */
#include "gtk_resize_border.hpp"

namespace kelvro::fw::gtk {

namespace {
// Width of the invisible resize border along the window's edges, and of its corners.
constexpr int kResizeBorder = 6;
constexpr int kResizeCorner = 12;
}  // namespace

void ResizeBorder::add(GtkOverlay* overlay, GtkWindow* window) {
  window_ = window;
  struct Part {
    GdkWindowEdge edge;
    GtkAlign h, v;
    int w, hgt;
    const char* cursor;
  };
  // Corners come after the edges because later overlay children stack on top: where a 12-pixel
  // square overlaps a 6-pixel strip, the diagonal resize wins. A size of -1 sets no minimum,
  // leaving the length to the FILL alignment.
  const Part parts[] = {
      {GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kResizeBorder, "n-resize"},
      {GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kResizeBorder, "s-resize"},
      {GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, kResizeBorder, -1, "w-resize"},
      {GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, kResizeBorder, -1, "e-resize"},
      {GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, kResizeCorner, kResizeCorner, "nw-resize"},
      {GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, kResizeCorner, kResizeCorner, "ne-resize"},
      {GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, kResizeCorner, kResizeCorner, "sw-resize"},
      {GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, kResizeCorner, kResizeCorner, "se-resize"},
  };
  for (const auto& p : parts) {
    GtkWidget* box = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
    gtk_widget_set_halign(box, p.h);
    gtk_widget_set_valign(box, p.v);
    gtk_widget_set_size_request(box, p.w, p.hgt);
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    // Stored plus one because GDK_WINDOW_EDGE_NORTH_WEST is 0, which would be stored as a null
    // pointer, the same as no data; north, 1, is kept as 2.
    g_object_set_data(G_OBJECT(box), "kelvro-edge", GINT_TO_POINTER(static_cast<int>(p.edge) + 1));
    g_object_set_data_full(G_OBJECT(box), "kelvro-cursor", g_strdup(p.cursor), g_free);
    g_signal_connect(box, "enter-notify-event", G_CALLBACK(&ResizeBorder::on_edge_enter), nullptr);
    g_signal_connect(box, "leave-notify-event", G_CALLBACK(&ResizeBorder::on_edge_leave), nullptr);
    // The handler gets this object as a raw pointer, so it must stay at its address while the
    // boxes can receive presses.
    g_signal_connect(box, "button-press-event", G_CALLBACK(&ResizeBorder::on_edge_press), this);
    gtk_overlay_add_overlay(overlay, box);
    gtk_widget_show(box);
    strips_.push_back(box);
  }
}

void ResizeBorder::set_visible(bool visible) {
  for (GtkWidget* strip : strips_) gtk_widget_set_visible(strip, visible);
}

gboolean ResizeBorder::on_edge_enter(GtkWidget* w, GdkEventCrossing*, gpointer) {
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw) return FALSE;
  auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "kelvro-cursor"));
  GdkCursor* c = gdk_cursor_new_from_name(gtk_widget_get_display(w), name);
  // A null cursor, when the name can't be loaded, makes the strip inherit its parent's.
  gdk_window_set_cursor(gw, c);
  if (c) g_object_unref(c);
  return FALSE;
}
gboolean ResizeBorder::on_edge_leave(GtkWidget* w, GdkEventCrossing*, gpointer) {
  if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_set_cursor(gw, nullptr);
  return FALSE;
}
gboolean ResizeBorder::on_edge_press(GtkWidget* w, GdkEventButton* ev, gpointer self) {
  auto* b = static_cast<ResizeBorder*>(self);
  // A double click also sends a GDK_2BUTTON_PRESS, which must not begin a second drag.
  if (ev->type != GDK_BUTTON_PRESS || ev->button != 1) return FALSE;
  auto edge = static_cast<GdkWindowEdge>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "kelvro-edge")) - 1);
  gtk_window_begin_resize_drag(b->window_, edge, static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                               static_cast<gint>(ev->y_root), ev->time);
  return TRUE;
}

}  // namespace kelvro::fw::gtk
