#pragma once
// Files dragged onto the window from other programs are taken away from the webview: the page
// gets them as "kelvro://drag-drop" events (enter with the paths, over, leave, drop with the
// paths) with positions in physical pixels, and dropped paths join the file-system scope.
// Drags that start inside the page stay the webview's own.
#include "../services/desktop/desktop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace kelvro::fw::gtk {

class FileDrop {
 public:
  // `scale`: the window's scale factor (logical to physical pixels).
  FileDrop(App& app, std::function<double()> scale) : app_(app), scale_(std::move(scale)) {}
  FileDrop(const FileDrop&) = delete;
  FileDrop& operator=(const FileDrop&) = delete;

  // From here on, file drags over `view` are this object's.
  void take_over(WebKitWebView* view);

 private:
  enum class Want { Enter, Drop };

  bool is_file_drag(GdkDragContext* ctx) const;
  void drag_status(GdkDragContext* ctx, guint time);
  void request_uris(GdkDragContext* ctx, Want want, guint time);
  void emit(const std::string& type, const std::vector<std::string>* paths);
  void cancel_leave();
  // The drag is over: the next one starts afresh.
  void forget();

  static gboolean on_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self);
  static void on_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer self);
  static gboolean on_drop(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self);
  static void on_data_received(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                               gpointer self);

  App& app_;
  std::function<double()> scale_;
  WebKitWebView* view_ = nullptr;
  // The file drag in progress.
  GdkDragContext* ctx_ = nullptr;
  bool inside_ = false;
  std::deque<Want> wants_;
  int x_ = 0, y_ = 0;
  guint leave_idle_ = 0;
};

}  // namespace kelvro::fw::gtk
