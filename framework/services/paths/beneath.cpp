#include "beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

namespace kelvro::fw::beneath {

namespace stdfs = std::filesystem;

namespace {

[[noreturn]] void fail(int err, bool escape = false) { throw Error{err, escape}; }

// The error of a failed openat2: a path that would leave the folder, or meet a link where
// none may be followed, is an escape.
[[noreturn]] void fail_resolve(int err) { fail(err, err == EXDEV || err == ELOOP); }

long raw_openat2(int dir, const char* path, std::uint64_t flags, std::uint64_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.mode = mode;
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    // A rename elsewhere during the walk can make the kernel ask for a retry.
    if (fd < 0 && (errno == EAGAIN || errno == EINTR) && attempt < 64) continue;
    return fd;
  }
}

std::vector<std::string> components(const stdfs::path& rel) {
  std::vector<std::string> out;
  for (const auto& c : rel) {
    auto s = c.string();
    if (s.empty() || s == "." || s == "/") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// One folder step of the component walk: `name` below `dir`, never through a link.
Fd step_into(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Fd(fd);
  int err = errno;
  if (err == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) fail(ELOOP, true);
  }
  fail(err);
}

Fd dup_fd(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) fail(errno);
  return Fd(d);
}

std::uint64_t mode_for(int flags, mode_t mode) { return (flags & (O_CREAT | O_TMPFILE)) ? mode : 0; }

}  // namespace

bool is_link(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

bool have_openat2() {
  static const bool have = [] {
    long fd = raw_openat2(AT_FDCWD, "/", O_PATH | O_CLOEXEC, 0, 0);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return true;
    }
    return errno != ENOSYS;
  }();
  return have;
}

Fd open_top(const stdfs::path& dir) {
  if (!dir.is_absolute()) fail(EINVAL);
  if (have_openat2()) {
    long fd = raw_openat2(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                          RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd < 0) fail_resolve(errno);
    return Fd(static_cast<int>(fd));
  }
  int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) fail(errno);
  Fd cur(root);
  for (const auto& name : components(dir.relative_path())) cur = step_into(cur.get(), name);
  return cur;
}

Fd open_below(int top, const stdfs::path& rel, int flags, mode_t mode, const Walk& walk) {
  auto parts = components(rel);
  for (const auto& p : parts)
    if (p == "..") fail(EXDEV, true);
  if (have_openat2()) {
    std::string path;
    for (const auto& p : parts) path += (path.empty() ? "" : "/") + p;
    if (path.empty()) path.push_back('.');
    std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (walk.no_links ? RESOLVE_NO_SYMLINKS : 0);
    long fd =
        raw_openat2(top, path.c_str(), static_cast<std::uint64_t>(flags | O_CLOEXEC), mode_for(flags, mode), resolve);
    if (fd < 0) fail_resolve(errno);
    return Fd(static_cast<int>(fd));
  }
  // One name at a time, a link followed while it stays below `top` as the kernel would.
  Inside how;
  how.no_links = walk.no_links;
  for (int attempt = 0;; ++attempt) {
    auto at = resolve_inside(top, rel, (flags & O_NOFOLLOW) ? Last::entry_itself : Last::follow_link, how);
    int fd = ::openat(at.dir.get(), at.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    int err = errno;
    // O_NOFOLLOW on a final link (one put there since the walk, or one not to be followed).
    struct stat st {};
    const bool seen = ::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (err == ELOOP || (seen && S_ISLNK(st.st_mode))) fail(ELOOP, true);
    if (err != ENOTDIR && err != EINVAL) fail(err);
    // The entry changed between the walk and the open: once more, then it is refused.
    if (attempt == 0) continue;
    if (seen && S_ISDIR(st.st_mode)) fail(ELOOP, true);
    fail(err);
  }
}

Fd make_dirs(int top, const stdfs::path& rel, const Walk& walk) {
  Walk strict = walk;
  strict.no_links = true;
  Fd cur = dup_fd(top);
  for (const auto& name : components(rel)) {
    if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST) fail(errno);
    try {
      cur = open_below(cur.get(), name, O_PATH | O_DIRECTORY, 0, strict);
    } catch (const Error& e) {
      if (e.err == ENOTDIR && !e.escape) fail(EEXIST);
      throw;
    }
  }
  return cur;
}

