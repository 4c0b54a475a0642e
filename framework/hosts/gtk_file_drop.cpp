/*
 * Hooks the webview's drag signals and turns file drags from other programs into events for the
 * page. Motion and drop only request the URI list; the paths come later in on_data_received, which
 * takes the oldest entry of wants_ to tell which request it answers. ctx_ marks the drag being
 * followed and inside_ whether the page has had its enter, so over and leave are sent only after
 * one.
 */
#include "gtk_file_drop.hpp"

namespace kelvro::fw::gtk {

namespace {

// The paths of the files (not other addresses) a drag carries.
std::vector<std::string> file_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      gchar* p = g_filename_from_uri(*u, nullptr, nullptr);  // files only
      if (p) paths.emplace_back(p);
      g_free(p);
    }
    g_strfreev(uris);
  }
  return paths;
}

}  // namespace

void FileDrop::take_over(WebKitWebView* view) {
  view_ = view;
  g_signal_connect(view, "drag-motion", G_CALLBACK(&FileDrop::on_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(&FileDrop::on_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&FileDrop::on_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&FileDrop::on_data_received), this);
}

void FileDrop::cancel_leave() {
  if (leave_idle_) {
    g_source_remove(leave_idle_);
    leave_idle_ = 0;
  }
}

// Clearing ctx_ and wants_ also makes on_data_received pass over an answer that arrives after the
// drag ended.
void FileDrop::forget() {
  ctx_ = nullptr;
  inside_ = false;
  wants_.clear();
}

bool FileDrop::is_file_drag(GdkDragContext* ctx) const {
  if (gtk_drag_get_source_widget(ctx) == GTK_WIDGET(view_)) return false;
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

void FileDrop::drag_status(GdkDragContext* ctx, guint time) {
  GdkDragAction actions = gdk_drag_context_get_actions(ctx);
  GdkDragAction a = (actions & GDK_ACTION_COPY) ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(ctx);
  gdk_drag_status(ctx, a, time);
}

// The want is queued before the request, so on_data_received finds it whenever the answer comes.
void FileDrop::request_uris(GdkDragContext* ctx, Want want, guint time) {
  wants_.push_back(want);
  gtk_drag_get_data(GTK_WIDGET(view_), ctx, gdk_atom_intern_static_string("text/uri-list"), time);
}

void FileDrop::emit(const std::string& type, const std::vector<std::string>* paths) {
  // GTK gives logical coordinates: at scale 2 the point (100, 40) is sent as (200, 80).
  double f = scale_();
  window_events(app_).emit(kEventDragDrop,
                           drag_drop_payload(type, paths, static_cast<int>(x_ * f), static_cast<int>(y_ * f)));
}

gboolean FileDrop::on_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) {
  auto* d = static_cast<FileDrop*>(self);
  if (!d->is_file_drag(ctx)) return FALSE;  // the webview's own
  d->x_ = x;
  d->y_ = y;
  d->cancel_leave();
  // The first motion of a drag asks for the paths; until they arrive inside_ stays false and
  // further motions send nothing.
  if (d->ctx_ != ctx) {
    d->ctx_ = ctx;
    d->inside_ = false;
    d->wants_.clear();
    d->request_uris(ctx, Want::Enter, time);
  } else if (d->inside_) {
    d->emit("over", nullptr);
  }
  d->drag_status(ctx, time);
  return TRUE;
}

// GTK reports a leave right before every drop, so the leave waits for the next idle moment
// and is dropped when a drop came first.
void FileDrop::on_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer self) {
  auto* d = static_cast<FileDrop*>(self);
  if (ctx != d->ctx_) return;
  g_signal_stop_emission_by_name(w, "drag-leave");
  if (d->leave_idle_) return;
  d->leave_idle_ = g_idle_add(
      +[](gpointer p) -> gboolean {
        auto* drop = static_cast<FileDrop*>(p);
        drop->leave_idle_ = 0;
        // Read before forget() resets it: a drag whose enter was never sent gets no leave either.
        bool was_inside = drop->inside_;
        drop->forget();
        if (was_inside) drop->emit("leave", nullptr);
        return G_SOURCE_REMOVE;
      },
      d);
}

gboolean FileDrop::on_drop(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) {
  auto* d = static_cast<FileDrop*>(self);
  if (!d->is_file_drag(ctx)) return FALSE;
  d->cancel_leave();
  d->ctx_ = ctx;
  d->x_ = x;
  d->y_ = y;
  // wants_ is not cleared here, so an Enter request still waiting is answered before this one.
  d->request_uris(ctx, Want::Drop, time);
  return TRUE;
}

void FileDrop::on_data_received(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                                guint time, gpointer self) {
  auto* d = static_cast<FileDrop*>(self);
  if (ctx != d->ctx_ || d->wants_.empty()) return;  // the webview's own request
  g_signal_stop_emission_by_name(w, "drag-data-received");
  Want want = d->wants_.front();
  d->wants_.pop_front();
  std::vector<std::string> paths = file_paths(data);
  if (want == Want::Enter) {
    if (d->inside_) return;
    d->inside_ = true;
    d->emit("enter", &paths);
    return;
  }
  // A drop can be answered with no enter sent yet; the page still gets enter first.
  if (!d->inside_) {
    d->inside_ = true;
    d->emit("enter", &paths);
  }
  // Done before the event, so the paths are already in scope when the page hears of them.
  allow_user_paths(d->app_, paths);
  d->emit("drop", &paths);
  // Success is reported only when there was at least one path; FALSE means the source is not asked
  // to delete its data.
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  d->forget();
}

}  // namespace kelvro::fw::gtk
