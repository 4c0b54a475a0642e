/*
 * Unpacks ZIP archives into a folder under path and size checks, computes SHA-256 digests, and
 * swaps a freshly unpacked folder in for an old one. extract_zip drives the unpacking: it adds up
 * the declared sizes, opens the entries one by one through a ZipEntry, and writes files at once,
 * while folder modes and links wait in lists until the files are done. One ByteBudget runs across
 * the whole extraction and counts each piece before it is written. Errors travel as optional
 * texts, where nullopt means success; only the digest code throws. replace_folder_with takes the
 * unpacking as a callback and touches the folder in use only after that callback has succeeded.
 */
#include "archive.hpp"

#include "runtime/provision_util.hpp"

#include <openssl/evp.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvro {

namespace {

// Reads and copies go through a buffer of this size; no archive or entry is held whole.
constexpr std::size_t kBufferBytes = 8192;
// A link target longer than this is refused.
constexpr std::size_t kMaxLinkTarget = 4096;
// Links followed while checking where one leads.
constexpr int kMaxLinkHops = 40;

const char* hex_digits = "0123456789abcdef";

mode_t process_umask() {
  static mode_t mask = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return static_cast<mode_t>(022);
  }();
  return mask;
}

std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The text belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

// A backslash counts too, because checked_entry_path treats it as a separator.
bool is_dir_name(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

fs::path join_segments(const fs::path& base, const std::vector<std::string>& segs) {
  fs::path p = base;
  for (const auto& s : segs) p /= s;
  return p;
}

// Keeps empty pieces: "a//b" gives "a", "", "b", and an empty text gives one empty piece. Callers
// skip the empty ones themselves.
std::vector<std::string> split_slash(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find('/', start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// lstat looks at the path itself and not at what it points to. A path that does not exist is
// reported as no link.
bool is_link(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// True when no folder between `base` and the entry at `segs` is a symbolic link, so that
// creating the entry cannot land anywhere else.
bool parents_are_real(const fs::path& base, const std::vector<std::string>& segs) {
  fs::path p = base;
  // Stops before the last segment: for a/b/c it looks at base/a and base/a/b. A folder that does
  // not exist yet passes, since it will be created as a real one.
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    p /= segs[i];
    if (is_link(p)) return false;
  }
  return true;
}

// Follows the link at `segs` below `base` the way the system would, with `base` as the top
// that must never be left; false when it leads out (or loops).
bool link_stays_inside(const fs::path& base, const std::vector<std::string>& segs) {
  // `at` is the folder reached so far, as segments below base and with links already resolved;
  // `pending` holds the segments still to walk. A link a/b/l to "../../c" starts with at = {a, b},
  // goes up twice to {} and ends at {c}, which is inside. With one more ".." it would find `at`
  // empty and be refused. `segs` must not be empty, which extract_zip ensures.
  std::vector<std::string> at(segs.begin(), segs.end());
  std::deque<std::string> pending;
  int hops = 0;
  auto splice = [&](const fs::path& link) -> bool {
    // readlink cuts a long target without an error, so the buffer has one byte more than the
    // limit: a result of 4097 shows that the target is too long.
    std::string target(kMaxLinkTarget + 1, '\0');
    auto n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) > kMaxLinkTarget) return false;
    target.resize(static_cast<std::size_t>(n));
    if (target.empty() || target[0] == '/') return false;
    auto parts = split_slash(target);
    // The target goes in front of what is pending, because the rest of the path continues from
    // where this link leads.
    pending.insert(pending.begin(), parts.begin(), parts.end());
    return true;
  };
  // Start at the link itself.
  at.pop_back();
  if (!splice(join_segments(base, segs))) return false;
  ++hops;
  while (!pending.empty()) {
    std::string seg = std::move(pending.front());
    pending.pop_front();
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    // A name that does not exist is walked like a plain folder, so a dangling link passes as long
    // as it stays below base.
    at.push_back(seg);
    fs::path p = join_segments(base, at);
    if (is_link(p)) {
      if (++hops > kMaxLinkHops) return false;
      // The link's own name is dropped first, since its target is relative to the folder that
      // holds it.
      at.pop_back();
      if (!splice(p)) return false;
    }
  }
  return true;
}

// Owns the libzip handle. A ZipEntry reading from it has to be closed first; extract_zip gets this
// by declaring its entries after the archive, so that they are destroyed before it.
class ZipArchive {
 public:
  ~ZipArchive() {
    // The archive is only read, so it is discarded rather than closed with zip_close, which is
    // meant to write changes back.
    if (za_) zip_discard(za_);
  }
  // nullopt on success, else the error text.
  std::optional<std::string> open(const fs::path& archive, std::string_view sep) {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return prov::os_error_text(errno);
    int err = 0;
    // On success libzip takes over the descriptor and closes it with the archive; only on failure
    // is it still ours to close.
    za_ = zip_fdopen(fd, ZIP_RDONLY, &err);
    if (!za_) {
      ::close(fd);
      return "zip parse 失败" + std::string(sep) + zip_code_text(err);
    }
    return std::nullopt;
  }
  zip_t* get() const { return za_; }
  zip_int64_t count() const { return zip_get_num_entries(za_, 0); }

 private:
  zip_t* za_ = nullptr;
};

// One entry at a time: open() closes the previous one, so a single object can be reused for a
// whole loop. Its fields describe the entry opened last.
class ZipEntry {
 public:
  ~ZipEntry() { close(); }
  void close() {
    if (zf_) zip_fclose(zf_);
    zf_ = nullptr;
  }
  zip_file_t* file() const { return zf_; }

  // Opens entry i for reading: only stored or deflated and not encrypted. On failure the
  // reader's text; on success name, mode bits and link flag are filled.
  std::optional<std::string> open(zip_t* za, zip_uint64_t i) {
    close();
    zip_stat_t st;
    zip_stat_init(&st);
    // With ZIP_FL_ENC_STRICT names are decoded as the ZIP format lays down, not by guessing the
    // encoding from their bytes.
    if (zip_stat_index(za, i, ZIP_FL_ENC_STRICT, &st) != 0) return zip_error_strerror(zip_get_error(za));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return zip_code_text(ZIP_ER_NOPASSWD);
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
      return zip_code_text(ZIP_ER_COMPNOTSUPP);
    const char* n = zip_get_name(za, i, ZIP_FL_ENC_STRICT);
    if (!n) return zip_error_strerror(zip_get_error(za));
    name = n;
    // The optional fields are cleared on each open; otherwise an entry without a size or mode
    // would inherit the one before it.
    declared.reset();
    if (st.valid & ZIP_STAT_SIZE) declared = st.size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    unix_mode.reset();
    // For entries made on Unix the upper 16 bits of the attributes are the st_mode: 0x81ED0000
    // gives 0100755, a regular file with rwxr-xr-x. An upper half of zero is taken as no mode
    // given.
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX && (attr >> 16) != 0)
      unix_mode = static_cast<mode_t>(attr >> 16);
    zf_ = zip_fopen_index(za, i, 0);
    if (!zf_) return zip_error_strerror(zip_get_error(za));
    return std::nullopt;
  }

  bool is_symlink() const { return unix_mode && S_ISLNK(*unix_mode); }

  std::string name;
  std::optional<mode_t> unix_mode;
  std::optional<std::uint64_t> declared;  // the uncompressed size the directory gives

 private:
  zip_file_t* zf_ = nullptr;
};

