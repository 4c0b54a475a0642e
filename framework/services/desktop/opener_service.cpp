// The opener service: opens mail, telephone and web addresses with the desktop's default
// handler, and shows files in the file manager. An address outside the opener's scope is
// refused before anything runs. The handler is started without a shell: `xdg-open` gets the
// address as its one argument.
#include "services.hpp"
#include "session_bus.hpp"

#include "kelvro/fw/command_service.hpp"
#include "kelvro/fw/log.hpp"

#include <algorithm>
#include <filesystem>

namespace kelvro::fw {

namespace {

namespace stdfs = std::filesystem;

bool glob_match(const char* pat, const char* s) {
  for (; *pat; ++pat, ++s) {
    if (*pat == '*') {
      for (;; ++s) {
        if (glob_match(pat + 1, s)) return true;
        if (!*s) return false;
      }
    }
    if (*s != *pat) return false;
  }
  return *s == 0;
}

// The address with its scheme in lower case, or nullopt when it is not an absolute URL that
// the opener can hand on (no scheme, blanks or control characters, a web address without host).
std::optional<std::string> normalized_url(const std::string& url) {
  if (url.empty() || url.size() > 32768) return std::nullopt;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string out = url;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    out[i] = static_cast<char>(std::tolower(c));
  }
  std::string scheme = out.substr(0, colon);
  if (scheme == "http" || scheme == "https") {
    if (out.compare(colon, 3, "://") != 0) return std::nullopt;
    auto host_end = out.find_first_of("/?#", colon + 3);
    if (host_end == colon + 3 || colon + 3 >= out.size()) return std::nullopt;
  }
  return out;
}

// Starts `argv` detached (no shell, standard input from /dev/null); the process is reaped by
// the system, not awaited.
void spawn_detached(const std::vector<std::string>& args) {
  std::vector<gchar*> argv;
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  GError* err = nullptr;
  gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr,
                              static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr,
                              nullptr, nullptr, &err);
  if (!ok) {
    std::string msg = err ? err->message : "cannot start " + args.front();
    if (err) g_error_free(err);
    throw ServiceError(msg);
  }
}

std::string file_uri(const std::string& path) {
  gchar* u = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string s = u ? u : "";
  g_free(u);
  return s;
}

class OpenerService : public CommandService {
 public:
  explicit OpenerService(App& app) : CommandService("opener") {
    for (const auto& e : app.grants().global_scope("opener"))
      if (e.is_object() && e.contains("url") && e["url"].is_string()) patterns_.push_back(e["url"].get<std::string>());

    on("open_url", [this](ServiceCall& c) {
      auto url = str_arg(c, "url");
      if (auto with = opt_str_arg(c, "with"))
        throw ServiceError("opening with a chosen program is not supported: " + *with);
      auto norm = normalized_url(url);
      if (!norm || !in_scope(*norm)) throw ServiceError(scope_refusal("url", url));
      spawn_detached({"xdg-open", *norm});
      return ojson(nullptr);
    });
    // The file manager is asked in the background; the call does not wait for it.
    on("reveal_item_in_dir", [](ServiceCall& c) {
      std::vector<std::string> paths = reveal_paths(c);
      asio::post(Runtime::get().blocking_pool(), [paths] { reveal(paths); });
      return ojson(nullptr);
    });
  }

 private:
  static std::vector<std::string> reveal_paths(const ServiceCall& c) {
    std::vector<std::string> paths;
    if (auto it = c.args.find("paths"); it != c.args.end() && !it->is_null()) {
      if (!it->is_array()) throw ServiceError("invalid args for command reveal_item_in_dir: `paths` must be a list");
      for (const auto& p : *it) {
        if (!p.is_string()) throw ServiceError("invalid args for command reveal_item_in_dir: `paths` must be texts");
        paths.push_back(p.get<std::string>());
      }
    } else {
      paths.push_back(str_arg(c, "path"));
    }
    if (paths.empty()) throw ServiceError("invalid args for command reveal_item_in_dir: no path given");
    for (auto& p : paths) {
      std::error_code ec;
      if (p.empty() || p.front() != '/') throw ServiceError("path is not absolute: " + p);
      if (!stdfs::exists(p, ec)) throw ServiceError("path does not exist: " + p);
      p = stdfs::path(p).lexically_normal().string();
    }
    return paths;
  }

  bool in_scope(const std::string& url) const {
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const std::string& p) { return glob_match(p.c_str(), url.c_str()); });
  }

  // Asks the file manager over D-Bus to show the items selected; without one, opens the
  // folder of the first item.
  static void reveal(const std::vector<std::string>& paths) try {
    std::string err;
    if (GDBusConnection* bus = open_session_bus(err)) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& p : paths) g_variant_builder_add(&b, "s", file_uri(p).c_str());
      GVariant* r =
          session_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                       "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &b, ""), nullptr, 5000, err);
      g_object_unref(bus);
      if (r) {
        g_variant_unref(r);
        return;
      }
    }
    log_line("[opener] no file manager to show the item (" + err + "); opening its folder");
    spawn_detached({"xdg-open", stdfs::path(paths.front()).parent_path().string()});
  } catch (const std::exception& e) {
    log_line(std::string("[opener] cannot show the item: ") + e.what());
  }

  std::vector<std::string> patterns_;
};

}  // namespace

std::unique_ptr<Service> make_opener_service(App& app) { return std::make_unique<OpenerService>(app); }

}  // namespace kelvro::fw
