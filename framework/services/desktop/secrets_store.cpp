/*
 * Keeps secret values under a service and a key, either in the desktop's Secret Service through
 * libsecret or in one JSON file. Both stores answer nullopt for a value that is absent and throw
 * std::runtime_error when the storage itself fails, so a caller can tell the two apart. The
 * libsecret store holds no values itself and makes a synchronous call for each operation. The file
 * store reads the whole document anew under its mutex for each operation, and a change is written
 * to a temporary file that then replaces the old one.
 */
#include "secrets_store.hpp"

#include "kelvro/fw/guarded.hpp"
#include "kelvro/fw/json.hpp"
#include "kelvro/json_limits.hpp"

#include <libsecret/secret.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvro::fw {

namespace {

const SecretSchema* schema() {
  // With SECRET_SCHEMA_NONE the schema name takes part in matching along with the attributes, so
  // changing the name or an attribute would leave values stored earlier unfound. The entry with
  // the null name ends the attribute list.
  static const SecretSchema s = {"com.kelvro.app.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"app", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"plugin", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of `err` and frees it, so a caller must not touch the error afterwards. A null
// error yields the fallback text.
std::string take_error(GError* err) {
  std::string msg = err && err->message ? err->message : "未知错误";
  if (err) g_error_free(err);
  return msg;
}

class LibsecretStore : public SecretStore {
 public:
  explicit LibsecretStore(std::string app) : app_(std::move(app)) {}

  std::optional<std::string> get(const std::string& service, const std::string& key) override {
    GError* err = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &err, "app", app_.c_str(), "plugin", service.c_str(),
                                               "key", key.c_str(), nullptr);
    // The error has to be tested before the value: libsecret returns null both on failure and when
    // nothing matches, and only the error separates them.
    if (err) throw std::runtime_error("读取敏感配置失败:系统密钥服务不可用(" + take_error(err) + ")");
    if (!value) return std::nullopt;
    std::string out(value);
    // The buffer belongs to libsecret's allocator, which may use non-pageable memory, so plain
    // g_free would be wrong here.
    secret_password_free(value);
    return out;
  }

  void set(const std::string& service, const std::string& key, const std::string& value) override {
    GError* err = nullptr;
    // The label is only what a keyring program displays; lookups go by the attributes below.
    std::string label = "云雀阁AI " + service + " " + key;
    gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &err,
                                   "app", app_.c_str(), "plugin", service.c_str(), "key", key.c_str(), nullptr);
    if (err || !ok) throw std::runtime_error("保存敏感配置失败:系统密钥服务不可用,值没有保存(" + take_error(err) + ")");
  }

  void remove(const std::string& service, const std::string& key) override {
    GError* err = nullptr;
    secret_password_clear_sync(schema(), nullptr, &err, "app", app_.c_str(), "plugin", service.c_str(), "key",
                               key.c_str(), nullptr);
    // The boolean result is left aside because it is also false when no item matched, which counts
    // as success here.
    if (err) throw std::runtime_error("删除敏感配置失败:系统密钥服务不可用(" + take_error(err) + ")");
  }

 private:
  std::string app_;
};

// {"<service>": {"<key>": "<value>"}}, sorted, rewritten whole through a private temp file.
class FileStore : public SecretStore {
 public:
  explicit FileStore(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<std::string> get(const std::string& service, const std::string& key) override {
    Lock lk(mu_);
    json doc = load();
    if (doc.contains(service) && doc[service].contains(key)) return doc[service][key].get<std::string>();
    return std::nullopt;
  }

  void set(const std::string& service, const std::string& key, const std::string& value) override {
    Lock lk(mu_);
    json doc = load();
    doc[service][key] = value;
    save(doc);
  }

  void remove(const std::string& service, const std::string& key) override {
    Lock lk(mu_);
    json doc = load();
    // Returns before saving, so deleting an absent key leaves the file untouched.
    if (!doc.contains(service) || !doc[service].contains(key)) return;
    doc[service].erase(key);
    // Drops a service with its last key: {"a": {"k": "v"}} becomes {} rather than {"a": {}}.
    if (doc[service].empty()) doc.erase(service);
    save(doc);
  }

 private:
  json load() REQUIRES(mu_) {
    std::ifstream in(file_, std::ios::binary);
    // A file that does not exist yet reads as an empty store, and the first set creates it.
    if (!in) return json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      json doc = kelvro::parse_json_limited<json>(ss.str());
      if (doc.is_object()) return doc;
    } catch (const std::exception&) {
    }
    // Reached by a parse failure and by valid JSON that is not an object, such as []. Throwing
    // keeps set and remove from overwriting a damaged file.
    throw std::runtime_error("敏感配置文件已损坏:" + file_.string());
  }

  void save(const json& doc) REQUIRES(mu_) {
    std::string text = doc.dump(2);
    std::string tmp = file_.string() + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("保存敏感配置失败:" + std::string(std::strerror(errno)));
    // The mode given to open applies only to a newly created file; a leftover temporary file would
    // keep its old permissions without this.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t off = 0;
    while (ok && off < text.size()) {
      // A write may be partial: if 6 of 10 bytes go out, `off` becomes 6 and the next round sends
      // the remaining 4.
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        ok = false;
      else
        off += static_cast<std::size_t>(n);
    }
    // The call stands before `&& ok` so that it runs even after a failure; the same order below
    // makes sure the descriptor is closed. Syncing before the rename keeps the new name from
    // pointing at unwritten data.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) {
      // Saved first because unlink may change errno.
      int e = errno;
      ::unlink(tmp.c_str());
      throw std::runtime_error("保存敏感配置失败:" + std::string(std::strerror(e)));
    }
  }

  std::filesystem::path file_;
  Mutex mu_;  // held while the file is read and rewritten
};

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store(std::string app_identifier) {
  return std::make_unique<LibsecretStore>(std::move(app_identifier));
}

std::unique_ptr<SecretStore> make_file_secret_store(std::filesystem::path file) {
  return std::make_unique<FileStore>(std::move(file));
}

}  // namespace kelvro::fw
