// The file-system service ("fs"). Every path argument must lie inside the file-system scope
// (checked on its canonical form, so ".." and symbolic links cannot lead out) before anything
// happens. Bytes travel as Base64 text (a JSON list of byte values is accepted as well).
//
//   exists {path} -> bool                      mkdir {path, recursive?} -> null
//   read_dir {path} -> [{name, isDirectory, isFile, isSymlink}]
//   read_file {path} -> Base64 text            read_text_file {path} -> text
//   write_file {path, data, append?} -> null   write_text_file {path, contents, append?} -> null
//   remove {path, recursive?} -> null          rename {oldPath, newPath} -> null
//   copy_file {fromPath, toPath} -> null       stat {path} -> {size, mtime, isFile, isDirectory, isSymlink}
//   open {path, append?} -> handle             write {rid, data?, close?} -> null
// `open` and `write` are the streamed write: chunks are appended in the order the page sends
// them, and `close: true` (with or without a last chunk) releases the handle.
#include "services.hpp"

#include "kelvro/fw/command_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace kelvro::fw {

namespace {

namespace stdfs = std::filesystem;

std::string os_error(const std::string& what, const std::string& path, int err) {
  return "failed to " + what + " '" + path + "': " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

std::string base64_encode(const std::string& bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Bytes of a `data` argument: Base64 text, or a JSON list of byte values.
std::string bytes_arg(const ServiceCall& c, const char* key) {
  auto it = c.args.find(key);
  if (it == c.args.end() || it->is_null())
    throw ServiceError(std::string("invalid args for command ") + c.command + ": missing `" + key + "`");
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
      throw ServiceError(std::string("invalid args for command ") + c.command + ": `" + key + "` is not valid Base64");
    out.resize(len);
    return out;
  }
  if (it->is_array()) {
    std::string out;
    out.reserve(it->size());
    for (const auto& b : *it) {
      if (!(b.is_number_unsigned() || b.is_number_integer()) || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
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

std::string read_all(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ServiceError(os_error("read", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw ServiceError(os_error("read", path, EISDIR));
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw ServiceError(os_error("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

int open_for_write(const std::string& path, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) throw ServiceError(os_error("open", path, errno));
  return fd;
}

void write_file(const std::string& path, const std::string& data, bool append) {
  int fd = open_for_write(path, append);
  try {
    write_all(fd, data, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw ServiceError(os_error("write", path, errno));
}

ojson entry_kind(const char* name, unsigned char type, const std::string& dir) {
  bool is_dir = type == DT_DIR, is_file = type == DT_REG, is_link = type == DT_LNK;
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) == 0) {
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

// Each handler builds its blocking operation in a statement of its own and only then awaits
// it: GCC 12 destroys a closure that is a temporary inside a co_await expression twice.
class FsService final : public CommandService {
 public:
  explicit FsService(App& app) : CommandService("fs"), app_(app) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");

    on_async("exists", [this](ServiceCall& c) -> awaitable<ojson> {
      auto p = path_arg(c, "path");
      auto op = run_blocking([p]() -> ojson {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) return true;
        if (errno == ENOENT || errno == ENOTDIR) return false;
        throw ServiceError(os_error("examine", p, errno));
      });
      co_return co_await std::move(op);
    });

    on_async("mkdir", [this](ServiceCall& c) -> awaitable<ojson> {
      auto p = path_arg(c, "path");
      bool recursive = bool_arg(c, "recursive", false);
      auto op = run_blocking([p, recursive]() -> ojson {
        if (recursive) {
          std::error_code ec;
          stdfs::create_directories(p, ec);
          if (ec) throw ServiceError(os_error("create the folder", p, ec.value()));
          if (!stdfs::is_directory(p, ec)) throw ServiceError(os_error("create the folder", p, EEXIST));
        } else if (::mkdir(p.c_str(), 0777) != 0) {
          throw ServiceError(os_error("create the folder", p, errno));
        }
        return nullptr;
      });
      co_return co_await std::move(op);
    });

    on_async("read_dir", [this](ServiceCall& c) -> awaitable<ojson> {
      auto p = path_arg(c, "path");
      auto op = run_blocking([p]() -> ojson {
        DIR* d = ::opendir(p.c_str());
        if (!d) throw ServiceError(os_error("read the folder", p, errno));
        ojson out = ojson::array();
        errno = 0;
        while (dirent* e = ::readdir(d)) {
          if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
          out.push_back(entry_kind(e->d_name, e->d_type, p));
        }
        int err = errno;
        ::closedir(d);
        if (err) throw ServiceError(os_error("read the folder", p, err));
        return out;
      });
      co_return co_await std::move(op);
    });

    on_async("read_file", [this](ServiceCall& c) -> awaitable<ojson> {
      auto p = path_arg(c, "path");
      auto op = run_blocking([p]() -> ojson { return base64_encode(read_all(p)); });
      co_return co_await std::move(op);
    });

    on_async("read_text_file", [this](ServiceCall& c) -> awaitable<ojson> {
      auto p = path_arg(c, "path");
      auto op = run_blocking([p]() -> ojson {
        auto text = read_all(p);
        // Decoded as UTF-8: a leading byte-order mark is not part of the text.
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
        return text;
      });
      co_return co_await std::move(op);
    });

    // Both writes differ only in how the page sends the contents: bytes, or text.
    auto write_handler = [this](bool text) {
      return [this, text](ServiceCall& c) -> awaitable<ojson> {
        auto p = path_arg(c, "path", true);
        auto data = text ? str_arg(c, "contents") : bytes_arg(c, "data");
        bool append = bool_arg(c, "append", false);
        auto job = [p, data = std::move(data), append]() -> ojson {
          write_file(p, data, append);
          return nullptr;
        };
        auto op = run_blocking(std::move(job));
        co_return co_await std::move(op);
      };
    };
    on_async("write_file", write_handler(false));
    on_async("write_text_file", write_handler(true));

    on_async("remove", [this](ServiceCall& c) -> awaitable<ojson> {
      auto p = path_arg(c, "path");
      bool recursive = bool_arg(c, "recursive", false);
      auto op = run_blocking([p, recursive]() -> ojson {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) throw ServiceError(os_error("remove", p, errno));
        if (S_ISDIR(st.st_mode)) {
          if (recursive) {
            std::error_code ec;
            stdfs::remove_all(p, ec);
            if (ec) throw ServiceError(os_error("remove", p, ec.value()));
          } else if (::rmdir(p.c_str()) != 0) {
            throw ServiceError(os_error("remove", p, errno));
          }
        } else if (::unlink(p.c_str()) != 0) {
          throw ServiceError(os_error("remove", p, errno));
        }
        return nullptr;
      });
      co_return co_await std::move(op);
    });

    on_async("rename", [this](ServiceCall& c) -> awaitable<ojson> {
      auto from = path_arg(c, "oldPath");
      auto to = path_arg(c, "newPath");
      auto op = run_blocking([from, to]() -> ojson {
        // Replaces a file (or an empty folder) of the new name.
        if (::rename(from.c_str(), to.c_str()) != 0) throw ServiceError(os_error("rename", from, errno));
        return nullptr;
      });
      co_return co_await std::move(op);
    });

    on_async("copy_file", [this](ServiceCall& c) -> awaitable<ojson> {
      auto from = path_arg(c, "fromPath");
      auto to = path_arg(c, "toPath", true);
      auto op = run_blocking([from, to]() -> ojson {
        std::error_code ec;
        stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
        if (ec) throw ServiceError("failed to copy '" + from + "' to '" + to + "': " + ec.message());
        return nullptr;
      });
      co_return co_await std::move(op);
    });

    on_async("stat", [this](ServiceCall& c) -> awaitable<ojson> {
      auto p = path_arg(c, "path");
      auto op = run_blocking([p]() -> ojson {
        struct stat st {}, lst {};
        if (::lstat(p.c_str(), &lst) != 0) throw ServiceError(os_error("examine", p, errno));
        if (::stat(p.c_str(), &st) != 0) throw ServiceError(os_error("examine", p, errno));
        ojson out = ojson::object();
        out["size"] = static_cast<std::uint64_t>(st.st_size);
        out["mtime"] = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        out["isFile"] = S_ISREG(st.st_mode);
        out["isDirectory"] = S_ISDIR(st.st_mode);
        out["isSymlink"] = S_ISLNK(lst.st_mode);
        return out;
      });
      co_return co_await std::move(op);
    });

    // The streamed write runs on the event-loop thread so that the chunks of one handle are
    // written in the order they arrive.
    on("open", [this](ServiceCall& c) -> ojson {
      auto p = path_arg(c, "path", true);
      bool append = bool_arg(c, "append", false);
      int fd = open_for_write(p, append);
      std::lock_guard lk(mu_);
      release_orphans();
      auto rid = ++last_rid_;
      handles_[rid] = Handle{fd, p, c.page, c.page != nullptr};
      return rid;
    });

    on("write", [this](ServiceCall& c) -> ojson {
      auto it = c.args.find("rid");
      if (it == c.args.end() || !(it->is_number_unsigned() || it->is_number_integer()))
        throw ServiceError("invalid args for command write: `rid` must be a file handle");
      auto rid = it->get<std::uint64_t>();
      bool close = bool_arg(c, "close", false);
      auto d = c.args.find("data");
      std::string data = (d == c.args.end() || d->is_null()) ? std::string() : bytes_arg(c, "data");
      std::lock_guard lk(mu_);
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
    });
  }

  ~FsService() override {
    std::lock_guard lk(mu_);
    for (auto& [rid, h] : handles_) ::close(h.fd);
  }

 private:
  struct Handle {
    int fd;
    std::string path;
    std::weak_ptr<PageLink> page;
    bool has_page;
  };

  // A path argument inside the scope, or a refusal before anything happens. `creates`: the
  // command may create the file by following a final symbolic link, so a link whose target
  // does not exist (and therefore cannot be checked) is refused as well.
  std::string path_arg(const ServiceCall& c, const char* key, bool creates = false) {
    auto p = str_arg(c, key);
    // A NUL would cut the name that the system sees short of the name that was checked.
    if (p.find('\0') != std::string::npos)
      throw ServiceError(std::string("invalid args for command ") + c.command + ": `" + key +
                         "` contains a NUL character");
    if (!app_.fs_scope().allows(p)) throw ServiceError(scope_refusal("path", p));
    if (creates) {
      struct stat lst {}, st {};
      if (::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && ::stat(p.c_str(), &st) != 0)
        throw ServiceError(scope_refusal("path", p));
    }
    return p;
  }

  bool release(std::map<std::uint64_t, Handle>::iterator it) {
    int rc = ::close(it->second.fd);
    handles_.erase(it);
    return rc == 0;
  }

  // Handles of pages that are gone (called with mu_ held).
  void release_orphans() {
    for (auto it = handles_.begin(); it != handles_.end();) {
      auto next = std::next(it);
      if (it->second.has_page && it->second.page.expired()) release(it);
      it = next;
    }
  }

  App& app_;
  std::mutex mu_;
  std::map<std::uint64_t, Handle> handles_;
  std::uint64_t last_rid_ = 0;
};

}  // namespace

std::unique_ptr<Service> make_fs_service(App& app) { return std::make_unique<FsService>(app); }

}  // namespace kelvro::fw
