#pragma once
// Where the secrets service keeps values: the desktop's Secret Service (libsecret), or, for
// headless tests only, a private file (mode 0600). Each value is named by the service that
// owns it (for plugin options: the plugin name) and its key.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kelvro::fw {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Blocking calls; each throws std::runtime_error with a text for the user on failure.
  virtual std::optional<std::string> get(const std::string& service, const std::string& key) = 0;
  virtual void set(const std::string& service, const std::string& key, const std::string& value) = 0;
  virtual void remove(const std::string& service, const std::string& key) = 0;
};

// The Secret Service, items with the attributes {app: <identifier>, plugin: service, key}.
std::unique_ptr<SecretStore> make_libsecret_store(std::string app_identifier);

// A JSON file readable by its owner only (tests).
std::unique_ptr<SecretStore> make_file_secret_store(std::filesystem::path file);

}  // namespace kelvro::fw
