/*
 * Decides whether a file path or a URL falls inside what has been granted. Path grants, from the
 * allow list or added later, are reduced to canonical absolute form and kept in one list under a
 * mutex. A lookup reduces its path the same way, then picks the best matching grant and returns a
 * top folder plus a relative rest. URL patterns stay as text and are interpreted at each check
 * against the URL's parsed scheme, host and port.
 */
#include "kelvro/fw/scope.hpp"

#include "kelvro/fw/paths.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace kelvro::fw {

namespace stdfs = std::filesystem;

namespace {

std::optional<stdfs::path> weakly(const stdfs::path& p, std::error_code& ec) {
  auto c = stdfs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

// Yields an absolute path with links resolved as far as the system can, or nothing for a relative
// path or another resolution error. Grants and lookups both go through here, which is what makes
// their results comparable.
std::optional<stdfs::path> FsScope::canonical(const stdfs::path& p) {
  if (!p.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto c = weakly(p, ec);
  if (!c && ec.value() == ENAMETOOLONG) {
    // The longest leading part the system resolves (a longer part fails whenever a shorter
    // one does), then the rest as written.
    const auto rel = p.relative_path();
    std::vector<stdfs::path> parts(rel.begin(), rel.end());
    std::size_t lo = 0, hi = parts.size();  // parts[0, lo) resolve; parts[0, hi] do not
    auto head = [&](std::size_t n) {
      stdfs::path h = p.root_path();
      for (std::size_t i = 0; i < n; ++i) h /= parts[i];
      return h;
    };
    // Binary search that keeps both bounds true. With five parts of which the fourth is too long,
    // mid runs 2, 3, 4 and lo ends at 3, so the last two parts are appended unresolved.
    while (lo + 1 < hi) {
      auto mid = (lo + hi) / 2;
      std::error_code e;
      if (weakly(head(mid), e))
        lo = mid;
      else
        hi = mid;
    }
    std::error_code e;
    c = weakly(head(lo), e);
    if (!c) return std::nullopt;
    for (std::size_t i = lo; i < parts.size(); ++i) *c /= parts[i];
  }
  if (!c) return std::nullopt;
  // Normalizing folds "." and ".." left in an unresolved tail. Trailing slashes go too, so "/a/b/"
  // and "/a/b" compare equal, while the size test keeps the root "/".
  auto s = c->lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return stdfs::path(s);
}

namespace {

// Compares whole components, not characters: "/data/app" holds "/data/app/x" and itself, but not
// "/data/app2".
bool is_within(const stdfs::path& base, const stdfs::path& p) {
  auto b = base.begin(), be = base.end();
  auto i = p.begin(), ie = p.end();
  for (; b != be; ++b, ++i) {
    if (b->empty()) continue;  // a trailing separator
    if (i == ie || *i != *b) return false;
  }
  return true;
}

// Replaces the first occurrence of each variable. A variable that is absent costs nothing, but one
// that is present without a known folder empties the whole result.
std::string expand_vars(std::string s, const Paths& paths) {
  auto sub = [&](const std::string& var, const std::optional<stdfs::path>& v) {
    auto pos = s.find(var);
    if (pos == std::string::npos) return true;
    if (!v) return false;
    s.replace(pos, var.size(), v->string());
    return true;
  };
  if (!sub("$DOCUMENT", paths.document_dir())) return {};
  if (!sub("$APPLOCALDATA", paths.app_local_data_dir())) return {};
  if (!sub("$APPCONFIG", paths.app_config_dir())) return {};
  if (!sub("$TEMP", std::optional<stdfs::path>(paths.temp_dir()))) return {};
  return s;
}

}  // namespace

FsScope::FsScope(const ojson& allow_list, const Paths& paths) {
  if (!allow_list.is_array()) return;
  for (const auto& entry : allow_list) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
    std::string pattern = expand_vars(entry["path"].get<std::string>(), paths);
    if (pattern.empty()) continue;  // a folder that cannot be resolved grants nothing
    bool recursive = false;
    if (pattern.size() >= 3 && pattern.compare(pattern.size() - 3, 3, "/**") == 0) {
      recursive = true;
      pattern.resize(pattern.size() - 3);
    }
    if (auto c = canonical(pattern)) add({.base = *c, .recursive = recursive});
  }
}

// Keeps one entry per base. Merging only widens: either grant can make it recursive, and it stays
// read-only only if both are.
void FsScope::add(Pattern pattern) {
  Lock lk(mu_);
  for (auto& p : patterns_) {
    if (p.base == pattern.base) {
      p.recursive = p.recursive || pattern.recursive;
      p.read_only = p.read_only && pattern.read_only;
      return;
    }
  }
  patterns_.push_back(std::move(pattern));
}

std::optional<FsScope::Location> FsScope::locate(const stdfs::path& path, LastName last) const {
  std::optional<stdfs::path> c;
  auto name = path.filename();
  // Resolves just the parent, so a link in last position is located as itself, not as its target.
  // Names such as ".." have no entry of their own and take the full resolution below.
  if (last == LastName::as_it_stands && !name.empty() && name != "." && name != "..") {
    auto parent = canonical(path.parent_path());
    if (parent) c = *parent / name;
  } else {
    c = canonical(path);
  }
  if (!c) return std::nullopt;
  Lock lk(mu_);
  // Points into patterns_, so it is valid only while the lock is held; the returned Location is
  // built before the lock is released.
  const Pattern* best = nullptr;
  for (const auto& p : patterns_) {
    bool match = p.recursive ? is_within(p.base, *c) : p.base == *c;
    // The folder nearest to the path, and a folder rather than one entry.
    if (match && (!best || (p.recursive && !best->recursive) ||
                  (p.recursive == best->recursive && p.base.native().size() > best->base.native().size())))
      best = &p;
  }
  if (!best) return std::nullopt;
  // A grant for "/a/f.txt" is reported as top "/a" with rel "f.txt", so both kinds of grant give a
  // folder to start from.
  if (!best->recursive)
    return Location{
        .top = best->base.parent_path(), .rel = best->base.filename(), .exact = true, .read_only = best->read_only};
  auto rel = c->lexically_relative(best->base);
  // The granted folder itself is reported as an empty rel.
  if (rel == ".") rel.clear();
  return Location{.top = best->base, .rel = std::move(rel), .read_only = best->read_only};
}

void FsScope::allow_directory(const stdfs::path& dir) {
  auto c = canonical(dir);
  if (!c) throw std::runtime_error("path is not absolute: " + dir.string());
  add({.base = *c, .recursive = true});
}

void FsScope::allow_file(const stdfs::path& file) {
  auto c = canonical(file);
  if (!c) throw std::runtime_error("path is not absolute: " + file.string());
  add({.base = *c});
}

// Grants the entry under its own name without following it if it is a link, matching lookups made
// with LastName::as_it_stands.
void FsScope::allow_read_file(const stdfs::path& file) {
  auto name = file.filename();
  if (!file.is_absolute() || name.empty() || name == "." || name == "..")
    throw std::runtime_error("not an absolute file path: " + file.string());
  auto parent = canonical(file.parent_path());
  if (!parent) throw std::runtime_error("path is not absolute: " + file.string());
  add({.base = *parent / name, .read_only = true});
}

UrlScope UrlScope::from_allow(const ojson& allow_list) {
  std::vector<std::string> pats;
  if (allow_list.is_array())
    for (const auto& e : allow_list)
      if (e.is_object() && e.contains("url") && e["url"].is_string()) pats.push_back(e["url"].get<std::string>());
  return UrlScope(std::move(pats));
}

namespace {

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> parse_url(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      UrlParts p{scheme, host, port};
      std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), ::tolower);
      std::transform(p.host.begin(), p.host.end(), p.host.begin(), ::tolower);
      out = std::move(p);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(h);
  return out;
}

// A star first tries to match nothing, then takes one character and tries again: for "a*c" on
// "abc" it skips "b" and then matches "c". The whole text must match.
bool glob_match(const char* pat, const char* s) {
  if (*pat == 0) return *s == 0;
  if (*pat == '*') return glob_match(pat + 1, s) || (*s && glob_match(pat, s + 1));
  return *s == *pat && glob_match(pat + 1, s + 1);
}

}  // namespace

// A URL that does not parse is refused, and so is one that no pattern accepts.
bool UrlScope::allows(const std::string& url) const {
  auto u = parse_url(url);
  if (!u) return false;
  for (const auto& pat : patterns_) {
    auto sep = pat.find("://");
    if (sep == std::string::npos) continue;
    std::string rest = pat.substr(sep + 3);
    if (rest == "*") {
      std::string scheme = pat.substr(0, sep);
      std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
      if (scheme == u->scheme) return true;
      continue;
    }
    if (pat.find('*') == std::string::npos) {
      // An origin, optionally with a path prefix.
      auto p = parse_url(pat);
      if (!p || p->scheme != u->scheme || p->host != u->host || p->port != u->port) continue;
      auto path_pos = rest.find('/');
      if (path_pos == std::string::npos) return true;
      std::string prefix = rest.substr(path_pos);
      auto upath_pos = url.find('/', url.find("://") + 3);
      std::string upath = upath_pos == std::string::npos ? "/" : url.substr(upath_pos);
      if (upath.rfind(prefix, 0) == 0) return true;
      continue;
    }
    if (glob_match(pat.c_str(), url.c_str())) return true;
  }
  return false;
}

}  // namespace kelvro::fw
