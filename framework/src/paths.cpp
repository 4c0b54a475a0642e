/*
 * Works out the application's directories from environment variables, the user-dirs.dirs file and
 * the location of the executable. Paths::from_environment settles the home directory first, since
 * the fallbacks of the other bases are built on it. A directory that cannot be determined is left
 * unset.
 */
#include "kelvro/fw/paths.hpp"

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelvro::fw {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty text counts as unset.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> xdg_base(const char* var, const std::optional<fs::path>& home, const char* fallback) {
  // A relative path in the variable is ignored in favour of the fallback under home.
  if (auto v = env(var); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

// The first XDG_DOCUMENTS_DIR line decides, even if its value is unusable. With home /home/u, the
// value "$HOME/Docs" gives /home/u/Docs; a relative value such as "Docs" gives nullopt.
std::optional<fs::path> parse_user_dirs_documents(const std::string& text, const fs::path& home) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    const std::string key = "XDG_DOCUMENTS_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) {
      std::string rest = v.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? home : home / rest;
    }
    if (!v.empty() && v.front() == '/') return fs::path(v);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable /proc/self/exe there is no directory, and the resources path stays unset.
  if (ec) return std::nullopt;
  return p.parent_path();
}

Paths Paths::from_environment(const std::string& identifier) {
  PathSet s;
  if (auto h = env("HOME")) s.home = fs::path(*h);
  auto data = xdg_base("XDG_DATA_HOME", s.home, ".local/share");
  auto config = xdg_base("XDG_CONFIG_HOME", s.home, ".config");
  if (data) s.app_local_data = *data / identifier;
  if (config) s.app_config = *config / identifier;
  if (auto cache = xdg_base("XDG_CACHE_HOME", s.home, ".cache")) s.app_cache = *cache / identifier;
  if (auto state = xdg_base("XDG_STATE_HOME", s.home, ".local/state")) s.app_state = *state / identifier;
  if (s.home) {
    std::optional<fs::path> docs;
    if (config) {
      std::ifstream f(*config / "user-dirs.dirs");
      if (f) {
        std::stringstream ss;
        ss << f.rdbuf();
        docs = parse_user_dirs_documents(ss.str(), *s.home);
      }
    }
    // Falls back to Documents under home when the file is missing or names no usable directory.
    s.documents = docs ? *docs : *s.home / "Documents";
  }
  s.temp = env("TMPDIR").value_or("/tmp");
  if (auto d = executable_dir()) s.resources = *d / "resources";
  return Paths(std::move(s));
}

}  // namespace kelvro::fw
