// The file-system service ("fs"). Every path argument must lie inside the file-system scope
// (checked on its canonical form, so ".." and symbolic links cannot lead out) before anything
// happens, and the operation then reaches it from the allowed folder in one step, so that a
// folder changed on disk after the check cannot lead out either. `remove` and `rename` act on
// a final link itself. Bytes travel as Base64 text (a JSON list of byte values is accepted as
// well).
//
//   exists {path} -> bool                      mkdir {path, recursive?} -> null
//   read_dir {path} -> [{name, isDirectory, isFile, isSymlink}]
//   read_file {path} -> Base64 text            read_text_file {path} -> text
//   read_text_file {path, maxBytes} -> text: at most maxBytes bytes (64 MiB at most) from
//     the start, a character the limit would cut left out
//   write_file {path, data, append?} -> null   write_text_file {path, contents, append?} -> null
//   remove {path, recursive?} -> null          rename {oldPath, newPath} -> null
//   copy_file {fromPath, toPath} -> null       stat {path} -> {size, mtime, ctime, isFile, isDirectory, isSymlink}
//   copy_file {fromPath, toPath, digest: "sha256"} -> {sha256, size}: the SHA-256 (lower-case hex)
//     and size of the bytes the copy received, computed while copying
//   copy_file {fromPath, toPath, workdir, toScope: true}: the target may lie elsewhere in the
//     scope, as the source always may
//   open {path, append?} -> handle             write {rid, data?, close?} -> null
//   scan_modified {path, since, ignoreDirs?, ignoreSuffixes?, maxFileBytes?, maxFiles?, maxTotalBytes?}
//       -> {files: [{path, size}], stoppedBy: null | "files" | "bytes"}
//   find_nearest_text_file {path, names, parents} -> {path, contents} | null (fs_nearest.hpp)
// `open` and `write` are the streamed write: chunks are appended in the order the page sends
// them, and `close: true` (with or without a last chunk) releases the handle.
//
// Every command also takes `workdir` (an absolute folder of the scope) and `noLinks`: the path
// must then lie below that folder as written, and it is resolved below it one name at a time,
// a link followed only while it stays inside (with `noLinks`, none at all; a final link is the
// entry itself). The commands that change something refuse, below such a folder, a way that
// leads into a folder ".git"; `exists` asks the same of its path when given `write: true`.
#include "services.hpp"

#include "base64.hpp"
#include "beneath.hpp"
#include "fs_nearest.hpp"
#include "ignore_match.hpp"
#include "kelvro/fw/command_service.hpp"
#include "kelvro/fw/guarded.hpp"
#include "path_arg.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

