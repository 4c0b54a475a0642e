#pragma once
// The application's folders on Linux (XDG):
//   documents   XDG documents folder from the user-dirs file, else $HOME/Documents
//   local data  $XDG_DATA_HOME/<identifier>   (default ~/.local/share/<identifier>)
//   config      $XDG_CONFIG_HOME/<identifier> (default ~/.config/<identifier>)
//   cache       $XDG_CACHE_HOME/<identifier>  (default ~/.cache/<identifier>)
//   state       $XDG_STATE_HOME/<identifier>  (default ~/.local/state/<identifier>)
//   temp        $TMPDIR, else /tmp
//   resources   resources/ beside the executable
#include <filesystem>
#include <optional>
#include <string>

namespace kelvro::fw {

namespace fs = std::filesystem;

struct PathSet {
  std::optional<fs::path> home;
  std::optional<fs::path> documents;
  std::optional<fs::path> app_local_data;
  std::optional<fs::path> app_config;
  std::optional<fs::path> app_cache;
  std::optional<fs::path> app_state;
  fs::path temp;
  std::optional<fs::path> resources;
};

class Paths {
 public:
  // Resolves every folder from the process environment for the given identifier.
  static Paths from_environment(const std::string& identifier);
  explicit Paths(PathSet set) : set_(std::move(set)) {}

  // Each answers nullopt when the folder cannot be determined (for example no HOME).
  std::optional<fs::path> home() const { return set_.home; }
  std::optional<fs::path> document_dir() const { return set_.documents; }
  std::optional<fs::path> app_local_data_dir() const { return set_.app_local_data; }
  std::optional<fs::path> app_config_dir() const { return set_.app_config; }
  std::optional<fs::path> app_cache_dir() const { return set_.app_cache; }
  std::optional<fs::path> app_state_dir() const { return set_.app_state; }
  fs::path temp_dir() const { return set_.temp; }
  std::optional<fs::path> resource_dir() const { return set_.resources; }

 private:
  PathSet set_;
};

// Parses the XDG user-dirs file text for XDG_DOCUMENTS_DIR (with "$HOME" expanded).
std::optional<fs::path> parse_user_dirs_documents(const std::string& text, const fs::path& home);

// The folder that holds the running executable.
std::optional<fs::path> executable_dir();

}  // namespace kelvro::fw
