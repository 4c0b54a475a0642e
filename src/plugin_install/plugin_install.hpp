#pragma once
// Plugin download and installation.
#include "command.hpp"
#include "runtime_downloader/archive.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvro {

awaitable<ojson> plugin_download_and_install(Invocation& inv);

// 1 to 64 bytes, an ASCII letter or digit first, then ASCII letters, digits, ".", "-", "_".
bool is_valid_plugin_name(std::string_view name);

// The plugin archive: a single top folder that wraps every entry is dropped; texts with one
// blank after the colon ("zip parse 失败: {}", "zip entry {} 读失败: {}", "非法 zip entry: {}").
std::optional<std::string> extract_plugin_zip(const std::filesystem::path& archive, const std::filesystem::path& target,
                                              std::uint64_t max_total_bytes = kPluginInstallLimitBytes);

// Sum of the sizes of the files below `dir` as the listing reports them; a folder that is a
// symbolic link is not entered (its own size counts). nullopt when a listing fails.
std::optional<std::uint64_t> dir_size_bytes(const std::filesystem::path& dir);

}  // namespace kelvro