namespace kelvro::fw {

namespace {

namespace stdfs = std::filesystem;

// Bytes of a `data` argument: Base64 text, or a JSON list of byte values.
std::string bytes_arg(const ServiceCall& c, const char* key) {
  auto it = c.args.find(key);
  if (it == c.args.end() || it->is_null())
    throw ServiceError(std::string("invalid args for command ") + c.command + ": missing `" + key + "`");
  if (it->is_string()) {
    auto bytes = base64::decode(it->get_ref<const std::string&>());
    if (!bytes)
      throw ServiceError(std::string("invalid args for command ") + c.command + ": `" + key + "` is not valid Base64");
    return std::move(*bytes);
  }
  if (it->is_array()) {
    std::string out;
    out.reserve(it->size());
    for (const auto& b : *it) {
      if (!(b.is_number_unsigned() || b.is_number_integer()) || b.get<std::int64_t>() < 0 ||
          b.get<std::int64_t>() > 255)
        throw ServiceError(std::string("invalid args for command ") + c.command + ": `" + key +
                           "` must hold byte values (integers 0 to 255)");
      out.push_back(static_cast<char>(b.get<std::int64_t>()));
    }
    return out;
  }
  throw ServiceError(std::string("invalid args for command ") + c.command + ": `" + key +
                     "` must be Base64 text or a list of bytes");
}

void write_all(int fd, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ServiceError(os_error("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

// At most `max` bytes from the start; a character that the limit would cut is left out whole.
std::string read_head(beneath::Fd fd, const std::string& path, std::uint64_t max) {
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) throw ServiceError(os_error("read", path, EISDIR));
  std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(max, 64u << 20)), '\0');
  const std::size_t want = text.size();
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd.get(), text.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ServiceError(os_error("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (got == want) {
    std::size_t back = 0;
    while (back < 3 && back < text.size() && (static_cast<unsigned char>(text[text.size() - 1 - back]) & 0xC0) == 0x80)
      ++back;
    if (back < text.size()) {
      auto lead = static_cast<unsigned char>(text[text.size() - 1 - back]);
      std::size_t len = lead < 0xC0 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (len > back + 1) text.resize(text.size() - 1 - back);
    }
  }
  return text;
}

beneath::Fd open_for_write(const Resolver& r, const Target& t, bool append) {
  return r.open_file(t, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666, "open");
}

void write_file(const Resolver& r, const Target& t, const std::string& data, bool append) {
  auto fd = open_for_write(r, t, append);
  write_all(fd.get(), data, t.shown);
  if (::close(fd.release()) != 0) throw ServiceError(os_error("write", t.shown, errno));
}

// Copies a regular file; with `digest` given, hashes the bytes as they pass and answers their
// count, so the copy is exactly what the digest names even when the source changes meanwhile.
std::uint64_t copy_file(const Resolver& r, const Target& from, const Target& to,
                        crypto_hash_sha256_state* digest = nullptr) {
  auto describe = [&](int err) {
    return "failed to copy '" + from.shown + "' to '" + to.shown + "': " + std::strerror(err);
  };
  auto failure = [&](int err) { return ServiceError(describe(err)); };
  auto in = r.open_file(from, O_RDONLY, 0, "copy", describe);
  struct stat src {
  }, dst{};
  if (::fstat(in.get(), &src) != 0) throw failure(errno);
  if (!S_ISREG(src.st_mode)) throw failure(S_ISDIR(src.st_mode) ? EISDIR : EINVAL);
  auto out = r.open_file(to, O_WRONLY | O_CREAT, src.st_mode & 0777, "copy", describe);
  if (::fstat(out.get(), &dst) != 0) throw failure(errno);
  // Truncating the source itself would lose it.
  if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) throw failure(EEXIST);
  if (::ftruncate(out.get(), 0) != 0) throw failure(errno);
  std::uint64_t copied = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure(errno);
    }
    if (n == 0) break;
    if (digest)
      crypto_hash_sha256_update(digest, reinterpret_cast<const unsigned char*>(buf),
                                static_cast<unsigned long long>(n));
    copied += static_cast<std::uint64_t>(n);
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw failure(errno);
      }
      off += w;
    }
  }
  if (::fchmod(out.get(), src.st_mode & 07777) != 0) throw failure(errno);
  if (::close(out.release()) != 0) throw failure(errno);
  return copied;
}

ojson entry_kind(const char* name, unsigned char type, int dir) {
  bool is_dir = type == DT_DIR, is_file = type == DT_REG, is_link = type == DT_LNK;
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      is_dir = S_ISDIR(st.st_mode);
      is_file = S_ISREG(st.st_mode);
      is_link = S_ISLNK(st.st_mode);
    }
  }
  ojson e = ojson::object();
  e["name"] = name;
  e["isDirectory"] = is_dir;
  e["isFile"] = is_file;
  e["isSymlink"] = is_link;
  return e;
}