// Stops at UINT64_MAX instead of wrapping, so that huge declared sizes cannot add up to a small
// total that passes the limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Counts the bytes that entries yield against the size each one declares and against what the
// whole extraction may write. A deflate stream can inflate far beyond what its entry claims, so
// the count stops it at the first piece that goes past either bound.
class ByteBudget {
 public:
  ByteBudget(std::uint64_t limit, std::string_view sep) : limit_(limit), sep_(sep) {}

  // Must be called before the first read of an entry. It resets the count of that entry only;
  // total_ runs on over the whole archive.
  void start(zip_uint64_t index, std::optional<std::uint64_t> declared) {
    index_ = index;
    declared_ = declared;
    entry_ = 0;
  }

  // Reads the next piece of the entry into buf: nullopt with n > 0, nullopt with n == 0 at its
  // end, or the error that ends the extraction.
  std::optional<std::string> read(ZipEntry& entry, char* buf, std::size_t size, std::size_t& n) {
    n = 0;
    auto got = zip_fread(entry.file(), buf, size);
    if (got < 0) return std::string(zip_file_strerror(entry.file()));
    const auto len = static_cast<std::uint64_t>(got);
    if (len == 0) {
      // The end came early when fewer bytes arrived than declared. An entry without a declared
      // size is held to the total limit alone.
      if (declared_ && entry_ != *declared_) return size_mismatch();
      return std::nullopt;
    }
    // The subtractions here and below cannot wrap, because a piece is added only after it has
    // passed both tests. With 100 bytes declared and 60 read, a piece of 50 exceeds the remaining
    // 40 and is refused; n is still 0, so the caller writes none of it.
    if (declared_ && len > *declared_ - entry_) return size_mismatch();
    if (len > limit_ - total_) return total_limit_text(limit_, sep_);
    entry_ += len;
    total_ += len;
    n = static_cast<std::size_t>(len);
    return std::nullopt;
  }

