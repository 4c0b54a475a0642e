/*
 * Builds the application's Context from its configuration, its grants document and the embedded
 * assets. Names, version, the first window and the csp are required, and a missing one throws;
 * most window settings and the updater settings are optional. The grants are parsed before the fs
 * and opener scopes, which are copied out of them.
 */
#include "kelvro/fw/context.hpp"

namespace kelvro::fw {

namespace {

// An absent or null member leaves the default in out untouched; a value of an incompatible type
// throws.
template <class T>
void get_if(const ojson& o, const char* key, T& out) {
  if (o.contains(key) && !o[key].is_null()) out = o[key].get<T>();
}

template <class T>
void get_opt(const ojson& o, const char* key, std::optional<T>& out) {
  if (o.contains(key) && !o[key].is_null()) out = o[key].get<T>();
}

}  // namespace

Context build_context(const ojson& cfg, const ojson& grants_doc, EmbeddedAssetTable assets) {
  Context c;
  c.product_name = cfg.at("productName").get<std::string>();
  c.main_binary_name = cfg.at("mainBinaryName").get<std::string>();
  c.version = cfg.at("version").get<std::string>();
  c.identifier = cfg.at("identifier").get<std::string>();
  // Only the first window entry is read; an empty list throws here.
  const auto& w = cfg.at("app").at("windows").at(0);
  get_if(w, "label", c.window.label);
  get_if(w, "url", c.window.url);
  get_if(w, "title", c.window.title);
  get_if(w, "width", c.window.width);
  get_if(w, "height", c.window.height);
  get_opt(w, "minWidth", c.window.min_width);
  get_opt(w, "minHeight", c.window.min_height);
  get_opt(w, "maxWidth", c.window.max_width);
  get_opt(w, "maxHeight", c.window.max_height);
  get_if(w, "visible", c.window.visible);
  get_if(w, "decorations", c.window.decorations);
  get_if(w, "resizable", c.window.resizable);
  get_if(w, "maximizable", c.window.maximizable);
  get_if(w, "minimizable", c.window.minimizable);
  get_if(w, "closable", c.window.closable);
  get_if(w, "fullscreen", c.window.fullscreen);
  get_if(w, "maximized", c.window.maximized);
  get_if(w, "focus", c.window.focus);
  get_if(w, "dragDropEnabled", c.window.drag_drop_enabled);
  get_if(w, "zoomHotkeysEnabled", c.window.zoom_hotkeys_enabled);
  c.csp = cfg.at("app").at("security").at("csp").get<std::string>();
  if (cfg.contains("plugins") && cfg["plugins"].contains("updater")) {
    const auto& u = cfg["plugins"]["updater"];
    get_if(u, "dialog", c.updater.dialog);
    get_if(u, "endpoints", c.updater.endpoints);
    get_if(u, "pubkey", c.updater.pubkey);
  }
  if (cfg.contains("package")) c.package_info = cfg["package"];
  c.grants = Grants::parse(grants_doc);
  c.fs_scope_allow = ojson::array();
  // global_scope returns a copy, which the range-for keeps alive until the loop ends. A service
  // without a global scope leaves the array empty.
  for (auto& e : c.grants.global_scope("fs")) c.fs_scope_allow.push_back(e);
  c.opener_scope_allow = ojson::array();
  for (auto& e : c.grants.global_scope("opener")) c.opener_scope_allow.push_back(e);
  // Held through a shared pointer to const, so copies of the pointer share one unchanging table.
  c.assets = std::make_shared<const EmbeddedAssetTable>(assets);
  return c;
}

}  // namespace kelvro::fw
