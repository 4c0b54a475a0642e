#include "gtk_host.hpp"

#include "../services/desktop.hpp"
#include "forced_stop.hpp"
#include "kelvro/fw/log.hpp"
#include "kelvro/json_limits.hpp"

#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <utility>

namespace kelvro::fw {

namespace {

constexpr const char* kScheme = "kelvro";
constexpr const char* kOrigin = "kelvro://app";
// Frames the injected script sends for the host itself: their answers go nowhere.
constexpr const char* kHostFramePrefix = "{\"id\":\"__host__\",";
// Width of the invisible resize border along the window's edges, and of its corners.
constexpr int kResizeBorder = 6;
constexpr int kResizeCorner = 12;

// Injected into every document at its start:
// - Link interception: a click that no one handled yet, made with the primary button and
//   neither Meta nor Alt, on the nearest anchor of the click's path that has an address,
//   whose target is "_blank" or with Ctrl or Shift held, goes to the system's default
//   handler when the address is http:, https:, mailto: or tel:; the webview stays put.
// - Drag regions: a primary-button press on an element marked `data-kelvro-drag-region`
//   moves the window; a double click there maximizes or restores it, unless the mark's
//   value is "move" (a bar without a maximize button).
// - Animation frames while the window is hidden: WebKit runs none for a page that is not on
//   screen, yet the front end shows the hidden window on its first frame. While the document
//   is hidden, a frame is a 16 ms timer instead.
// - The receiver of the host's frames, `window.__KELVRO__.receive`, exists from the start:
//   frames that arrive before the front end's client has taken it over go nowhere.
constexpr const char* kPageScript = R"js(
if (!window.__KELVRO__) window.__KELVRO__ = { receive: function () {} };
(function () {
  var raf = window.requestAnimationFrame.bind(window);
  var caf = window.cancelAnimationFrame.bind(window);
  window.requestAnimationFrame = function (cb) {
    if (document.visibilityState !== 'hidden') return raf(cb);
    return -setTimeout(function () { cb(performance.now()); }, 16);
  };
  window.cancelAnimationFrame = function (id) {
    if (id < 0) clearTimeout(-id); else caf(id);
  };
})();
(function () {
  function post(cmd, args) {
    window.webkit.messageHandlers.kelvro.postMessage(JSON.stringify({ id: '__host__', cmd: cmd, args: args || {} }));
  }
  function addressOf(a) {
    var raw = a.getAttribute('href');
    if (raw === null) raw = a.getAttributeNS('http://www.w3.org/1999/xlink', 'href');
    if (raw === null || raw === '') return null;
    try { return new URL(raw, document.baseURI); } catch (_) { return null; }
  }
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el && el.nodeType === 1 && el.localName === 'a') { a = el; break; }
    }
    if (!a) return;
    var url = addressOf(a);
    if (!url) return;
    var target = a.getAttribute('target');
    if (!(target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    post('plugin:opener|open_url', { url: url.href });
  });
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    var t = e.target;
    if (!t || t.nodeType !== 1 || !t.hasAttribute('data-kelvro-drag-region')) return;
    e.preventDefault();
    if (e.detail !== 2) post('plugin:window|start_dragging');
    else if (t.getAttribute('data-kelvro-drag-region') !== 'move') post('plugin:window|internal_toggle_maximize');
  });
})();
)js";

// Marks a page drawn without compositing (`data-drawing` on its root element).
constexpr const char* kUncompositedMark = "document.documentElement.dataset.drawing = 'uncomposited';";
// The page of the application that draws the page's diagrams, in a web view of its own.
constexpr const char* kDrawingPage = "/chat/markdown/mermaid/drawing_frame.html";
// The command through which the page asks for its drawing page (web/platform/diagram_view.ts).
constexpr const char* kDiagramViewCommand = "diagram_view";
// How long the drawing page is kept after the page last asked for it, unless the application's
// option of this name says otherwise (in milliseconds).
constexpr const char* kDrawingQuietOption = "drawing-view-quiet-ms";
constexpr guint kDrawingQuietMs = 60'000;

