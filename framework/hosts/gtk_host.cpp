#include "gtk_host.hpp"

#include "gtk_dialogs.hpp"
#include "gtk_drawing_view.hpp"
#include "gtk_file_drop.hpp"
#include "gtk_navigation.hpp"
#include "gtk_page.hpp"
#include "gtk_resize_border.hpp"
#include "gtk_web_content.hpp"
#include "host_base.hpp"
#include "kelvro/fw/log.hpp"
#include "kelvro/json_limits.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <future>
#include <optional>
#include <utility>

namespace kelvro::fw {

namespace {

// Frames the injected script sends for the host itself: their answers go nowhere.
constexpr const char* kHostFramePrefix = "{\"id\":\"__host__\",";

// Runs `fn` on the GTK main thread, in order with the other work posted there.
void post_on_gtk_main(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The application window: a GTK window whose webview shows the front end, its chrome (the
// resize border, file drags), its dialogs and the drawing page of its diagrams.
class GtkHost : public HostBase, public Window, public RestorableWindow, public NativeDesktop {
 public:
  explicit GtkHost(App& app)
      : HostBase(app, "[window]"), drawing_(app), file_drop_(app, [this] { return scale_factor(); }) {}

  int run() {
    // Read while the toolkit starts.
    auto fonts = std::async(std::launch::async, gtk::installed_fonts_script);
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "running the application failed: no display could be opened\n");
      return 1;
    }
    create_window();
    create_view(fonts.get());
    fill_window();
    join_application();
    // Ending the session (SIGTERM) or Ctrl+C ends the event loop as closing the window does,
    // so the window state is still written; when the main thread is busy with something that
    // does not return, the process ends after the grace all the same.
    watch_stop_requests([this] { signal_idle_ = g_idle_add_full(G_PRIORITY_HIGH, &GtkHost::on_signal, this, nullptr); },
                        nullptr);
    std::string url = std::string(gtk::kOrigin) + "/" + app_.context().window.url;
    webkit_web_view_load_uri(view_, url.c_str());
    gtk_main();
    leave_application();
    return 0;
  }

  // Window
  void show() override {
    log_line("[window] show requested");
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }
  void minimize() override { gtk_window_iconify(window_); }
  void toggle_maximize() override {
    if (state_.maximized)
      gtk_window_unmaximize(window_);
    else
      gtk_window_maximize(window_);
  }
  void close() override {
    // GTK ignores a close request for a window that was never shown; it ends all the same.
    if (gtk_widget_get_realized(GTK_WIDGET(window_)))
      gtk_window_close(window_);
    else
      gtk_widget_destroy(GTK_WIDGET(window_));
  }
  void start_dragging() override {
    // The page asks after its own mousedown; when the button is already up again there is
    // nothing to drag (and a window manager would wait for the next press).
    if (!last_press_ || button_down_ == 0) return;
    gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_button_), static_cast<gint>(last_press_x_),
                               static_cast<gint>(last_press_y_), last_press_time_);
  }
  WindowState state() const override {
    WindowState s = state_;
    s.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
    gtk_window_get_position(window_, &s.x, &s.y);
    gtk_window_get_size(window_, &s.width, &s.height);
    s.decorated = gtk_window_get_decorated(window_);
    s.focused = gtk_window_is_active(window_);
    return s;
  }
  std::string title() const override { return gtk_window_get_title(window_) ? gtk_window_get_title(window_) : ""; }
  double scale_factor() const override { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

  // RestorableWindow
  void restore_state(const SavedWindowState& s, unsigned flags) override {
    if ((flags & kStateSize) && s.width && s.height) {
      int w = std::max(*s.width, min_width_), h = std::max(*s.height, min_height_);
      if (gtk_widget_get_mapped(GTK_WIDGET(window_)))
        gtk_window_resize(window_, w, h);
      else
        gtk_window_set_default_size(window_, w, h);
    }
    if ((flags & kStatePosition) && s.x && s.y) {
      int w = 0, h = 0;
      gtk_window_get_size(window_, &w, &h);
      if (on_some_monitor(*s.x, *s.y, w, h))
        gtk_window_move(window_, *s.x, *s.y);
      else
        log_line("[window-state] saved position is off every monitor; letting the desktop place the window");
    }
    if (flags & kStateDecorations) gtk_window_set_decorated(window_, s.decorated);
    if ((flags & kStateMaximized) && s.maximized) gtk_window_maximize(window_);
    if ((flags & kStateFullscreen) && s.fullscreen) gtk_window_fullscreen(window_);
  }

  // NativeDesktop
  void file_dialog(const FileDialogRequest& req,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    gtk::show_file_dialog(window_, req, std::move(done));
  }

  void message_dialog(const MessageDialogRequest& req, std::function<void(bool)> done) override {
    gtk::show_message_dialog(window_, app_.context().window.title, req, std::move(done));
  }

  void toggle_devtools() override {
    WebKitSettings* st = webkit_web_view_get_settings(view_);
    if (!webkit_settings_get_enable_developer_extras(st)) webkit_settings_set_enable_developer_extras(st, TRUE);
    WebKitWebInspector* insp = webkit_web_view_get_inspector(view_);
    if (webkit_web_inspector_get_web_view(insp))
      webkit_web_inspector_close(insp);
    else
      webkit_web_inspector_show(insp);
  }

 private:
  // --- the window and its web view ------------------------------------------------------

  // The window "main" as configured, hidden.
  void create_window() {
    const WindowConfig& wc = app_.context().window;
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, wc.title.c_str());
    gtk_window_set_decorated(window_, wc.decorations);
    gtk_window_set_resizable(window_, wc.resizable);
    gtk_window_set_default_size(window_, wc.width, wc.height);
    min_width_ = wc.min_width.value_or(0);
    min_height_ = wc.min_height.value_or(0);
    if (min_width_ || min_height_) {
      GdkGeometry g{};
      g.min_width = min_width_;
      g.min_height = min_height_;
      gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (const unsigned char* icon = app_.context().window_icon_rgba) {
      GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
      gtk_window_set_icon(window_, pb);
      gtk_window_set_default_icon(pb);
      g_object_unref(pb);
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkHost::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkHost::on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkHost::on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkHost::on_window_state), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkHost::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkHost::on_focus_out), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(&GtkHost::on_map), this);
  }

  // The web view of the window's page: the application's web content, the page's scripts and
  // the IPC handler.
  void create_view(const std::string& fonts_script) {
    WebKitWebContext* ctx = gtk::new_web_context(app_, &GtkHost::on_scheme_request, this);
    const bool composited = gtk::has_gpu_render_node();
    WebKitUserContentManager* ucm =
        gtk::new_page_content(fonts_script, composited, G_CALLBACK(&GtkHost::on_message), this);
    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_object_unref(ctx);
    WebKitSettings* st = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_access_clipboard(st, TRUE);
    // Without a GPU, WebKit composites the page's layers through a software GL rasteriser on
    // the window's own thread; under load its frames came seconds apart while a long answer
    // streamed in, and the keys typed meanwhile waited for them there. The page is then drawn
    // without compositing, which keeps typing as quick as on the idle page.
    if (!composited) webkit_settings_set_hardware_acceleration_policy(st, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The web inspector is turned on when it is first opened: while it is on, WebKit evaluates
    // every script the host sends with its debugging hooks, at about twice the cost.
    webkit_settings_set_enable_back_forward_navigation_gestures(st, FALSE);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkHost::on_load_changed), this);
    gtk::log_load_failures(view_, "the page");
    gtk::watch_page_view(view_);
    gtk::keep_in_application(view_);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkHost::on_button_press), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(&GtkHost::on_button_release), this);
    if (app_.context().window.drag_drop_enabled) file_drop_.take_over(view_);
  }

  // The webview fills the window; an undecorated window has no border to resize it by, so
  // thin invisible strips along the edges take that part.
  void fill_window() {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    if (app_.context().window.resizable) resize_border_.add(GTK_OVERLAY(overlay), window_);
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_show(overlay);  // the window itself stays hidden until the page shows it
  }

  // The application's work runs on the GTK main loop, its window is this one, and the page's
  // diagrams are drawn in the drawing page.
  void join_application() {
    page_ = std::make_shared<gtk::GtkPage>(view_);
    take_event_loop(&post_on_gtk_main, [] { gtk_main_quit(); });
    app_.set_window(this);
    take_diagram_view_command([this](bool fresh) -> std::optional<std::string> {
      return drawing_.open(webkit_web_view_get_context(view_), fresh);
    });
    // The saved size, position and state go back on before anything is shown.
    window_created(app_);
  }

  // The event loop has ended: nothing reaches the pages any more, and the exit work runs.
  void leave_application() {
    page_->gone();
    drawing_.close();
    app_.set_window(nullptr);
    app_.run_exit_hooks();
    loop_ended();
    // A signal's call that the ended loop did not run must not outlive this host.
    if (guint id = signal_idle_.exchange(0))
      if (GSource* late = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(late);
  }

  // --- window events -------------------------------------------------------------------

  // A move or resize still waiting for its idle moment is reported before the window goes.
  void flush_geometry() {
    if (geometry_idle_) {
      g_source_remove(geometry_idle_);
      geometry_idle_ = 0;
    }
    emit_geometry();
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkHost*>(self)->flush_geometry();
    return FALSE;  // the window closes
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    // The webview goes with the window: nothing may reach it any more.
    h->page_->gone();
    h->drawing_.close();
    h->app_.set_window(nullptr);
    h->window_destroyed_ = true;
    gtk_main_quit();
  }

  static gboolean on_signal(gpointer self) {
    static_cast<GtkHost*>(self)->signal_idle_ = 0;
    if (gtk_main_level() == 0) return G_SOURCE_REMOVE;  // the event loop has ended already
    log_line("[window] ending on a signal");
    static_cast<GtkHost*>(self)->flush_geometry();
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self) {
    log_line("[window] mapped");
    static_cast<GtkHost*>(self)->schedule_geometry();
    return FALSE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    static_cast<GtkHost*>(self)->schedule_geometry();
    return FALSE;
  }

  // Several configure events in a row become one resize and one move event, sent once GTK
  // has taken the new geometry in.
  void schedule_geometry() {
    if (geometry_idle_) return;
    geometry_idle_ = g_idle_add(
        +[](gpointer p) -> gboolean {
          auto* h = static_cast<GtkHost*>(p);
          h->geometry_idle_ = 0;
          h->emit_geometry();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void emit_geometry() {
    if (window_destroyed_) return;
    auto s = state();
    double f = scale_factor();
    int w = static_cast<int>(s.width * f), hgt = static_cast<int>(s.height * f);
    int x = static_cast<int>(s.x * f), y = static_cast<int>(s.y * f);
    if (force_resize_ || w != last_w_ || hgt != last_h_) {
      force_resize_ = false;
      last_w_ = w;
      last_h_ = hgt;
      window_events(app_).emit(kEventResize, ojson{{"width", w}, {"height", hgt}});
    }
    if (x != last_x_ || y != last_y_) {
      last_x_ = x;
      last_y_ = y;
      window_events(app_).emit(kEventMove, ojson{{"x", x}, {"y", y}});
    }
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    bool was_max = h->state_.maximized, was_full = h->state_.fullscreen;
    h->state_.maximized = ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    h->state_.minimized = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    h->state_.fullscreen = ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    h->resize_border_.set_visible(!h->state_.maximized && !h->state_.fullscreen);
    window_events(h->app_).emit(kEventWindowState, ojson{{"maximized", h->state_.maximized},
                                                         {"minimized", h->state_.minimized},
                                                         {"fullscreen", h->state_.fullscreen}});
    if (was_max != h->state_.maximized || was_full != h->state_.fullscreen) {
      h->force_resize_ = true;
      h->schedule_geometry();
    }
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
    window_events(static_cast<GtkHost*>(self)->app_).emit(kEventFocus, nullptr);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
    window_events(static_cast<GtkHost*>(self)->app_).emit(kEventBlur, nullptr);
    return FALSE;
  }

  bool on_some_monitor(int x, int y, int w, int h) const {
    GdkDisplay* dpy = gtk_widget_get_display(GTK_WIDGET(window_));
    int n = gdk_display_get_n_monitors(dpy);
    for (int i = 0; i < n; ++i) {
      GdkRectangle r;
      gdk_monitor_get_geometry(gdk_display_get_monitor(dpy, i), &r);
      // At least a corner of the title-bar height must be reachable to move the window back.
      int ix = std::max(x, r.x), iy = std::max(y, r.y);
      int ax = std::min(x + std::max(w, 1), r.x + r.width), ay = std::min(y + std::max(h, 1), r.y + r.height);
      if (ax - ix >= 32 && ay - iy >= 32) return true;
    }
    return n == 0;
  }

  // --- the page ------------------------------------------------------------------------

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    JSCValue* v = webkit_javascript_result_get_js_value(res);
    if (!jsc_value_is_string(v)) return;
    char* s = jsc_value_to_string(v);
    std::string text(s);
    g_free(s);
    if (text.rfind(kHostFramePrefix, 0) == 0) {
      auto frame = kelvro::parse_json_limited_or_discarded(text);
      if (!frame.is_object() || !frame.contains("cmd") || !frame["cmd"].is_string()) return;
      std::string cmd = frame["cmd"].get<std::string>();
      ojson args = frame.contains("args") ? frame["args"] : ojson::object();
      route_call(h->app_, h->page_, cmd, std::move(args), [cmd](Answer a) {
        if (!a.ok) log_line("[window] " + cmd + " failed: " + a.error);
      });
      return;
    }
    h->route_page_frame(h->page_, text);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    if (ev == WEBKIT_LOAD_COMMITTED) {
      // A new document: messages meant for the old one go nowhere.
      h->page_->gone();
      h->page_ = std::make_shared<gtk::GtkPage>(view);
    }
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    if (ev->type != GDK_BUTTON_PRESS) return FALSE;
    h->last_press_ = true;
    h->last_press_button_ = ev->button;
    h->last_press_x_ = ev->x_root;
    h->last_press_y_ = ev->y_root;
    h->last_press_time_ = ev->time;
    h->button_down_ = ev->button;
    return FALSE;
  }
  static gboolean on_button_release(GtkWidget*, GdkEventButton* ev, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    if (ev->button == h->button_down_) h->button_down_ = 0;
    return FALSE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
    gtk::answer_scheme_request(req, *static_cast<GtkHost*>(self));
  }

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  gtk::DrawingView drawing_;
  gtk::FileDrop file_drop_;
  gtk::ResizeBorder resize_border_;
  std::shared_ptr<gtk::GtkPage> page_;
  WindowState state_;
  int min_width_ = 0, min_height_ = 0;
  bool window_destroyed_ = false;
  std::atomic<guint> signal_idle_{0};  // the pending call of a stop signal on the main thread
  // Geometry last reported to the page (physical pixels).
  guint geometry_idle_ = 0;
  bool force_resize_ = false;
  int last_w_ = -1, last_h_ = -1, last_x_ = INT32_MIN, last_y_ = INT32_MIN;
  // The last button press on the webview, for start_dragging.
  bool last_press_ = false;
  guint last_press_button_ = 0;
  guint button_down_ = 0;
  double last_press_x_ = 0, last_press_y_ = 0;
  guint32 last_press_time_ = 0;
};

}  // namespace

int run_gtk(App& app) {
  GtkHost host(app);
  return host.run();
}

}  // namespace kelvro::fw