 private:
  std::string size_mismatch() const {
    return "zip entry " + std::to_string(index_) + " 读失败" + sep_ + "解压出的数据与声明的大小 " +
           std::to_string(*declared_) + " 字节不符";
  }

  std::uint64_t limit_;
  std::string sep_;
  std::uint64_t total_ = 0;
  zip_uint64_t index_ = 0;
  std::optional<std::uint64_t> declared_;
  std::uint64_t entry_ = 0;
};

// A link read from the archive but not yet created. Its target is held as text because the entry
// is closed by the time the link is made.
struct PendingLink {
  std::string name;  // as stored, for the refusal text
  std::vector<std::string> segs;
  std::string target;
};

std::optional<std::string> write_file(ZipEntry& entry, ByteBudget& budget, const fs::path& out) {
  std::error_code ec;
  if (out.has_parent_path()) {
    fs::create_directories(out.parent_path(), ec);
    if (ec) return prov::os_error_text(ec);
  }
  // O_NOFOLLOW makes the open fail when the last path component is a link. O_TRUNC lets a later
  // entry of the same name replace the earlier one's content.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return prov::os_error_text(errno);
  char buf[kBufferBytes];
  std::optional<std::string> error;
  for (;;) {
    std::size_t n = 0;
    // Ends on an error or at the end of the entry; `error` tells the two apart afterwards.
    if ((error = budget.read(entry, buf, sizeof buf, n)) || n == 0) break;
    const char* p = buf;
    auto left = n;
    while (left > 0) {
      auto w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        error = prov::os_error_text(errno);
        break;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    // The break above leaves only the inner write loop, so the error has to end the outer one as
    // well.
    if (error) break;
  }
  // Set explicitly because the mode given to open counts only for a new file and is 0666 there.
  // 0775 under a umask of 022 becomes 0755; the 0777 mask removes set-id and sticky bits.
  if (!error && entry.unix_mode && ::fchmod(fd, (*entry.unix_mode & 0777) & ~process_umask()) != 0)
    error = prov::os_error_text(errno);
  // close can report a write error that was held back until now; an earlier error keeps
  // precedence.
  if (::close(fd) != 0 && !error) error = prov::os_error_text(errno);
  return error;
}

std::optional<std::string> read_link_target(ZipEntry& entry, ByteBudget& budget, std::string& target) {
  char buf[kBufferBytes];
  target.clear();
  for (;;) {
    std::size_t n = 0;
    if (auto err = budget.read(entry, buf, sizeof buf, n)) return err;
    if (n == 0) break;
    target.append(buf, n);
    // Returns success with a text that is too long, and the caller refuses it by its length.
    // Stopping here keeps a huge entry marked as a link out of memory.
    if (target.size() > kMaxLinkTarget) break;
  }
  return std::nullopt;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }

std::string Sha256::hex_final() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0x3f becomes "3f". The 32 bytes of a SHA-256 give 64 characters.
    out += hex_digits[md[i] >> 4];
    out += hex_digits[md[i] & 0xF];
  }
  return out;
}

std::string file_sha256_hex(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category());
  Sha256 sha;
  char buf[kBufferBytes];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::system_category());
    }
    if (n == 0) break;
    sha.update(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return sha.hex_final();
}

bool digest_matches(std::string_view computed, std::string_view expected) {
  if (computed.size() != expected.size()) return false;
  // Folds by character code, independent of the locale: 'A' (65) becomes 'a' (97).
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < computed.size(); ++i)
    if (fold(computed[i]) != fold(expected[i])) return false;
  return true;
}

