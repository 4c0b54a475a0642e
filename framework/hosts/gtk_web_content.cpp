#include "gtk_web_content.hpp"

#include <fontconfig/fontconfig.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace kelvro::fw::gtk {

namespace {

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

}  // namespace

WebKitWebContext* new_web_context(App& app, WebKitURISchemeRequestCallback on_request, gpointer data) {
  std::string data_dir, cache_dir;
  if (auto d = app.paths().app_local_data_dir()) {
    data_dir = (*d / "webview").string();
    cache_dir = (*d / "webview-cache").string();
  }
  WebKitWebsiteDataManager* dm =
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  webkit_web_context_register_uri_scheme(ctx, kScheme, on_request, data, nullptr);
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
  return ctx;
}

void answer_scheme_request(WebKitURISchemeRequest* req, const HostBase& host) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  auto file = host.asset(path);
  if (!file) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto* copy = new std::string(std::move(file->body));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(copy->data(), static_cast<gssize>(copy->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "kelvro-body", copy,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(copy->size()));
  webkit_uri_scheme_response_set_content_type(res, file->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", host.csp().c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
  webkit_uri_scheme_response_set_http_headers(res, headers);
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(stream);
}

void add_start_script(WebKitUserContentManager* ucm, const char* source) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

WebKitUserContentManager* new_page_content(const std::string& fonts_script, bool composited, GCallback on_message,
                                           gpointer data) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::kelvro", on_message, data);
  webkit_user_content_manager_register_script_message_handler(ucm, "kelvro");
  add_start_script(ucm, kPageScript);
  add_start_script(ucm, fonts_script.c_str());
  // Drawn without compositing, the page paints itself whole for every frame of an animation:
  // the mark lets its styles move animations in steps there.
  if (!composited) add_start_script(ucm, kUncompositedMark);
  return ucm;
}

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

bool has_gpu_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

}  // namespace kelvro::fw::gtk
