/*
 * Finds the Python runtime folder and the tools in it by looking at the disk, and probes uv and
 * uvx by running them. resolve_locations settles on the first candidate root that exists and looks
 * for the runtime's parts there alone, while uv_version_info searches the roots for each tool
 * separately and falls back to the bare name. The two can therefore give different answers about
 * uv. A part that is not found stays an empty optional, which becomes null in the JSON.
 */
#include "locations.hpp"

#include "process.hpp"
#include "provision_util.hpp"

#include <dirent.h>

namespace kelvro {

namespace {

fw::ojson opt_text(const std::optional<fs::path>& p) {
  if (!p) return nullptr;
  return prov::path_text(*p);
}

std::optional<fs::path> if_exists(const fs::path& p) {
  if (prov::exists(p)) return p;
  return std::nullopt;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The interpreter inside R/python: python/bin/python3, else the first sub-folder (in the
// order the file system lists them) that has bin/python3. Plain files are passed over.
std::optional<fs::path> find_python(const fs::path& root) {
  fs::path p = root / "python";
  if (!prov::exists(p)) return std::nullopt;
  if (auto direct = if_exists(p / "bin" / "python3")) return direct;
  DIR* d = ::opendir(p.c_str());
  if (!d) return std::nullopt;
  std::optional<fs::path> hit;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Without this skip, ".." would lead to bin/python3 of the runtime folder itself, outside
    // python/.
    if (name == "." || name == "..") continue;
    fs::path entry = p / name;
    if (!is_dir(entry)) continue;
    // The variable is overwritten for each sub-folder, so it is empty again after a miss; leaving
    // by break instead of return lets closedir run.
    if ((hit = if_exists(entry / "bin" / "python3"))) break;
  }
  ::closedir(d);
  return hit;
}

std::optional<fs::path> find_host_script(const fw::Paths& paths) {
  auto res = paths.resource_dir();
  if (!res) return std::nullopt;
  if (auto p = if_exists(*res / "python-host" / "main.py")) return p;
  return if_exists(*res / "_up_" / "python-host" / "main.py");
}

}  // namespace

fw::ojson RuntimeLocations::to_json() const {
  fw::ojson o = fw::ojson::object();
  o["runtimeRoot"] = opt_text(runtime_root);
  o["pythonExe"] = opt_text(python_exe);
  o["pythonHostMain"] = opt_text(python_host_main);
  o["pythonPackagesBase"] = opt_text(python_packages_base);
  o["pythonPackagesExtra"] = opt_text(python_packages_extra);
  o["uvBinary"] = opt_text(uv_binary);
  o["uvxBinary"] = opt_text(uvx_binary);
  fw::ojson tried = fw::ojson::array();
  for (const auto& c : candidates_tried) tried.push_back(prov::path_text(c));
  o["candidatesTried"] = std::move(tried);
  return o;
}

// Existence is not checked here, so callers test each path themselves; the list is empty when
// neither base folder resolves.
std::vector<fs::path> candidate_runtime_roots(const fw::Paths& paths) {
  std::vector<fs::path> out;
  if (auto data = paths.app_local_data_dir()) out.push_back(*data / RUNTIME_DIR_NAME);
  if (auto res = paths.resource_dir()) out.push_back(*res / RUNTIME_DIR_NAME);
  return out;
}

std::pair<std::optional<fs::path>, std::optional<fs::path>> find_uv_binaries(const fs::path& root) {
  return {if_exists(root / "bin" / UV_NAME), if_exists(root / "bin" / UVX_NAME)};
}

std::optional<std::string> probe_version(const std::string& program, std::chrono::milliseconds limit) {
  SpawnOptions opt;
  opt.program = program;
  opt.args = {"--version"};
  // With the null device as input, a program that reads its input sees the end at once instead of
  // waiting until the limit.
  opt.in = Stdio::Null;
  try {
    auto r = run_collect_blocking(std::move(opt), limit);
    // A timeout, a failing exit, empty output and an exception while starting or running the
    // program all give the same nullopt.
    if (r.timed_out || !r.status.success()) return std::nullopt;
    auto text = prov::lossy_trimmed(r.out);
    if (text.empty()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RuntimeLocations resolve_locations(const fw::Paths& paths) {
  RuntimeLocations loc;
  loc.candidates_tried = candidate_runtime_roots(paths);
  loc.python_host_main = find_host_script(paths);
  std::optional<fs::path> root;
  for (const auto& c : loc.candidates_tried)
    if (prov::exists(c)) {
      root = c;
      break;
    }
  // Without a root the result still carries the tried candidates and the host script, which is
  // looked up among the resources independently of the root.
  if (!root) return loc;
  loc.python_exe = find_python(*root);
  loc.python_packages_base = if_exists(*root / "python-packages-base");
  fs::path extra = *root / "python-packages-extra";
  if (prov::exists(extra)) {
    loc.python_packages_extra = extra;
  } else {
    // The folder is the install target of install_pip_packages, which refuses to run when this
    // field is empty; a failed creation leaves it empty and the rest of the resolution goes on.
    std::error_code ec;
    fs::create_directories(extra, ec);
    if (!ec && prov::exists(extra)) loc.python_packages_extra = extra;
  }
  auto [uv, uvx] = find_uv_binaries(*root);
  loc.uv_binary = uv;
  loc.uvx_binary = uvx;
  loc.runtime_root = root;
  return loc;
}

fw::ojson uv_version_info(const fw::Paths& paths, std::chrono::milliseconds limit) {
  std::optional<fs::path> uv, uvx;
  for (const auto& c : candidate_runtime_roots(paths)) {
    auto [u, x] = find_uv_binaries(c);
    // Each tool keeps its first hit: with only uv in the first root and both tools in the second,
    // uv comes from the first and uvx from the second.
    if (!uv) uv = u;
    if (!uvx) uvx = x;
    if (uv && uvx) break;
  }
  // The probes run one after the other and each has the full limit, so with 3 seconds each the
  // caller can wait about 6.
  auto uv_version = probe_version(uv ? uv->string() : std::string(UV_NAME), limit);
  auto uvx_version = probe_version(uvx ? uvx->string() : std::string(UVX_NAME), limit);
  fw::ojson o = fw::ojson::object();
  // Available means that the probe answered a version; a file that exists but fails to run or
  // times out counts as unavailable.
  o["uvAvailable"] = uv_version.has_value();
  o["uvVersion"] = uv_version ? fw::ojson(*uv_version) : fw::ojson(nullptr);
  o["uvxAvailable"] = uvx_version.has_value();
  o["uvxVersion"] = uvx_version ? fw::ojson(*uvx_version) : fw::ojson(nullptr);
  return o;
}

}  // namespace kelvro
