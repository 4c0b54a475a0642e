#include "gtk_host.hpp"

#include "kelvro/fw/log.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace kelvro::fw {

namespace {

constexpr const char* kScheme = "kelvro";
constexpr const char* kOrigin = "kelvro://app";

// Clicks on links that leave the application (target "_blank", or Ctrl/Shift held) go to the
// system's default handler instead of the webview.
constexpr const char* kLinkInterception = R"js(
(function () {
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el && el.tagName && el.tagName.toUpperCase() === 'A') { a = el; break; }
    }
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.webkit.messageHandlers.kelvro.postMessage(JSON.stringify({
      id: '__link__', cmd: 'plugin:opener|open_url', args: { url: url.href }
    }));
  });
})();
)js";

class GtkHost;

// One document loaded in the webview. Frames for it are queued from any thread and delivered
// in order, in batches, on the GTK main thread.
class GtkPage : public PageLink, public std::enable_shared_from_this<GtkPage> {
 public:
  explicit GtkPage(WebKitWebView* view) : view_(view) {}

  bool send_frame(std::string frame) override {
    if (!alive_) return false;
    bool schedule = false;
    {
      std::lock_guard lk(mu_);
      backlog_ += frame.size();
      queue_.push_back(std::move(frame));
      if (!scheduled_) scheduled_ = schedule = true;
    }
    if (schedule) {
      auto* self = new std::shared_ptr<GtkPage>(shared_from_this());
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &GtkPage::flush_cb, self,
                                 [](gpointer p) { delete static_cast<std::shared_ptr<GtkPage>*>(p); });
    }
    return true;
  }
  bool alive() const override { return alive_; }
  std::size_t backlog() const override {
    std::lock_guard lk(mu_);
    return backlog_;
  }
  void kill() { alive_ = false; }

 private:
  static gboolean flush_cb(gpointer p) {
    (*static_cast<std::shared_ptr<GtkPage>*>(p))->flush();
    return G_SOURCE_REMOVE;
  }
  void flush() {
    std::deque<std::string> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(queue_);
      backlog_ = 0;
      scheduled_ = false;
    }
    if (!alive_ || batch.empty()) return;
    std::string script = "window.__KELVRO__&&window.__KELVRO__.receive([";
    bool first = true;
    for (auto& f : batch) {
      if (!first) script += ',';
      first = false;
      script += f;
    }
    script += "]);";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  WebKitWebView* view_;
  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  std::size_t backlog_ = 0;
  bool scheduled_ = false;
  std::atomic<bool> alive_{true};
};

class GtkHost : public Window {
 public:
  explicit GtkHost(App& app) : app_(app) {}

