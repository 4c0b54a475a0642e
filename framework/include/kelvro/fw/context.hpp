#pragma once
// The application configuration the host hands to the framework at start-up: identity,
// window, security policy, updater settings, grants and the embedded front end. Built once,
// never changed.
#include "kelvro/fw/assets.hpp"
#include "kelvro/fw/grants.hpp"
#include "kelvro/fw/json.hpp"

#include <memory>
#include <optional>
#include <string>

namespace kelvro::fw {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 800, height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  bool visible = true;
  bool decorations = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false, focus = true;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
};

struct UpdaterConfig {
  bool dialog = false;
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public-key file, Base64-encoded whole
};

struct Context {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::string csp;
  UpdaterConfig updater;
  ojson package_info;
  Grants grants;
  ojson fs_scope_allow;                             // global scope of the file-system service
  ojson opener_scope_allow;                         // global scope of the opener
  const unsigned char* window_icon_rgba = nullptr;  // 32 x 32 x 4 bytes
  std::shared_ptr<const EmbeddedAssetTable> assets;
};

// Parses the configuration and grant documents into a context record.
Context build_context(const ojson& app_config, const ojson& grants_doc, EmbeddedAssetTable assets);

}  // namespace kelvro::fw