// The name of the channel between the page and its drawing page: made once per window from 128
// random bits and given only to those two pages, so no other page of the origin can listen or
// answer on it.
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

// Names the font families installed here (`window.kelvroInstalledFonts`): the page keeps only
// those in its font lists (web/shell/fonts.ts). WebKit asks fontconfig for every family of a
// list it meets that is absent, and the lists name the families of every desktop.
std::string installed_fonts_script() {
  std::set<std::string> names;
  FcPattern* any = FcPatternCreate();
  FcObjectSet* family = FcObjectSetBuild(FC_FAMILY, nullptr);
  if (FcFontSet* fonts = FcFontList(nullptr, any, family)) {
    for (int i = 0; i < fonts->nfont; ++i) {
      FcChar8* name = nullptr;
      for (int k = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, k, &name) == FcResultMatch; ++k)
        names.insert(reinterpret_cast<const char*>(name));
    }
    FcFontSetDestroy(fonts);
  }
  FcObjectSetDestroy(family);
  FcPatternDestroy(any);
  return "window.kelvroInstalledFonts = " + ojson(names).dump(-1, ' ', false, ojson::error_handler_t::replace) + ";";
}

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
      // A source of its own, even when called on the main thread: everything sent in this
      // turn of the loop goes in one evaluation.
      auto* self = new std::shared_ptr<GtkPage>(shared_from_this());
      g_idle_add_full(G_PRIORITY_HIGH, &GtkPage::flush_cb, self,
                      [](gpointer p) { delete static_cast<std::shared_ptr<GtkPage>*>(p); });
    }
    return true;
  }
  bool alive() const override { return alive_; }
  std::size_t backlog() const override {
    std::lock_guard lk(mu_);
    return backlog_;
  }
  void kill() {
    alive_ = false;
    mark_gone();
  }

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
    // Exactly a call with one JSON argument: WebKit takes a script of this shape on a fast path.
    // A guard or `?.` in front makes it compile the script, at about twice the cost of a small
    // round trip; the injected script sees to it that the receiver exists.
    std::string script = "window.__KELVRO__.receive([";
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

// Whether the machine has a GPU render node (/dev/dri/renderD*). Without one, WebKit's
// compositing runs on a software GL rasteriser.
bool has_gpu_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

