#pragma once
// Access scopes of the framework services, checked before a service does anything.
#include "kelvro/fw/guarded.hpp"
#include "kelvro/fw/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvro::fw {

class Paths;

// The file-system scope: a list of allowed patterns ("<folder>" exactly, "<folder>/**" for
// everything at any depth below it, the folder itself included). Paths are checked on their
// canonical form (symbolic links and ".." resolved), so no link or ".." leads out of it.
// Thread-safe; it only ever grows.
class FsScope {
 public:
  FsScope() = default;
  // Builds the scope from allow objects {"path": pattern} with $DOCUMENT and $APPLOCALDATA.
  FsScope(const ojson& allow_list, const Paths& paths);

  // Where a path of the scope lies: below the allowed folder `top` (canonical), at `rel`
  // (relative, no "." or ".." segments; empty for `top` itself). `exact`: the pattern allows
  // that one entry only (`top` is then its folder and `rel` its name), so no link may be
  // followed on the way to it. An operation opens `top` and walks `rel` below it in one step
  // (see the file-system service), so nothing changed on disk after this check leads out.
  struct Location {
    std::filesystem::path top;
    std::filesystem::path rel;
    bool exact = false;
    // The pattern allows reading only (see allow_read_file).
    bool read_only = false;
  };
  // What `locate` makes of the last name of a path.
  enum class LastName {
    // Resolved like the rest of the path.
    resolved,
    // Taken as it stands (a link there is the entry itself, not where it leads); only the
    // folder above it is resolved.
    as_it_stands,
  };
  // The location of `path` (absolute), or nullopt when it lies outside the scope.
  std::optional<Location> locate(const std::filesystem::path& path, LastName last = LastName::resolved) const;
  // True when `path` (absolute) lies inside the scope.
  bool allows(const std::filesystem::path& path) const { return locate(path).has_value(); }
  // Adds a folder and everything below it. Throws std::runtime_error with the cause when the
  // path cannot be made into a pattern (not absolute).
  void allow_directory(const std::filesystem::path& dir);
  // Adds one file.
  void allow_file(const std::filesystem::path& file);
  // Adds one entry for reading only. Only the folder above it is resolved: a link of that
  // name is checked where it leads, like any other path, so it can lead nowhere new.
  void allow_read_file(const std::filesystem::path& file);

  // Canonical form used for checks: absolute, "." and ".." folded, links of the existing
  // prefix resolved. A path too long for the system is resolved as far as the system can
  // resolve it and the rest taken as written (operations on it then fail with the system's
  // "File name too long").
  static std::optional<std::filesystem::path> canonical(const std::filesystem::path& p);

 private:
  struct Pattern {
    std::filesystem::path base;
    bool recursive = false;
    bool read_only = false;
  };
  void add(Pattern pattern);
  mutable Mutex mu_;
  std::vector<Pattern> patterns_ GUARDED_BY(mu_);
};

// URL scope of the HTTP service: allow objects {"url": pattern}; a pattern is an origin
// ("http://127.0.0.1:5212": every path under it), or ends in "*" (prefix match, e.g. "https://*").
class UrlScope {
 public:
  UrlScope() = default;
  explicit UrlScope(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
  static UrlScope from_allow(const ojson& allow_list);
  bool allows(const std::string& url) const;
  bool empty() const { return patterns_.empty(); }

 private:
  std::vector<std::string> patterns_;
};

}  // namespace kelvro::fw
