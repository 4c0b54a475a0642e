#include "path_arg.hpp"

#include "kelvro/fw/app.hpp"
#include "kelvro/fw/command_service.hpp"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace kelvro::fw {

namespace stdfs = std::filesystem;

std::string os_error(const std::string& what, const std::string& path, int err) {
  return "failed to " + what + " '" + path + "': " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

std::string name_arg(const ServiceCall& c, const char* key) {
  auto p = str_arg(c, key);
  if (p.find('\0') != std::string::npos)
    throw ServiceError(std::string("invalid args for command ") + c.command + ": `" + key +
                       "` contains a NUL character");
  return p;
}

std::string read_all(beneath::Fd fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) throw ServiceError(os_error("read", path, EISDIR));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ServiceError(os_error("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void drop_byte_order_mark(std::string& text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
}

std::string read_text(const Resolver& r, const Target& t, std::optional<std::uint64_t> max_bytes) {
  auto too_large = [&] {
    return ServiceError("the file '" + t.shown + "' holds more than " + std::to_string(*max_bytes) + " bytes");
  };
  auto fd = r.open_file(t, O_RDONLY, 0, "read");
  struct stat st {};
  if (max_bytes && ::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > *max_bytes)
    throw too_large();
  auto text = read_all(std::move(fd), t.shown);
  // (The file may have grown since.)
  if (max_bytes && text.size() > *max_bytes) throw too_large();
  drop_byte_order_mark(text);
  return text;
}

namespace {

void mark_too_long(Target& t) {
  t.too_long = t.shown.size() >= PATH_MAX || (t.loc.top / t.loc.rel).native().size() >= PATH_MAX;
  for (const auto& part : stdfs::path(t.shown))
    if (part.native().size() > NAME_MAX) t.too_long = true;
}

// True when `inner` is `outer` or lies below it (both lexically normal and absolute).
bool within(const stdfs::path& inner, const stdfs::path& outer) {
  auto rel = inner.lexically_relative(outer);
  if (rel.empty()) return false;
  if (rel == ".") return true;
  return *rel.begin() != "..";
}

}  // namespace

PathArgs::PathArgs(App& app, beneath::Walk walk) : app_(app), resolver_(walk) {}

PathArgs::PathArgs(App& app) : PathArgs(app, beneath::Walk{}) {}

std::optional<std::string> PathArgs::workdir_arg(const ServiceCall& c) const {
  auto it = c.args.find("workdir");
  if (it == c.args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw ServiceError(std::string("invalid args for command ") + c.command + ": `workdir` must be a string");
  return name_arg(c, "workdir");
}

// Where `p` lies below the working folder `dir` as written ("." and ".." folded first): the
// folder's canonical form as the top and the rest as written, or nullopt when the path is not
// below it or the folder lies outside the scope.
std::optional<FsScope::Location> PathArgs::below_workdir(const std::string& p, const std::string& dir) const {
  auto plain = [](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return stdfs::path(s).lexically_normal();
  };
  stdfs::path path = plain(p), folder = plain(dir);
  if (!path.is_absolute() || !folder.is_absolute()) return std::nullopt;
  auto rel = path.lexically_relative(folder);
  if (rel.empty()) return std::nullopt;
  if (rel == ".") rel.clear();
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  auto loc = app_.fs_scope().locate(folder);
  if (!loc || loc->exact) return std::nullopt;
  return FsScope::Location{.top = loc->rel.empty() ? loc->top : loc->top / loc->rel, .rel = std::move(rel)};
}

std::optional<std::vector<stdfs::path>> PathArgs::fenced_below(const stdfs::path& top, PathUse::Access access) const {
  const auto& paths = app_.paths();
  struct Own {
    std::optional<stdfs::path> dir;
    // Refused to reads as well as to changes. The documents' application folder is refused
    // to changes only: the tools read the library's files there by name.
    bool reads;
    // A working folder below it is a conversation's own (the documents' application folder
    // holds them), so what lies below that folder is the conversation's to change.
    bool holds_workdirs;
  };
  const Own own[] = {
      {paths.app_config_dir(), true, false},
      {paths.app_local_data_dir(), true, false},
      {paths.app_cache_dir(), true, false},
      {paths.app_state_dir(), true, false},
      {paths.document_dir() ? std::optional(*paths.document_dir() / "kelvro") : std::nullopt, false, true},
  };
  std::vector<stdfs::path> fenced;
  for (const auto& o : own) {
    if (!o.dir || (access == PathUse::Access::Read && !o.reads)) continue;
    auto canon = FsScope::canonical(*o.dir).value_or(o.dir->lexically_normal());
    if (within(top, canon) && !o.holds_workdirs) return std::nullopt;
    if (within(canon, top)) {
      auto rel = canon.lexically_relative(top);
      if (rel == ".") rel.clear();
      fenced.push_back(rel);
    }
  }
  return fenced;
}

void PathArgs::fence(Target& t, const ServiceCall& c, const PathUse& use) const {
  auto fenced = fenced_below(t.loc.top, use.access);
  if (!fenced) throw ServiceError(scope_refusal("path", t.shown));
  t.inside = beneath::Inside{.no_links = t.loc.exact || bool_arg(c, "noLinks", false),
                             .writes = use.access == PathUse::Access::Write,
                             .fenced = std::move(*fenced)};
}

Target PathArgs::path(const ServiceCall& c, const char* key, const PathUse& use) const {
  auto p = name_arg(c, key);
  auto dir = workdir_arg(c);
  if (!dir) {
    auto t = path_of(p, use);
    // A tool's read of a file it was handed by name keeps out of the application's folders
    // as the reads below a working folder do.
    if (!bool_arg(c, "ownFolders", true)) fence(t, c, use);
    return t;
  }
  auto below = below_workdir(p, *dir);
  if (!below) {
    if (!use.elsewhere_in_scope) throw ServiceError(scope_refusal("path", p));
    return path_of(p, use);
  }
  Target t{p, std::move(*below)};
  fence(t, c, use);
  mark_too_long(t);
  return t;
}

Target PathArgs::path_of(const std::string& p, const PathUse& use) const {
  // The system would see the name cut short at a NUL: not the name that was checked.
  if (p.find('\0') != std::string::npos) throw ServiceError(scope_refusal("path", p));
  auto loc = app_.fs_scope().locate(p, use.link_itself ? FsScope::LastName::as_it_stands : FsScope::LastName::resolved);
  if (!loc || (loc->read_only && use.access == PathUse::Access::Write)) throw ServiceError(scope_refusal("path", p));
  if (use.creates) {
    struct stat lst {
    }, st{};
    if (::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && ::stat(p.c_str(), &st) != 0)
      throw ServiceError(scope_refusal("path", p));
  }
  Target t{p, std::move(*loc)};
  mark_too_long(t);
  return t;
}

bool PathArgs::final_link_leads_out(const ServiceCall& c) const {
  auto it = c.args.find("path");
  if (it == c.args.end() || !it->is_string() || c.args.contains("workdir")) return false;
  const auto& p = it->get_ref<const std::string&>();
  if (p.find('\0') != std::string::npos) return false;
  struct stat lst {};
  return ::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) &&
         app_.fs_scope().locate(p, FsScope::LastName::as_it_stands).has_value();
}

}  // namespace kelvro::fw
