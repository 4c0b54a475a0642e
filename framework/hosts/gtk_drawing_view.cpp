#include "gtk_drawing_view.hpp"

#include "gtk_navigation.hpp"
#include "gtk_web_content.hpp"
#include "kelvro/fw/log.hpp"

#include <cstdio>
#include <exception>
#include <random>
#include <utility>

namespace kelvro::fw::gtk {

namespace {

// The page of the application that draws the page's diagrams.
constexpr const char* kDrawingPage = "/chat/markdown/mermaid/drawing_frame.html";
// How long the drawing page is kept after the page last asked for it, unless the application's
// option of this name says otherwise (in milliseconds).
constexpr const char* kDrawingQuietOption = "drawing-view-quiet-ms";
constexpr guint kDrawingQuietMs = 60'000;

std::string private_channel_name() {
  std::random_device random;
  std::string name = "kelvro-diagrams-";
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    name += part;
  }
  return name;
}

guint quiet_ms_of(const App& app) {
  if (auto ms = app.option(kDrawingQuietOption)) {
    try {
      return static_cast<guint>(std::stoul(*ms));
    } catch (const std::exception&) {
      log_line("[window] ignoring the option " + std::string(kDrawingQuietOption) + ": not a number: " + *ms);
    }
  }
  return kDrawingQuietMs;
}

// Loaded again, the drawing page says so on the channel, and the page sends what it still
// waits for.
void on_drawing_process_ended(WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
  log_line("[window] the drawing page's process ended; loading the page again");
  webkit_web_view_reload(v);
}

}  // namespace

DrawingView::DrawingView(const App& app) : channel_(private_channel_name()), app_(app) {}

std::string DrawingView::open(WebKitWebContext* ctx, bool fresh) {
  if (fresh) close();
  restart_quiet_while();
  if (!window_) create(ctx);
  return channel_;
}

void DrawingView::close() {
  if (quiet_) g_source_remove(std::exchange(quiet_, 0));
  if (!window_) return;
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window_)));
  g_signal_handlers_disconnect_by_data(view, this);  // its end is no reason to load it again
  webkit_web_view_terminate_web_process(view);
  gtk_widget_destroy(std::exchange(window_, nullptr));
}

void DrawingView::restart_quiet_while() {
  if (quiet_) g_source_remove(quiet_);
  quiet_ = g_timeout_add(
      quiet_ms_of(app_),
      +[](gpointer self) -> gboolean {
        auto* d = static_cast<DrawingView*>(self);
        d->quiet_ = 0;
        log_line("[window] the drawing page ended after a quiet while");
        d->close();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Laid out in an offscreen window, since the renderer measures what it draws. The view has no
// message handler, so its page reaches no command of the host; its one script names the
// channel.
void DrawingView::create(WebKitWebContext* ctx) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  add_start_script(ucm, ("window.kelvroDiagramChannel = '" + channel_ + "';").c_str());
  window_ = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window_), 1024, 768);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  keep_in_application(view);
  log_load_failures(view, "the drawing page");
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_drawing_process_ended), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view, (std::string(kOrigin) + kDrawingPage).c_str());
}

}  // namespace kelvro::fw::gtk