// A file time in epoch milliseconds.
std::int64_t epoch_ms(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// When a file last changed as far as the system can tell: its modification time, or the
// later status change that comes with every write, rename and link, and that no program can
// set back (tar, cp -p and touch -d set the modification time only).
std::int64_t changed_ms(const struct stat& st) { return std::max(epoch_ms(st.st_mtim), epoch_ms(st.st_ctim)); }

// ---- scan_modified ---------------------------------------------------------------------------

// What one scan looks for, and what it found.
struct ModifiedScan {
  double since = 0;
  // Both lists compare A-Z without case (ignore_match.hpp).
  std::vector<std::string> ignore_dirs;      // "node_modules/": a folder of that name at any depth
  std::vector<std::string> ignore_suffixes;  // ".db": a file whose name ends with one
  std::optional<std::uint64_t> max_file_bytes, max_files, max_total_bytes;
  // The application's own folders below the scanned one (relative to it): passed over.
  std::vector<std::string> fenced;
  ojson files = ojson::array();
  std::uint64_t total = 0;
  const char* stopped_by = nullptr;

  // Walks the folder open at `dir` (taking it over) depth-first in the order the system lists
  // it. Links are never followed and other kinds than files and folders are passed over.
  // Answers true when a limit stopped the whole walk.
  bool walk(int dir, const std::string& shown, const std::string& rel) {
    DIR* d = ::fdopendir(dir);
    if (!d) {
      ::close(dir);
      return false;  // a folder that cannot be listed is passed over
    }
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    const int fd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      // A name with "\" stands for another path in the page's notation.
      if (std::strchr(name, '\\')) continue;
      unsigned char type = e->d_type;
      struct stat st {};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type != DT_DIR && type != DT_REG) continue;
      const std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + name;
      if (ignore_match::ignored(child_rel, type == DT_DIR, ignore_dirs, ignore_suffixes)) continue;
      const std::string child_shown = shown + "/" + name;
      // A path the other calls of this service refuse as too long is passed over here too.
      if (child_shown.size() >= PATH_MAX) continue;
      if (type == DT_DIR) {
        if (std::find(fenced.begin(), fenced.end(), child_rel) != fenced.end()) continue;
        int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        if (walk(sub, child_shown, child_rel)) return true;
        continue;
      }
      if (!have_stat && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      if (static_cast<double>(changed_ms(st)) <= since) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (max_file_bytes && size > *max_file_bytes) continue;
      total += size;
      if (max_total_bytes && total > *max_total_bytes) {
        stopped_by = "bytes";
        return true;
      }
      ojson f = ojson::object();
      f["path"] = child_shown;
      f["size"] = size;
      files.push_back(std::move(f));
      if (max_files && files.size() >= *max_files) {
        stopped_by = "files";
        return true;
      }
    }
    return false;
  }
};

