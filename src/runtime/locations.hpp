#pragma once
// Where the Python runtime, its tools and the sidecar's host script lie.
//
// Runtime folder layout (Linux): python/bin/python3 (or <sub-folder>/bin/python3 inside
// python/), bin/uv, bin/uvx, python-packages-base/, python-packages-extra/.
#include "kelvro/fw/json.hpp"
#include "kelvro/fw/paths.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvro {

namespace fs = std::filesystem;

struct RuntimeLocations {
  std::optional<fs::path> runtime_root;
  std::optional<fs::path> python_exe;
  std::optional<fs::path> python_host_main;
  std::optional<fs::path> python_packages_base;
  std::optional<fs::path> python_packages_extra;
  std::optional<fs::path> uv_binary;
  std::optional<fs::path> uvx_binary;
  std::vector<fs::path> candidates_tried;

  fw::ojson to_json() const;
};

// Fixed names inside a runtime folder and among the resources.
inline constexpr const char* RUNTIME_DIR_NAME = "runtime";
inline constexpr const char* UV_NAME = "uv";
inline constexpr const char* UVX_NAME = "uvx";

// The places where a runtime folder may lie, in order: the local data folder's "runtime",
// then the resource folder's "runtime"; a base folder that cannot be resolved is skipped.
std::vector<fs::path> candidate_runtime_roots(const fw::Paths& paths);

// uv and uvx inside one runtime folder (bin/uv, bin/uvx), each when it exists.
std::pair<std::optional<fs::path>, std::optional<fs::path>> find_uv_binaries(const fs::path& root);

// Runs `program --version` (a path or a bare name searched on PATH) with at most `limit`;
// the trimmed standard output when it exits with 0 and printed something.
std::optional<std::string> probe_version(const std::string& program,
                                         std::chrono::milliseconds limit = std::chrono::seconds(3));

// The full resolution; creates python-packages-extra inside an existing runtime folder.
RuntimeLocations resolve_locations(const fw::Paths& paths);

// The uv and uvx probe record {uvAvailable, uvVersion, uvxAvailable, uvxVersion}.
fw::ojson uv_version_info(const fw::Paths& paths, std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace kelvro
