#pragma once
// The compiled-in configuration documents.
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvro::config {

// The application configuration (identity, window, security policy, updater, package).
std::string_view app_config_json();
// The main window's grant table with its command and global scopes.
std::string_view grants_json();
// The default window icon: 32 x 32 pixels, RGBA, rows top to bottom (4,096 bytes).
std::span<const std::uint8_t, 4096> window_icon_rgba();

}  // namespace kelvro::config
