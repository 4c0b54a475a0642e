#include "beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

Fd open_top(const stdfs::path& dir, const Walk& walk) {
  if (!dir.is_absolute()) fail(EINVAL);
  if (walk.use_openat2 && have_openat2()) {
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
  if (walk.use_openat2 && have_openat2()) {
    std::string path;
    for (const auto& p : parts) path += (path.empty() ? "" : "/") + p;
    if (path.empty()) path.push_back('.');
    std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (walk.no_links ? RESOLVE_NO_SYMLINKS : 0);
    long fd =
        raw_openat2(top, path.c_str(), static_cast<std::uint64_t>(flags | O_CLOEXEC), mode_for(flags, mode), resolve);
    if (fd < 0) fail_resolve(errno);
    return Fd(static_cast<int>(fd));
  }
  // One component at a time; no link is followed at all.
  if (parts.empty()) {
    int fd = ::openat(top, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) fail(errno);
    return Fd(fd);
  }
  Fd cur;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) cur = step_into(cur ? cur.get() : top, parts[i]);
  int dir = cur ? cur.get() : top;
  int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW on a final link; a folder required and a link found.
    if (err == ELOOP) fail(err, true);
    if (err == ENOTDIR) {
      struct stat st {};
      if (::fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) fail(ELOOP, true);
    }
    fail(err);
  }
  return Fd(fd);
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