  int run() {
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "running the application failed: no display could be opened\n");
      return 1;
    }
    const WindowConfig& wc = app_.context().window;
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, wc.title.c_str());
    gtk_window_set_decorated(window_, wc.decorations);
    gtk_window_set_resizable(window_, wc.resizable);
    gtk_window_set_default_size(window_, wc.width, wc.height);
    if (wc.min_width || wc.min_height) {
      GdkGeometry g{};
      g.min_width = wc.min_width.value_or(0);
      g.min_height = wc.min_height.value_or(0);
      gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (const unsigned char* icon = app_.context().window_icon_rgba) {
      GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
      gtk_window_set_icon(window_, pb);
      g_object_unref(pb);
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkHost::on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkHost::on_window_state), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       log_line("[window] mapped");
                       return FALSE;
                     }),
                     nullptr);

    // Web content: a persistent data store under the local data folder (local storage must
    // survive restarts), the application scheme and the IPC handler.
    std::string data_dir, cache_dir;
    if (auto d = app_.paths().app_local_data_dir()) {
      data_dir = (*d / "webview").string();
      cache_dir = (*d / "webview-cache").string();
    }
    WebKitWebsiteDataManager* dm = data_dir.empty()
        ? webkit_website_data_manager_new_ephemeral()
        : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                          cache_dir.c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    webkit_web_context_register_uri_scheme(ctx, kScheme, &GtkHost::on_scheme_request, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::kelvro", G_CALLBACK(&GtkHost::on_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "kelvro");
    WebKitUserScript* link_script = webkit_user_script_new(kLinkInterception, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, link_script);
    webkit_user_script_unref(link_script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* st = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_access_clipboard(st, TRUE);
    webkit_settings_set_enable_developer_extras(st, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(st, FALSE);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkHost::on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // no second window
                     }),
                     nullptr);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkHost::on_button_press), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkHost::on_permission), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));  // the window itself stays hidden until the page shows it

    page_ = std::make_shared<GtkPage>(view_);
    app_.set_main_poster([](std::function<void()> fn) {
      auto* f = new std::function<void()>(std::move(fn));
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, +[](gpointer p) -> gboolean {
                                   (*static_cast<std::function<void()>*>(p))();
                                   return G_SOURCE_REMOVE;
                                 },
                                 f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    });
    app_.set_quit([] { gtk_main_quit(); });
    app_.set_window(this);
    std::string url = std::string(kOrigin) + "/" + app_.context().window.url;
    webkit_web_view_load_uri(view_, url.c_str());
    gtk_main();
    app_.set_window(nullptr);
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
    if (state_.maximized) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
  }
  void close() override { gtk_window_close(window_); }
  void start_dragging() override {
    if (!last_press_) return;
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

 private:
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    JSCValue* v = webkit_javascript_result_get_js_value(res);
    if (!jsc_value_is_string(v)) return;
    char* s = jsc_value_to_string(v);
    std::string text(s);
    g_free(s);
    route_frame(h->app_, h->page_, text);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    if (ev == WEBKIT_LOAD_COMMITTED) {
      // A new document: messages meant for the old one go nowhere.
      h->page_->kill();
      h->page_ = std::make_shared<GtkPage>(view);
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* act = webkit_navigation_policy_decision_get_navigation_action(nd);
    WebKitURIRequest* req = webkit_navigation_action_get_request(act);
    const char* uri = webkit_uri_request_get_uri(req);
    if (uri && g_str_has_prefix(uri, kOrigin)) return FALSE;
    if (uri && g_str_has_prefix(uri, "about:")) return FALSE;
    // Anything else would take the window away from the application.
    (void)h;
    webkit_policy_decision_ignore(d);
    return TRUE;
  }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(req)) {
      webkit_permission_request_allow(req);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    h->last_press_ = true;
    h->last_press_button_ = ev->button;
    h->last_press_x_ = ev->x_root;
    h->last_press_y_ = ev->y_root;
    h->last_press_time_ = ev->time;
    return FALSE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer) { return FALSE; }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    h->state_.maximized = ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    h->state_.minimized = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    h->state_.fullscreen = ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    return FALSE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    std::string path = webkit_uri_scheme_request_get_path(req);
    if (path.empty() || path == "/") path = "/index.html";
    auto body = h->app_.context().assets->read(path);
    if (!body) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    auto* copy = new std::string(std::move(*body));
    GInputStream* stream = g_memory_input_stream_new_from_data(copy->data(), static_cast<gssize>(copy->size()),
                                                               [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "kelvro-body", copy, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(copy->size()));
    std::string ct(content_type_for(path));
    webkit_uri_scheme_response_set_content_type(res, ct.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", h->app_.context().csp.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
    webkit_uri_scheme_response_set_http_headers(res, headers);
    webkit_uri_scheme_request_finish_with_response(req, res);
    g_object_unref(res);
    g_object_unref(stream);
  }

  App& app_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<GtkPage> page_;
  WindowState state_;
  bool last_press_ = false;
  guint last_press_button_ = 0;
  double last_press_x_ = 0, last_press_y_ = 0;
  guint32 last_press_time_ = 0;
};

}  // namespace

int run_gtk(App& app) {
  GtkHost host(app);
  return host.run();
}

}  // namespace kelvro::fw