// A glob pattern that matches the extension in any letter case ("pdf" -> "*.[pP][dD][fF]").
std::string extension_pattern(const std::string& ext) {
  if (ext == "*") return "*";
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') {
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

class GtkHost : public Window, public RestorableWindow, public NativeDesktop {
 public:
  explicit GtkHost(App& app) : app_(app) {}

  int run() {
    // Read while the toolkit starts.
    auto fonts = std::async(std::launch::async, installed_fonts_script);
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

    // Web content: a persistent data store under the local data folder (local storage must
    // survive restarts), the application scheme and the IPC handler.
    std::string data_dir, cache_dir;
    if (auto d = app_.paths().app_local_data_dir()) {
      data_dir = (*d / "webview").string();
      cache_dir = (*d / "webview-cache").string();
    }
    WebKitWebsiteDataManager* dm =
        data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                         : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                           "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    webkit_web_context_register_uri_scheme(ctx, kScheme, &GtkHost::on_scheme_request, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The application's own pages may show notifications without asking (the notification
    // service answers "granted" too).
    if (WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(kOrigin)) {
      GList* allowed = g_list_append(nullptr, origin);
      webkit_web_context_initialize_notification_permissions(ctx, allowed, nullptr);
      g_list_free(allowed);
      webkit_security_origin_unref(origin);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::kelvro", G_CALLBACK(&GtkHost::on_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "kelvro");
    WebKitUserScript* page_script =
        webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, page_script);
    webkit_user_script_unref(page_script);
    WebKitUserScript* fonts_script =
        webkit_user_script_new(fonts.get().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, fonts_script);
    webkit_user_script_unref(fonts_script);
    const bool composited = has_gpu_render_node();
    if (!composited) {
      // Drawn without compositing, the page paints itself whole for every frame of an
      // animation: the mark lets its styles move animations in steps there.
      WebKitUserScript* mark = webkit_user_script_new(kUncompositedMark, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, mark);
      webkit_user_script_unref(mark);
    }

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
    g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkHost::on_load_failed), const_cast<char*>("the page"));
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer) {
                       log_line(std::string("[window] the web content process ended: ") +
                                (r == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                                 : r == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                                 : "terminated"));
                     }),
                     nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkHost::on_create), nullptr);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkHost::on_button_press), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(&GtkHost::on_button_release), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkHost::on_permission), this);
    if (wc.drag_drop_enabled) {
      g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkHost::on_drag_motion), this);
      g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkHost::on_drag_leave), this);
      g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkHost::on_drag_drop), this);
      g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkHost::on_drag_data_received), this);
    }

    // The webview fills the window; an undecorated window has no border to resize it by, so
    // thin invisible strips along the edges take that part.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    if (wc.resizable) add_resize_border(GTK_OVERLAY(overlay));
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_show(overlay);  // the window itself stays hidden until the page shows it

    page_ = std::make_shared<GtkPage>(view_);
    app_.set_main_poster([](std::function<void()> fn) {
      auto* f = new std::function<void()>(std::move(fn));
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          +[](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
          },
          f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    });
    app_.set_quit([] { gtk_main_quit(); });
    app_.set_window(this);
    take_diagram_view_command();
    // The saved size, position and state go back on before anything is shown.
    window_created(app_);

    // Ending the session (SIGTERM) or Ctrl+C ends the event loop as closing the window does,
    // so the window state is still written; when the main thread is busy with something that
    // does not return, the process ends after the grace all the same.
    auto stopper = std::make_shared<ForcedStop>("[window]", nullptr);
    std::optional<StopSignals> signals(std::in_place, [this, stopper](int sig) {
      signal_idle_ = g_idle_add_full(G_PRIORITY_HIGH, &GtkHost::on_signal, this, nullptr);  // on the main thread
      stopper->arm(128 + sig);
    });

    std::string url = std::string(kOrigin) + "/" + app_.context().window.url;
    webkit_web_view_load_uri(view_, url.c_str());
    gtk_main();
    page_->kill();
    close_drawing_view();
    app_.set_window(nullptr);
    app_.run_exit_hooks();
    stopper->stopped();
    signals.reset();
    // A signal's call that the ended loop did not run must not outlive this host.
    if (guint id = signal_idle_.exchange(0))
      if (GSource* late = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(late);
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
    GtkFileChooserAction action = req.kind == FileDialogRequest::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : req.directory                     ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = req.title;
    if (title.empty())
      title = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "保存文件"
              : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "选择文件夹"
                                                                : "打开文件";
    GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), window_, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(fc, req.multiple);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (req.default_path && !req.default_path->empty()) {
      std::filesystem::path p(*req.default_path);
      std::error_code ec;
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(fc, p.c_str());
      } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
          gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      } else if (std::filesystem::exists(p, ec)) {
        gtk_file_chooser_set_filename(fc, p.c_str());
      }
    }
    for (const auto& f : req.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
      gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
    }
    auto* cb = new std::function<void(std::optional<std::vector<std::string>>)>(std::move(done));
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, gpointer p) {
                       auto* fn = static_cast<std::function<void(std::optional<std::vector<std::string>>)>*>(p);
                       std::optional<std::vector<std::string>> picked;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         picked.emplace();
                         GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
                         for (GSList* n = names; n; n = n->next) {
                           picked->push_back(static_cast<char*>(n->data));
                           g_free(n->data);
                         }
                         g_slist_free(names);
                         if (picked->empty()) picked.reset();
                       }
                       (*fn)(std::move(picked));
                       delete fn;
                       g_object_unref(dlg);
                     }),
                     cb);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  }

  void message_dialog(const MessageDialogRequest& req, std::function<void(bool)> done) override {
    GtkMessageType type = req.kind == "error"     ? GTK_MESSAGE_ERROR
                          : req.kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
    GtkWidget* d =
        gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               type, GTK_BUTTONS_NONE, "%s", req.message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), req.title.empty() ? app_.context().window.title.c_str() : req.title.c_str());
    if (req.with_cancel)
      gtk_dialog_add_button(GTK_DIALOG(d), req.cancel_label.empty() ? "取消" : req.cancel_label.c_str(),
                            GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), req.ok_label.empty() ? "确定" : req.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    auto* cb = new std::function<void(bool)>(std::move(done));
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer p) {
                       auto* fn = static_cast<std::function<void(bool)>*>(p);
                       (*fn)(response == GTK_RESPONSE_OK);
                       delete fn;
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                     }),
                     cb);
    gtk_widget_show(d);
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
    h->page_->kill();
    h->close_drawing_view();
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
    // No resize border while the window fills the screen.
    bool edges = !h->state_.maximized && !h->state_.fullscreen;
    for (GtkWidget* strip : h->resize_strips_) gtk_widget_set_visible(strip, edges);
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

  // --- resize border -------------------------------------------------------------------

  void add_resize_border(GtkOverlay* overlay) {
    struct Part {
      GdkWindowEdge edge;
      GtkAlign h, v;
      int w, hgt;
      const char* cursor;
    };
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
      g_object_set_data(G_OBJECT(box), "kelvro-edge", GINT_TO_POINTER(static_cast<int>(p.edge) + 1));
      g_object_set_data_full(G_OBJECT(box), "kelvro-cursor", g_strdup(p.cursor), g_free);
      g_signal_connect(box, "enter-notify-event", G_CALLBACK(&GtkHost::on_edge_enter), nullptr);
      g_signal_connect(box, "leave-notify-event", G_CALLBACK(&GtkHost::on_edge_leave), nullptr);
      g_signal_connect(box, "button-press-event", G_CALLBACK(&GtkHost::on_edge_press), this);
      gtk_overlay_add_overlay(overlay, box);
      gtk_widget_show(box);
      resize_strips_.push_back(box);
    }
  }

  static gboolean on_edge_enter(GtkWidget* w, GdkEventCrossing*, gpointer) {
    GdkWindow* gw = gtk_widget_get_window(w);
    if (!gw) return FALSE;
    auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "kelvro-cursor"));
    GdkCursor* c = gdk_cursor_new_from_name(gtk_widget_get_display(w), name);
    gdk_window_set_cursor(gw, c);
    if (c) g_object_unref(c);
    return FALSE;
  }
  static gboolean on_edge_leave(GtkWidget* w, GdkEventCrossing*, gpointer) {
    if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_set_cursor(gw, nullptr);
    return FALSE;
  }
  static gboolean on_edge_press(GtkWidget* w, GdkEventButton* ev, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    if (ev->type != GDK_BUTTON_PRESS || ev->button != 1) return FALSE;
    auto edge = static_cast<GdkWindowEdge>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "kelvro-edge")) - 1);
    gtk_window_begin_resize_drag(h->window_, edge, static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                                 static_cast<gint>(ev->y_root), ev->time);
    return TRUE;
  }

  // --- files dragged onto the window ---------------------------------------------------
  // File drags from other programs are taken away from the webview: the page gets them as
  // "kelvro://drag-drop" events (enter with the paths, over, leave, drop with the paths)
  // with positions in physical pixels, and dropped paths join the file-system scope. Drags
  // that start inside the page stay the webview's own.

  enum class DragWant { Enter, Drop };

  bool is_file_drag(GdkDragContext* ctx) const {
    if (gtk_drag_get_source_widget(ctx) == GTK_WIDGET(view_)) return false;
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
  }

  void drag_status(GdkDragContext* ctx, guint time) {
    GdkDragAction actions = gdk_drag_context_get_actions(ctx);
    GdkDragAction a = (actions & GDK_ACTION_COPY) ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(ctx);
    gdk_drag_status(ctx, a, time);
  }

  void request_uris(GdkDragContext* ctx, DragWant want, guint time) {
    drag_wants_.push_back(want);
    gtk_drag_get_data(GTK_WIDGET(view_), ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  }

  void emit_drag(const std::string& type, const std::vector<std::string>* paths) {
    double f = scale_factor();
    window_events(app_).emit(
        kEventDragDrop, drag_drop_payload(type, paths, static_cast<int>(drag_x_ * f), static_cast<int>(drag_y_ * f)));
  }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    if (!h->is_file_drag(ctx)) return FALSE;  // the webview's own
    h->drag_x_ = x;
    h->drag_y_ = y;
    if (h->leave_idle_) {
      g_source_remove(h->leave_idle_);
      h->leave_idle_ = 0;
    }
    if (h->drag_ctx_ != ctx) {
      h->drag_ctx_ = ctx;
      h->drag_inside_ = false;
      h->drag_wants_.clear();
      h->request_uris(ctx, DragWant::Enter, time);
    } else if (h->drag_inside_) {
      h->emit_drag("over", nullptr);
    }
    h->drag_status(ctx, time);
    return TRUE;
  }

  // GTK reports a leave right before every drop, so the leave waits for the next idle moment
  // and is dropped when a drop came first.
  static void on_drag_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    if (ctx != h->drag_ctx_) return;
    g_signal_stop_emission_by_name(w, "drag-leave");
    if (h->leave_idle_) return;
    h->leave_idle_ = g_idle_add(
        +[](gpointer p) -> gboolean {
          auto* host = static_cast<GtkHost*>(p);
          host->leave_idle_ = 0;
          bool was_inside = host->drag_inside_;
          host->drag_ctx_ = nullptr;
          host->drag_inside_ = false;
          host->drag_wants_.clear();
          if (was_inside) host->emit_drag("leave", nullptr);
          return G_SOURCE_REMOVE;
        },
        h);
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    if (!h->is_file_drag(ctx)) return FALSE;
    if (h->leave_idle_) {
      g_source_remove(h->leave_idle_);
      h->leave_idle_ = 0;
    }
    h->drag_ctx_ = ctx;
    h->drag_x_ = x;
    h->drag_y_ = y;
    h->request_uris(ctx, DragWant::Drop, time);
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                                    guint time, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    if (ctx != h->drag_ctx_ || h->drag_wants_.empty()) return;  // the webview's own request
    g_signal_stop_emission_by_name(w, "drag-data-received");
    DragWant want = h->drag_wants_.front();
    h->drag_wants_.pop_front();
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
      for (gchar** u = uris; *u; ++u) {
        gchar* p = g_filename_from_uri(*u, nullptr, nullptr);  // files only
        if (p) paths.emplace_back(p);
        g_free(p);
      }
      g_strfreev(uris);
    }
    if (want == DragWant::Enter) {
      if (h->drag_inside_) return;
      h->drag_inside_ = true;
      h->emit_drag("enter", &paths);
      return;
    }
    if (!h->drag_inside_) {
      h->drag_inside_ = true;
      h->emit_drag("enter", &paths);
    }
    allow_user_paths(h->app_, paths);
    h->emit_drag("drop", &paths);
    gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
    h->drag_ctx_ = nullptr;
    h->drag_inside_ = false;
    h->drag_wants_.clear();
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

  // The page's diagrams are drawn in a page of the application shown in no window: a web view
  // of its own runs in a web process of its own, so a drawing (50-150 ms of script for a diagram
  // of a few dozen shapes) no longer holds up what the window's page does meanwhile, a key typed
  // included. The page asks for it with a command before each diagram: the view is opened then
  // (not at start, where its web process would share the processor with the page's first frame)
  // and ended after a quiet while (its web process holds about as much memory as the page's);
  // `fresh` ends the one open first (its drawing did not end in time). The answer names the
  // channel over which the page sends a diagram's source and takes the SVG back.
  void take_diagram_view_command() {
    if (auto ms = app_.option(kDrawingQuietOption)) {
      try {
        drawing_quiet_ms_ = static_cast<guint>(std::stoul(*ms));
      } catch (const std::exception&) {
        log_line("[window] ignoring the option " + std::string(kDrawingQuietOption) + ": not a number: " + *ms);
      }
    }
    app_.set_command_handler([this, inner = app_.command_handler()](HostCall& call) {
      if (call.name != kDiagramViewCommand) return inner && inner(call);
      auto fresh = call.args.find("fresh");
      if (fresh != call.args.end() && fresh->is_boolean() && fresh->get<bool>()) close_drawing_view();
      open_drawing_view();
      call.reply(Answer::success(ojson{{"channel", drawing_channel_}}));
      return true;
    });
  }

  // Laid out in an offscreen window, since the renderer measures what it draws. The view has no
  // message handler, so its page reaches no command of the host; its one script names the
  // channel.
  void open_drawing_view() {
    if (drawing_quiet_) g_source_remove(drawing_quiet_);
    drawing_quiet_ = g_timeout_add(
        drawing_quiet_ms_,
        +[](gpointer self) -> gboolean {
          auto* h = static_cast<GtkHost*>(self);
          h->drawing_quiet_ = 0;
          log_line("[window] the drawing page ended after a quiet while");
          h->close_drawing_view();
          return G_SOURCE_REMOVE;
        },
        this);
    if (drawing_window_) return;
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string name_script = "window.kelvroDiagramChannel = '" + drawing_channel_ + "';";
    WebKitUserScript* channel = webkit_user_script_new(name_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, channel);
    webkit_user_script_unref(channel);
    drawing_window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(drawing_window_), 1024, 768);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(view_),
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&GtkHost::on_create), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(&GtkHost::on_load_failed), const_cast<char*>("the drawing page"));
    // Loaded again, it says so on the channel, and the page sends what it still waits for.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                       log_line("[window] the drawing page's process ended; loading the page again");
                       webkit_web_view_reload(v);
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(drawing_window_), GTK_WIDGET(view));
    gtk_widget_show_all(drawing_window_);
    webkit_web_view_load_uri(view, (std::string(kOrigin) + kDrawingPage).c_str());
  }

  // The view goes with its offscreen window, and its web process is ended with it, one busy
  // with a drawing that never ends included.
  void close_drawing_view() {
    if (drawing_quiet_) g_source_remove(std::exchange(drawing_quiet_, 0));
    if (!drawing_window_) return;
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(drawing_window_)));
    g_signal_handlers_disconnect_by_data(view, this);  // its end is no reason to load it again
    webkit_web_view_terminate_web_process(view);
    gtk_widget_destroy(std::exchange(drawing_window_, nullptr));
  }

  // `what`: the page, for the log.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer what) {
    log_line(std::string("[window] ") + static_cast<const char*>(what) + " failed to load: " + (uri ? uri : "") + ": " +
             (err ? err->message : "unknown error"));
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no second window
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* act = webkit_navigation_policy_decision_get_navigation_action(nd);
    WebKitURIRequest* req = webkit_navigation_action_get_request(act);
    const char* uri = webkit_uri_request_get_uri(req);
    if (uri && (g_str_has_prefix(uri, "kelvro://app/") || g_strcmp0(uri, kOrigin) == 0)) return FALSE;
    if (uri && g_str_has_prefix(uri, "about:")) return FALSE;
    // Anything else would take the window away from the application.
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
    GInputStream* stream =
        g_memory_input_stream_new_from_data(copy->data(), static_cast<gssize>(copy->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "kelvro-body", copy,
                           [](gpointer p) { delete static_cast<std::string*>(p); });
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
  GtkWidget* drawing_window_ = nullptr;  // the offscreen window of the drawing page
  const std::string drawing_channel_ = private_channel_name();
  guint drawing_quiet_ = 0;  // ends the drawing page after a quiet while
  guint drawing_quiet_ms_ = kDrawingQuietMs;
  std::shared_ptr<GtkPage> page_;
  WindowState state_;
  int min_width_ = 0, min_height_ = 0;
  bool window_destroyed_ = false;
  std::atomic<guint> signal_idle_{0};  // the pending call of a stop signal on the main thread
  std::vector<GtkWidget*> resize_strips_;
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
  // The file drag in progress.
  GdkDragContext* drag_ctx_ = nullptr;
  bool drag_inside_ = false;
  std::deque<DragWant> drag_wants_;
  int drag_x_ = 0, drag_y_ = 0;
  guint leave_idle_ = 0;
};

}  // namespace

int run_gtk(App& app) {
  GtkHost host(app);
  return host.run();
}

}  // namespace kelvro::fw
