// The path service ("path"): the application's folders and path arithmetic in Linux form
// ("/" separators; absolute means beginning with "/"). Nothing here touches the disk.
//
//   resolve_directory {directory, path?} -> the folder (joined with `path` when given)
//   join {paths} -> text        normalize {path} -> text     resolve {paths} -> absolute text
//   dirname {path} -> text      basename {path, ext?} -> text
//   extname {path} -> text      is_absolute {path} -> bool
#include "path_ops.hpp"
#include "services.hpp"

#include "kelvro/fw/command_service.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace kelvro::fw {

namespace pathops {

// Splits at "/" and keeps the surviving segments as a stack that ".." pops, then rebuilds the
// text. "/a/./b/../c/" leaves a and c and gives "/a/c/".
std::string normalize(const std::string& p) {
  if (p.empty()) return ".";
  const bool absolute = p.front() == '/';
  const bool trailing = p.back() == '/';
  std::vector<std::string> out;
  std::size_t i = 0;
  // `<=` lets a final "/" yield one last empty segment, which is skipped; without a further "/", j
  // becomes p.size(), so i passes the end and the loop stops.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A kept ".." is never popped by the next one, so "../.." stays whole. With nothing to pop,
      // a relative path keeps the ".." ("a/../../b" gives "../b") while an absolute one drops it
      // ("/../b" gives "/b").
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!absolute)
        out.push_back("..");
      continue;
    }
    out.push_back(std::move(seg));
  }
  std::string r;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  // Everything folded away: "/.." gives "/", "a/../" gives "./" and "a/.." gives ".".
  if (r.empty()) return absolute ? std::string(1, '/') : std::string(trailing ? "./" : ".");
  if (trailing) r.push_back('/');
  if (absolute) r.insert(r.begin(), '/');
  return r;
}

// A later part beginning with "/" does not restart the path as it does in `resolve`: "/a" and "/b"
// give "/a/b", because `normalize` folds the doubled separator.
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& s : parts) {
    if (s.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += s;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, const std::string& cwd) {
  std::string resolved;
  bool absolute = false;
  // Walks from the last part backwards and stops at the first absolute one, so earlier parts are
  // ignored: "/a", "/c", "d" gives "/c/d".
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    absolute = it->front() == '/';
  }
  // The result is absolute here only if `cwd` is.
  if (!absolute) resolved = resolved.empty() ? cwd : cwd + "/" + resolved;
  // `normalize` keeps a trailing "/", so it is stripped afterwards; the size check spares the
  // root.
  std::string r = normalize(resolved);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

// Works on the text alone, without folding "." or "..". Trailing separators go first, so "/a/b/"
// gives "/a", and so do those left on the head: "a//b" gives "a".
std::string dirname(const std::string& p) {
  if (p.empty()) return ".";
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string head = s.substr(0, slash);
  while (!head.empty() && head.back() == '/') head.pop_back();
  return head.empty() ? "/" : head;
}

// The last segment after trailing separators are dropped; "/" gives an empty text.
std::string basename(const std::string& p, const std::string& ext) {
  std::string s = p;
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  std::string base = slash == std::string::npos ? s : s.substr(slash + 1);
  // The base must be longer than `ext`, so a name equal to the extension is kept: ".txt" with ext
  // ".txt" stays ".txt".
  if (!ext.empty() && base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
    base.resize(base.size() - ext.size());
  return base;
}

std::string extname(const std::string& p) {
  std::string base = basename(p, "");
  // Without this check the second dot would count as the start of an extension and ".." would give
  // ".".
  if (base == "..") return "";
  auto dot = base.rfind('.');
  // A leading dot marks no extension: ".profile" gives "", while "a.tar.gz" gives ".gz".
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

bool is_absolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

}  // namespace pathops

namespace {

// One element that is not a text fails the whole call; an empty list passes, and `join` then
// answers ".".
std::vector<std::string> paths_arg(const ServiceCall& c) {
  auto it = c.args.find("paths");
  if (it == c.args.end() || !it->is_array())
    throw ServiceError("invalid args for command " + c.command + ": `paths` must be a list of texts");
  std::vector<std::string> out;
  for (const auto& p : *it) {
    if (!p.is_string())
      throw ServiceError("invalid args for command " + c.command + ": `paths` must be a list of texts");
    out.push_back(p.get<std::string>());
  }
  return out;
}

// Uses the non-throwing overload and falls back to the root, so `resolve` still has an absolute
// base when the working folder cannot be read.
std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? "/" : p.string();
}

// Maps each command to a `pathops` function; only resolve_directory needs the App, which is held
// by reference and must outlive the service.
class PathService final : public CommandService {
 public:
  explicit PathService(App& app) : CommandService("path"), app_(app) {
    on("resolve_directory", [this](ServiceCall& c) -> ojson {
      auto name = str_arg(c, "directory");
      std::optional<std::filesystem::path> dir;
      const auto& paths = app_.paths();
      if (name == "Document")
        dir = paths.document_dir();
      else if (name == "AppLocalData")
        dir = paths.app_local_data_dir();
      else if (name == "AppConfig")
        dir = paths.app_config_dir();
      else if (name == "Temp")
        dir = paths.temp_dir();
      else if (name == "Resource")
        dir = paths.resource_dir();
      else if (name == "Home")
        dir = paths.home();
      else
        throw ServiceError("unknown base directory: " + name);
      // Covers both an absent folder and an empty path, which would otherwise turn `path` into a
      // relative result.
      if (!dir || dir->empty()) throw ServiceError("the " + name + " folder cannot be determined");
      std::string out = dir->string();
      // Since `join` is used, a `path` beginning with "/" is still appended to the folder. Without
      // `path` the folder is returned as it stands, not normalized.
      if (auto sub = opt_str_arg(c, "path"); sub && !sub->empty()) out = pathops::join({out, *sub});
      return out;
    });
    on("join", [](ServiceCall& c) -> ojson { return pathops::join(paths_arg(c)); });
    on("normalize", [](ServiceCall& c) -> ojson { return pathops::normalize(str_arg(c, "path")); });
    on("resolve", [](ServiceCall& c) -> ojson { return pathops::resolve(paths_arg(c), current_dir()); });
    on("dirname", [](ServiceCall& c) -> ojson { return pathops::dirname(str_arg(c, "path")); });
    on("basename", [](ServiceCall& c) -> ojson {
      // A missing `ext` becomes the empty text, which strips nothing.
      return pathops::basename(str_arg(c, "path"), opt_str_arg(c, "ext").value_or(""));
    });
    on("extname", [](ServiceCall& c) -> ojson { return pathops::extname(str_arg(c, "path")); });
    on("is_absolute", [](ServiceCall& c) -> ojson { return pathops::is_absolute(str_arg(c, "path")); });
  }

 private:
  App& app_;
};

}  // namespace

std::unique_ptr<Service> make_path_service(App& app) { return std::make_unique<PathService>(app); }

}  // namespace kelvro::fw