namespace {

// The name of a repository's own folder, in any letter case.
bool is_git_folder_name(const std::string& name) {
  if (name.size() != 4 || name[0] != '.') return false;
  for (std::size_t i = 1; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != "git"[i - 1]) return false;
  return true;
}

// The target of the link `name` in `dir`; nullopt when the entry is no link (any more).
std::optional<std::string> read_link(int dir, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0 && (errno == EINVAL || errno == ENOENT)) return std::nullopt;
    if (n < 0) fail(errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Links expanded in one walk at most, as the kernel allows.
constexpr int kMaxLinks = 40;

}  // namespace

Found resolve_inside(int top, const stdfs::path& rel, Last last_name, const Inside& how) {
  const bool follow_final = last_name == Last::follow_link;
  const bool make_dirs = last_name == Last::make_folders;
  // The folders entered below `top`, innermost last: ".." goes back to the one before, never
  // through the file system.
  auto parts = components(rel);
  std::deque<std::string> todo(parts.begin(), parts.end());
  auto todo_front = [&](const std::string& name) { todo.push_front(name); };
  std::vector<Fd> entered;
  std::vector<std::string> names;  // the names of the folders entered, for the fenced ones
  auto here = [&] { return entered.empty() ? top : entered.back().get(); };
  auto fenced = [&](const std::string& name) {
    stdfs::path at;
    for (const auto& n : names) at /= n;
    at /= name;
    for (const auto& f : how.fenced) {
      auto rel = at.lexically_relative(f);
      if (f.empty() || rel == "." || (!rel.empty() && *rel.begin() != "..")) return true;
    }
    return false;
  };
  auto guard = [&](const std::string& name) {
    if (how.writes && is_git_folder_name(name)) fail(EACCES, true);
    if (!how.fenced.empty() && fenced(name)) fail(EACCES, true);
  };
  // An entry that changes kind between two looks (a folder swapped for a link, and back) is
  // looked at once more; when it keeps changing, the way is refused.
  int changes = 0;
  auto changed = [&](const std::string& name) {
    if (++changes > 1) fail(ELOOP, true);
    todo_front(name);
  };
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (entered.empty()) fail(EXDEV, true);
      entered.pop_back();
      names.pop_back();
      continue;
    }
    guard(name);
    const bool last = todo.empty();
    if (last && !follow_final && !make_dirs) return Found{dup_fd(here()), name};
    struct stat st {};
    if (::fstatat(here(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) fail(errno);
      if (last && !make_dirs) return Found{dup_fd(here()), name};
      if (!make_dirs) {
        // Nothing below a missing folder is reached, but a name that may not be written is
        // refused all the same.
        for (const auto& rest : todo) guard(rest);
        fail(ENOENT);
      }
      for (const auto& rest : todo) guard(rest);
      if (::mkdirat(here(), name.c_str(), 0777) != 0 && errno != EEXIST) fail(errno);
      if (::fstatat(here(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (how.no_links) {
        if (last && !make_dirs) return Found{dup_fd(here()), name};
        fail(ELOOP, true);
      }
      if (++links > kMaxLinks) fail(ELOOP);
      auto target = read_link(here(), name);
      if (!target) {
        changed(name);
        continue;
      }
      if (target->empty()) fail(ENOENT);
      if (target->front() == '/') fail(EXDEV, true);
      auto more = components(*target);
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    if (last && !make_dirs) return Found{dup_fd(here()), name};
    if (!S_ISDIR(st.st_mode)) fail(make_dirs ? EEXIST : ENOTDIR);
    int fd = ::openat(here(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Swapped for a link (or a file) since it was looked at.
      if (errno == ELOOP || errno == ENOTDIR) {
        changed(name);
        continue;
      }
      fail(errno);
    }
    entered.emplace_back(fd);
    names.push_back(name);
  }
  return Found{dup_fd(here()), "."};
}

int remove_tree(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not a folder (or a link to one): the entry itself goes.
    if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
    return errno;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return err;
  }
  // The names first, then the removals: the listing is not changed while it is read.
  std::vector<std::pair<std::string, unsigned char>> entries;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.emplace_back(e->d_name, e->d_type);
  }
  int err = errno;
  for (const auto& [child, type] : entries) {
    if (err) break;
    if (type != DT_DIR && type != DT_UNKNOWN) {
      if (::unlinkat(::dirfd(d), child.c_str(), 0) == 0 || errno == ENOENT) continue;
      // Swapped for a folder since it was listed.
      if (errno != EISDIR) {
        err = errno;
        break;
      }
    }
    int e = remove_tree(::dirfd(d), child);
    if (e && e != ENOENT) err = e;
  }
  ::closedir(d);
  if (err) return err;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace kelvro::fw::beneath