std::optional<std::vector<std::string>> checked_entry_path(std::string_view name) {
  std::string s(name);
  // Done before any test, so that "..\x" or "\x" is judged the same way as its form with slashes.
  for (auto& c : s)
    if (c == '\\') c = '/';
  if (!s.empty() && s[0] == '/') return std::nullopt;
  auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // Refuses "C:\x" and also "C:x"; a longer first part such as "ab:c" passes.
  if (s.size() >= 2 && ascii_letter(s[0]) && s[1] == ':') return std::nullopt;
  std::vector<std::string> out;
  for (auto& seg : split_slash(s)) {
    if (seg == "..") return std::nullopt;
    // "a\b/./c" gives {a, b, c}. A name such as "./" gives an empty list, which stands for the
    // target folder itself.
    if (seg.empty() || seg == ".") continue;
    out.push_back(std::move(seg));
  }
  return out;
}

std::optional<std::string> find_wrapper_folder(const std::vector<std::string>& names) {
  std::optional<std::string> lead;
  for (const auto& n : names) {
    if (n.empty()) continue;
    auto pos = n.find('/');
    // A name without a slash lies at the top, so nothing wraps it. {"p/", "p/a", "p/b/c"} gives
    // "p", while {"p/a", "q/b"} gives nullopt.
    if (pos == std::string::npos || pos == 0) return std::nullopt;
    auto head = n.substr(0, pos);
    if (lead && *lead != head) return std::nullopt;
    lead = std::move(head);
  }
  return lead;
}

std::optional<std::string> extract_zip(const fs::path& archive, const fs::path& target, const ZipExtractOptions& opt) {
  const std::string sep(opt.sep);
  ZipArchive za;
  if (auto err = za.open(archive, sep)) return err;
  // A negative count would turn into a huge unsigned one, so it is raised to 0.
  const auto count = static_cast<zip_uint64_t>(std::max<zip_int64_t>(0, za.count()));
  auto read_failure = [&](zip_uint64_t i, const std::string& text) {
    return "zip entry " + std::to_string(i) + " 读失败" + sep + text;
  };
  auto refusal = [&](const std::string& name) { return "非法 zip entry" + sep + name; };

  // The declared sizes first: an archive that claims more than the limit writes nothing.
  std::uint64_t declared_total = 0;
  for (zip_uint64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), i, 0, &st) != 0) continue;  // reported when the entry is opened
    // Folders and nameless entries write no data, so their declared sizes do not count.
    if ((st.valid & ZIP_STAT_NAME) && (st.name[0] == '\0' || is_dir_name(st.name))) continue;
    if (st.valid & ZIP_STAT_SIZE) declared_total = saturating_add(declared_total, st.size);
  }
  if (declared_total > opt.max_total_bytes) return total_limit_text(opt.max_total_bytes, sep);
  ByteBudget budget(opt.max_total_bytes, sep);

  std::optional<std::string> wrapper;
  // The wrapper can be known only after all names have been seen, hence a pass of its own. As it
  // opens each entry, an unreadable one ends the extraction here, before the target is created.
  if (opt.strip_wrapper) {
    std::vector<std::string> names;
    names.reserve(count);
    ZipEntry e;
    for (zip_uint64_t i = 0; i < count; ++i) {
      if (auto err = e.open(za.get(), i)) return read_failure(i, *err);
      names.push_back(e.name);
    }
    wrapper = find_wrapper_folder(names);
  }

  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return prov::os_error_text(ec);

  // When a folder is listed twice, the reverse order in which the modes are applied lets the first
  // entry's mode win.
  std::vector<std::pair<fs::path, mode_t>> dir_modes;
  std::vector<PendingLink> links;
  ZipEntry entry;
  for (zip_uint64_t i = 0; i < count; ++i) {
    if (auto err = entry.open(za.get(), i)) return read_failure(i, *err);
    const std::string& name = entry.name;
    std::string_view rel = name;
    if (wrapper) {
      // The wrapper's own entry has nothing left once stripped. Any other non-empty name starts
      // with the wrapper and a slash, so the prefix is always there to remove; an empty name must
      // be skipped before that.
      if (name == *wrapper + "/" || name.empty()) continue;
      rel.remove_prefix(wrapper->size() + 1);
    } else if (name.empty()) {
      continue;
    }
    auto segs = checked_entry_path(rel);
    if (!segs) return refusal(name);
    budget.start(i, entry.declared);
    fs::path out = join_segments(target, *segs);
    if (is_dir_name(name)) {
      fs::create_directories(out, ec);
      if (ec) return prov::os_error_text(ec);
      if (entry.unix_mode) dir_modes.emplace_back(out, *entry.unix_mode);
    } else if (entry.is_symlink()) {
      PendingLink link{name, *segs, {}};
      if (auto err = read_link_target(entry, budget, link.target)) return *err;
      // Empty segments would put the link in place of the target folder. A zero byte would cut the
      // text passed to symlink, so the link made would differ from the one checked.
      if (segs->empty() || link.target.empty() || link.target.size() > kMaxLinkTarget || link.target[0] == '/' ||
          link.target.find('\0') != std::string::npos)
        return refusal(name);
      links.push_back(std::move(link));
    } else {
      if (auto err = write_file(entry, budget, out)) return err;
    }
    entry.close();
  }

  // Folder modes, deepest last written first; the owner keeps full access.
  for (auto it = dir_modes.rbegin(); it != dir_modes.rend(); ++it)
    if (::chmod(it->first.c_str(), ((it->second & 0777) & ~process_umask()) | 0700) != 0)
      return prov::os_error_text(errno);

  // Links last, each only where no link lies above it, then each followed to where it leads.
  for (const auto& link : links) {
    // Links made earlier in this loop count too: after "a" has become a link, an entry "a/x" is
    // refused rather than created where "a" points.
    if (!parents_are_real(target, link.segs)) return refusal(link.name);
    fs::path out = join_segments(target, link.segs);
    if (out.has_parent_path()) {
      fs::create_directories(out.parent_path(), ec);
      if (ec) return prov::os_error_text(ec);
    }
    struct stat st;
    // Replaces a file or link already there. unlink fails on a folder, so a link never takes a
    // folder's place.
    if (::lstat(out.c_str(), &st) == 0 && ::unlink(out.c_str()) != 0) return prov::os_error_text(errno);
    if (::symlink(link.target.c_str(), out.c_str()) != 0) return prov::os_error_text(errno);
  }
  // A second pass, because a link may lead through one that is created later; checked earlier,
  // that one would look like a plain name.
  for (const auto& link : links)
    if (!link_stays_inside(target, link.segs)) return refusal(link.name);
  return std::nullopt;
}