std::vector<std::string> text_list_arg(const ServiceCall& c, const char* key) {
  std::vector<std::string> out;
  auto it = c.args.find(key);
  if (it == c.args.end() || it->is_null()) return out;
  if (!it->is_array())
    throw ServiceError(std::string("invalid args for command ") + c.command + ": `" + key +
                       "` must be a list of texts");
  for (const auto& v : *it) {
    if (!v.is_string())
      throw ServiceError(std::string("invalid args for command ") + c.command + ": `" + key +
                         "` must be a list of texts");
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::optional<std::uint64_t> count_arg(const ServiceCall& c, const char* key) {
  auto it = c.args.find(key);
  if (it == c.args.end() || it->is_null()) return std::nullopt;
  if (!(it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
    throw ServiceError(std::string("invalid args for command ") + c.command + ": `" + key +
                       "` must be a non-negative integer");
  return it->get<std::uint64_t>();
}

// Each handler builds its blocking operation in a statement of its own and only then awaits
// it: GCC 12 destroys a closure that is a temporary inside a co_await expression twice.
class FsService final : public CommandService {
 public:
  explicit FsService(App& app) : CommandService("fs"), args_(app) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    struct Async {
      const char* name;
      awaitable<ojson> (FsService::*fn)(ServiceCall&);
    };
    struct Sync {
      const char* name;
      ojson (FsService::*fn)(ServiceCall&);
    };
    static constexpr Async kAsync[] = {
        {"exists", &FsService::exists_},
        {"mkdir", &FsService::mkdir_},
        {"read_dir", &FsService::read_dir},
        {"read_file", &FsService::read_file},
        {"read_text_file", &FsService::read_text_file},
        {"write_file", &FsService::write_file_},
        {"write_text_file", &FsService::write_text_file},
        {"remove", &FsService::remove_},
        {"rename", &FsService::rename_},
        {"copy_file", &FsService::copy},
        {"stat", &FsService::stat_},
        {"scan_modified", &FsService::scan_modified},
        {"find_nearest_text_file", &FsService::find_nearest_text_file},
    };
    // The streamed write runs on the event-loop thread so that the chunks of one handle are
    // written in the order they arrive.
    static constexpr Sync kSync[] = {
        {"open", &FsService::open_stream},
        {"write", &FsService::write_stream},
    };
    for (const auto& h : kAsync) on_async(h.name, [this, fn = h.fn](ServiceCall& c) { return (this->*fn)(c); });
    for (const auto& h : kSync) on(h.name, [this, fn = h.fn](ServiceCall& c) { return (this->*fn)(c); });
  }

  ~FsService() override {
    Lock lk(mu_);
    for (auto& [rid, h] : handles_) ::close(h.fd);
  }

 private:
  awaitable<ojson> exists_(ServiceCall& c) {
    const Resolver* r = &args_.resolver();
    auto access = bool_arg(c, "write", false) ? PathUse::write() : PathUse::read();
    std::optional<Target> found;
    try {
      found = args_.path(c, "path", access);
    } catch (const ServiceError&) {
      if (!args_.final_link_leads_out(c)) throw;
    }
    if (!found) co_return false;
    auto t = std::move(*found);
    auto op = run_blocking([t, r]() -> ojson {
      int err = r->probe(t);
      if (err == 0) return true;
      if (err == ENOENT || err == ENOTDIR) return false;
      throw ServiceError(os_error("examine", t.shown, err));
    });
    co_return co_await std::move(op);
  }

  awaitable<ojson> mkdir_(ServiceCall& c) {
    const Resolver* r = &args_.resolver();
    auto t = args_.path(c, "path", PathUse::write());
    bool recursive = bool_arg(c, "recursive", false);
    auto op = run_blocking([t, r, recursive]() -> ojson {
      if (recursive) {
        r->make_dirs(t, "create the folder");
        return nullptr;
      }
      auto at = r->parent(t, "create the folder");
      if (::mkdirat(at.dir.get(), at.name.c_str(), 0777) != 0)
        throw ServiceError(os_error("create the folder", t.shown, errno));
      return nullptr;
    });
    co_return co_await std::move(op);
  }

  awaitable<ojson> read_dir(ServiceCall& c) {
    const Resolver* r = &args_.resolver();
    auto t = args_.path(c, "path", PathUse::read());
    auto op = run_blocking([t, r]() -> ojson {
      auto fd = r->open(t, O_RDONLY | O_DIRECTORY, 0, "read the folder");
      DIR* d = ::fdopendir(fd.get());
      if (!d) throw ServiceError(os_error("read the folder", t.shown, errno));
      fd.release();
      ojson out = ojson::array();
      errno = 0;
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        out.push_back(entry_kind(e->d_name, e->d_type, ::dirfd(d)));
      }
      int err = errno;
      ::closedir(d);
      if (err) throw ServiceError(os_error("read the folder", t.shown, err));
      return out;
    });
    co_return co_await std::move(op);
  }

  awaitable<ojson> read_file(ServiceCall& c) {
    const Resolver* r = &args_.resolver();
    auto t = args_.path(c, "path", PathUse::read());
    auto op = run_blocking(
        [t, r]() -> ojson { return base64::encode(read_all(r->open_file(t, O_RDONLY, 0, "read"), t.shown)); });
    co_return co_await std::move(op);
  }

  awaitable<ojson> read_text_file(ServiceCall& c) {
    const Resolver* r = &args_.resolver();
    auto t = args_.path(c, "path", PathUse::read());
    // `maxBytes`: only the start of the file, for one too large to hand to the page whole.
    std::optional<std::uint64_t> max;
    if (auto it = c.args.find("maxBytes"); it != c.args.end() && !it->is_null()) {
      if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
        throw ServiceError("invalid args for command read_text_file: `maxBytes` must be a whole number");
      max = it->get<std::uint64_t>();
    }
    auto op = run_blocking([t, r, max]() -> ojson {
      if (!max) return read_text(*r, t);
      auto text = read_head(r->open_file(t, O_RDONLY, 0, "read"), t.shown, *max);
      drop_byte_order_mark(text);
      return text;
    });
    co_return co_await std::move(op);
  }

  // Both writes differ only in how the page sends the contents: bytes, or text.
  awaitable<ojson> write_contents(ServiceCall& c, bool text) {
    const Resolver* r = &args_.resolver();
    auto t = args_.path(c, "path", PathUse::create());
    auto data = text ? str_arg(c, "contents") : bytes_arg(c, "data");
    bool append = bool_arg(c, "append", false);
    auto job = [t, r, data = std::move(data), append]() -> ojson {
      write_file(*r, t, data, append);
      return nullptr;
    };
    auto op = run_blocking(std::move(job));
    co_return co_await std::move(op);
  }
  awaitable<ojson> write_file_(ServiceCall& c) { return write_contents(c, false); }
  awaitable<ojson> write_text_file(ServiceCall& c) { return write_contents(c, true); }

  // A link is removed itself: only the folder holding it has to lie inside the scope.
  awaitable<ojson> remove_(ServiceCall& c) {
    const Resolver* r = &args_.resolver();
    auto t = args_.path(c, "path", PathUse::write_entry());
    bool recursive = bool_arg(c, "recursive", false);
    auto op = run_blocking([t, r, recursive]() -> ojson {
      auto at = r->parent(t, "remove");
      struct stat st {};
      if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw ServiceError(os_error("remove", t.shown, errno));
      int err = 0;
      if (S_ISDIR(st.st_mode) && recursive)
        err = beneath::remove_tree(at.dir.get(), at.name);
      else if (::unlinkat(at.dir.get(), at.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
        err = errno;
      if (err) throw ServiceError(os_error("remove", t.shown, err));
      return nullptr;
    });
    co_return co_await std::move(op);
  }

  // Both names are taken as they stand, as for remove: a link is moved (or replaced) itself.
  awaitable<ojson> rename_(ServiceCall& c) {
    const Resolver* r = &args_.resolver();
    auto from = args_.path(c, "oldPath", PathUse::write_entry());
    auto to = args_.path(c, "newPath", PathUse::write_entry());
    auto op = run_blocking([from, to, r]() -> ojson {
      auto a = r->parent(from, "rename");
      auto b = r->parent(to, "rename");
      // Replaces a file (or an empty folder) of the new name.
      if (::renameat(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str()) != 0)
        throw ServiceError(os_error("rename", from.shown, errno));
      return nullptr;
    });
    co_return co_await std::move(op);
  }

  awaitable<ojson> copy(ServiceCall& c) {
    const Resolver* r = &args_.resolver();
    // A copy into the working folder may come from elsewhere in the scope (a backup).
    auto from = args_.path(c, "fromPath", PathUse::read().anywhere_in_scope());
    // `toScope`: the target may lie elsewhere in the scope too (a backup of a file of the
    // working folder, the source still reached below it).
    auto to = args_.path(c, "toPath", PathUse::create().anywhere_in_scope(bool_arg(c, "toScope", false)));
    bool hashed = false;
    if (auto it = c.args.find("digest"); it != c.args.end() && !it->is_null()) {
      if (!it->is_string() || it->get<std::string>() != "sha256")
        throw ServiceError("invalid args for command copy_file: `digest` must be \"sha256\"");
      hashed = true;
    }
    auto op = run_blocking([from, to, r, hashed]() -> ojson {
      if (!hashed) {
        copy_file(*r, from, to);
        return nullptr;
      }
      crypto_hash_sha256_state state;
      crypto_hash_sha256_init(&state);
      auto size = copy_file(*r, from, to, &state);
      unsigned char sum[crypto_hash_sha256_BYTES];
      crypto_hash_sha256_final(&state, sum);
      char hex[crypto_hash_sha256_BYTES * 2 + 1];
      sodium_bin2hex(hex, sizeof hex, sum, sizeof sum);
      return ojson{{"sha256", std::string(hex)}, {"size", size}};
    });
    co_return co_await std::move(op);
  }

  awaitable<ojson> stat_(ServiceCall& c) {
    const Resolver* r = &args_.resolver();
    auto t = args_.path(c, "path", PathUse::read());
    auto entry = args_.path(c, "path", PathUse::read_entry());
    auto op = run_blocking([t, entry, r]() -> ojson {
      struct stat st {
      }, lst{};
      auto fd = r->open(t, O_PATH, 0, "examine");
      if (::fstat(fd.get(), &st) != 0) throw ServiceError(os_error("examine", t.shown, errno));
      auto at = r->parent(entry, "examine");
      if (::fstatat(at.dir.get(), at.name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0)
        throw ServiceError(os_error("examine", t.shown, errno));
      ojson out = ojson::object();
      out["size"] = static_cast<std::uint64_t>(st.st_size);
      out["mtime"] = epoch_ms(st.st_mtim);
      out["ctime"] = epoch_ms(st.st_ctim);
      out["isFile"] = S_ISREG(st.st_mode);
      out["isDirectory"] = S_ISDIR(st.st_mode);
      out["isSymlink"] = S_ISLNK(lst.st_mode);
      return out;
    });
    co_return co_await std::move(op);
  }

  // The files below a folder modified after a time, in one call: the folder is walked on
  // the host, without following any link, passing over the ignored names.
  awaitable<ojson> scan_modified(ServiceCall& c) {
    const Resolver* r = &args_.resolver();
    auto t = args_.path(c, "path", PathUse::read());
    auto since_it = c.args.find("since");
    if (since_it == c.args.end() || !since_it->is_number())
      throw ServiceError("invalid args for command scan_modified: `since` must be a time in epoch milliseconds");
    auto scan = std::make_shared<ModifiedScan>();
    scan->since = since_it->get<double>();
    scan->ignore_dirs = text_list_arg(c, "ignoreDirs");
    scan->ignore_suffixes = text_list_arg(c, "ignoreSuffixes");
    scan->max_file_bytes = count_arg(c, "maxFileBytes");
    scan->max_files = count_arg(c, "maxFiles");
    scan->max_total_bytes = count_arg(c, "maxTotalBytes");
    if (t.inside)
      for (const auto& f : t.inside->fenced) {
        auto rel = f.lexically_relative(t.loc.rel);
        if (!rel.empty() && rel != "." && *rel.begin() != "..") scan->fenced.push_back(rel.generic_string());
      }
    auto op = run_blocking([t, r, scan]() -> ojson {
      auto root = r->open(t, O_RDONLY | O_DIRECTORY, 0, "read the folder");
      scan->walk(root.release(), t.shown, "");
      ojson out = ojson::object();
      out["files"] = std::move(scan->files);
      out["stoppedBy"] = scan->stopped_by ? ojson(scan->stopped_by) : ojson(nullptr);
      return out;
    });
    co_return co_await std::move(op);
  }

  // The nearest of some files, read in one call (fs_nearest.hpp): each candidate is checked
  // as `exists` and `read_text_file` check it, and one refused or unreadable counts as absent.
  awaitable<ojson> find_nearest_text_file(ServiceCall& c) {
    const Resolver* r = &args_.resolver();
    std::vector<Target> targets;
    for (auto& p : nearest_candidates(nearest_query(c))) {
      try {
        targets.push_back(args_.path_of(p, PathUse::read()));
      } catch (const ServiceError&) {
      }
    }
    auto op = run_blocking([targets = std::move(targets), r]() -> ojson {
      for (const auto& t : targets) {
        try {
          if (r->probe(t) != 0) continue;
          return ojson{{"path", t.shown}, {"contents", read_text(*r, t)}};
        } catch (const std::exception&) {
        }
      }
      return nullptr;
    });
    co_return co_await std::move(op);
  }

  // The streamed write runs on the event-loop thread so that the chunks of one handle are
  // written in the order they arrive.
  ojson open_stream(ServiceCall& c) {
    const Resolver* r = &args_.resolver();
    auto t = args_.path(c, "path", PathUse::create());
    bool append = bool_arg(c, "append", false);
    auto fd = open_for_write(*r, t, append);
    Lock lk(mu_);
    release_orphans();
    auto rid = ++last_rid_;
    handles_[rid] = Handle{fd.release(), t.shown, c.page, c.page != nullptr};
    return rid;
  }

  ojson write_stream(ServiceCall& c) {
    auto it = c.args.find("rid");
    if (it == c.args.end() || !(it->is_number_unsigned() || it->is_number_integer()))
      throw ServiceError("invalid args for command write: `rid` must be a file handle");
    auto rid = it->get<std::uint64_t>();
    bool close = bool_arg(c, "close", false);
    auto d = c.args.find("data");
    std::string data = (d == c.args.end() || d->is_null()) ? std::string() : bytes_arg(c, "data");
    Lock lk(mu_);
    auto h = handles_.find(rid);
    if (h == handles_.end() || h->second.page.lock() != c.page)
      throw ServiceError("unknown file handle " + std::to_string(rid));
    try {
      write_all(h->second.fd, data, h->second.path);
    } catch (...) {
      if (close) release(h);
      throw;
    }
    if (close) {
      std::string path = h->second.path;
      if (!release(h)) throw ServiceError(os_error("write", path, errno));
    }
    return nullptr;
  }

  struct Handle {
    int fd;
    std::string path;
    std::weak_ptr<PageLink> page;
    bool has_page;
  };

  bool release(std::map<std::uint64_t, Handle>::iterator it) REQUIRES(mu_) {
    int rc = ::close(it->second.fd);
    handles_.erase(it);
    return rc == 0;
  }

  // Handles of pages that are gone.
  void release_orphans() REQUIRES(mu_) {
    for (auto it = handles_.begin(); it != handles_.end();) {
      auto next = std::next(it);
      if (it->second.has_page && it->second.page.expired()) release(it);
      it = next;
    }
  }

  PathArgs args_;
  Mutex mu_;
  std::map<std::uint64_t, Handle> handles_ GUARDED_BY(mu_);
  std::uint64_t last_rid_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::unique_ptr<Service> make_fs_service(App& app) { return std::make_unique<FsService>(app); }

}  // namespace kelvro::fw