std::optional<std::string> extract_runtime_zip(const fs::path& archive, const fs::path& target,
                                               std::uint64_t max_total_bytes) {
  return extract_zip(archive, target, ZipExtractOptions{.sep = ":", .max_total_bytes = max_total_bytes});
}

std::string total_limit_text(std::uint64_t limit, std::string_view sep) {
  return "解压总量超过上限" + std::string(sep) + std::to_string(limit) + " 字节";
}

ReplaceResult replace_folder_with(const fs::path& dest, const std::string& staging_name, const std::string& old_name,
                                  const std::function<std::optional<std::string>(const fs::path&)>& unpack) {
  // Staging and old folder share dest's parent, so the renames stay within one directory. `dest`
  // must not end in a slash: the parent of "a/b/" is "a/b", which would put staging inside dest.
  const fs::path parent = dest.parent_path();
  const fs::path staging = parent / staging_name;
  const fs::path old = parent / old_name;
  // Clears what an interrupted run may have left, so that old and new files do not mix.
  prov::remove_tree_quietly(staging);
  std::optional<std::string> err;
  try {
    err = unpack(staging);
  } catch (...) {
    prov::remove_tree_quietly(staging);
    throw;
  }
  if (err) {
    prov::remove_tree_quietly(staging);
    return {ReplaceResult::UnpackFailed, *err};
  }
  // Cleared so that the rename below finds its name free; rename fails onto a folder that is not
  // empty.
  prov::remove_tree_quietly(old);
  struct stat st;
  // lstat also finds a dangling link at dest, which has to be moved aside like a folder.
  const bool had_old = ::lstat(dest.c_str(), &st) == 0;
  if (had_old && ::rename(dest.c_str(), old.c_str()) != 0) {
    int e = errno;
    prov::remove_tree_quietly(staging);
    return {ReplaceResult::RemoveOldFailed, prov::os_error_text(e)};
  }
  if (::rename(staging.c_str(), dest.c_str()) != 0) {
    int e = errno;
    // Puts the old folder back. The error reported is that of the failed move, saved before this
    // call can change errno.
    if (had_old) ::rename(old.c_str(), dest.c_str());
    prov::remove_tree_quietly(staging);
    return {ReplaceResult::MoveFailed, prov::os_error_text(e)};
  }
  prov::remove_tree_quietly(old);
  return {};
}

}  // namespace kelvro
