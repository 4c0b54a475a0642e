/*
 * Carries an update from its JSON description to a replaced program file and a newly started
 * process. The description yields a version, a package address and a signature; the version is
 * compared with the current one by semantic-versioning order. A package is then unpacked in
 * memory, tested for the ELF mark and swapped in by a rename. Signatures are only passed along as
 * text here, so the caller has to verify a package before unpacking and installing it. Most
 * failures surface as exceptions whose text is meant for display.
 */
#include "updater_package.hpp"

#include "base64.hpp"

#include "kelvro/fw/json.hpp"
#include "kelvro/json_limits.hpp"

#include <gio/gio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvro::fw::updater {

namespace {

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

std::string errno_text(int e) { return std::strerror(e); }

// `core` holds exactly three numbers in a value that parse_semver returns; `pre` is stored without
// its leading dash.
struct Semver {
  std::vector<unsigned long long> core;
  std::string pre;  // empty: a release
};

// Cuts the build metadata first, because it may itself contain a dash. "v1.4.0-rc.2+build-7"
// becomes core {1, 4, 0} and pre "rc.2".
std::optional<Semver> parse_semver(std::string v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
  auto plus = v.find('+');
  if (plus != std::string::npos) v.resize(plus);
  Semver s;
  auto dash = v.find('-');
  if (dash != std::string::npos) {
    s.pre = v.substr(dash + 1);
    v.resize(dash);
  }
  std::size_t pos = 0;
  // The `<=` lets a final dot yield one more, empty part, which is refused; with `<`, "1.2.3."
  // would pass as three numbers.
  while (pos <= v.size()) {
    auto dot = v.find('.', pos);
    std::string part = v.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    s.core.push_back(std::stoull(part));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (s.core.size() != 3) return std::nullopt;
  return s;
}

// Pre-release identifiers compared as the semantic-versioning rules say.
int compare_pre(const std::string& a, const std::string& b) {
  // An empty text stands for a release, which ranks above its pre-releases: 1.0.0 is later than
  // 1.0.0-rc.1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
      auto dot = s.find('.', pos);
      out.push_back(s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
    return out;
  };
  auto x = split(a), y = split(b);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    bool nx = !x[i].empty() && x[i].find_first_not_of("0123456789") == std::string::npos;
    bool ny = !y[i].empty() && y[i].find_first_not_of("0123456789") == std::string::npos;
    // Numeric identifiers compare by value, so rc.10 comes after rc.9, although as text "10" sorts
    // before "9".
    if (nx && ny) {
      auto vx = std::stoull(x[i]), vy = std::stoull(y[i]);
      if (vx != vy) return vx < vy ? -1 : 1;
    } else if (nx != ny) {
      // A numeric identifier ranks below one with other characters, so 1.0.0-1 comes before
      // 1.0.0-beta.
      return nx ? -1 : 1;
    } else if (x[i] != y[i]) {
      return x[i] < y[i] ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list is the later version: "rc" comes before
  // "rc.1".
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

}  // namespace

Release parse_release(std::string_view text, const std::string& platform_key) {
  ojson doc;
  try {
    doc = kelvro::parse_json_limited(text);
  } catch (const std::exception&) {
    fail("更新服务的发布说明不是有效的 JSON");
  }
  if (!doc.is_object()) fail("更新服务的发布说明不是 JSON 对象");
  Release r;
  if (!doc.contains("version") || !doc["version"].is_string()) fail("发布说明缺少版本号(version)");
  r.version = doc["version"].get<std::string>();
  if (!parse_semver(r.version)) fail("发布说明中的版本号无效:" + r.version);
  // Reading the first character is valid because parse_semver has already refused an empty
  // version.
  if (r.version[0] == 'v' || r.version[0] == 'V') r.version.erase(0, 1);
  if (doc.contains("notes") && doc["notes"].is_string()) r.notes = doc["notes"].get<std::string>();
  if (doc.contains("pub_date") && doc["pub_date"].is_string()) r.pub_date = doc["pub_date"].get<std::string>();
  // The flat form {version, notes, pub_date, url, signature} describes one package for the
  // platform that asked.
  if (!doc.contains("platforms") && doc.contains("url")) {
    ojson flat = ojson::object();
    // A missing signature becomes null, so the flat form fails the same signature test below as
    // the platform list.
    flat[platform_key] = ojson{{"url", doc["url"]}, {"signature", doc.value("signature", ojson(nullptr))}};
    doc["platforms"] = flat;
  }
  if (!doc.contains("platforms") || !doc["platforms"].is_object()) fail("发布说明缺少平台列表(platforms)");
  const auto& platforms = doc["platforms"];
  if (!platforms.contains(platform_key) || !platforms[platform_key].is_object())
    fail("发布说明中没有 " + platform_key + " 平台的更新包");
  const auto& p = platforms[platform_key];
  if (!p.contains("url") || !p["url"].is_string() || p["url"].get<std::string>().empty())
    fail("发布说明中 " + platform_key + " 平台缺少下载地址(url)");
  if (!p.contains("signature") || !p["signature"].is_string() || p["signature"].get<std::string>().empty())
    fail("发布说明中 " + platform_key + " 平台缺少签名(signature)");
  r.url = p["url"].get<std::string>();
  r.signature = p["signature"].get<std::string>();
  return r;
}

// A version that does not parse answers false, so no update is offered for it. Cores compare
// number by number: {1, 10, 0} is later than {1, 9, 5}.
bool version_newer(const std::string& candidate, const std::string& current) {
  auto a = parse_semver(candidate), b = parse_semver(current);
  if (!a || !b) return false;
  if (a->core != b->core) return a->core > b->core;
  return compare_pre(a->pre, b->pre) > 0;
}

std::string decode_base64_text(std::string_view text) {
  auto bytes = base64::decode(text, base64::Form::spaced);
  if (!bytes) fail("不是有效的 Base64");
  return std::move(*bytes);
}

// Text that is neither form is returned unchanged, which leaves it to the signature parser to
// report the error.
std::string signature_file_text(const std::string& value) {
  if (value.rfind("untrusted comment:", 0) == 0) return value;
  try {
    std::string decoded = decode_base64_text(value);
    if (decoded.rfind("untrusted comment:", 0) == 0) return decoded;
  } catch (const std::exception&) {
  }
  return value;
}

std::string gunzip(std::string_view compressed, std::size_t max_out) {
  GZlibDecompressor* dec = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
  // `conv` is the same object seen through its interface and holds no reference of its own, so
  // `dec` is released once on each exit below.
  GConverter* conv = G_CONVERTER(dec);
  std::string out;
  std::vector<char> buf(1 << 20);
  std::size_t pos = 0;
  for (;;) {
    gsize read = 0, written = 0;
    GError* err = nullptr;
    GConverterResult rc = g_converter_convert(conv, compressed.data() + pos, compressed.size() - pos, buf.data(),
                                              buf.size(), G_CONVERTER_INPUT_AT_END, &read, &written, &err);
    if (rc == G_CONVERTER_ERROR) {
      std::string msg = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      g_object_unref(dec);
      fail("更新包不是有效的 gzip 数据(" + msg + ")");
    }
    pos += read;
    out.append(buf.data(), written);
    // The limit is tested after each piece of at most 1 MiB, so memory use can pass `max_out` by
    // one piece but a small archive cannot expand without bound.
    if (out.size() > max_out) {
      g_object_unref(dec);
      fail("更新包解压后过大");
    }
    if (rc == G_CONVERTER_FINISHED) break;
    // A step that neither reads nor writes would repeat forever, so it is treated as a truncated
    // stream.
    if (read == 0 && written == 0) {
      g_object_unref(dec);
      fail("更新包的 gzip 数据不完整");
    }
  }
  g_object_unref(dec);
  return out;
}

std::string running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) fail("找不到正在运行的程序文件(" + ec.message() + ")");
  std::string s = p.string();
  // After an earlier replacement the link names the old, removed file.
  constexpr std::string_view deleted = " (deleted)";
  // With the suffix cut, the path names the file that took the old one's place, so a second update
  // or a restart finds it.
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
    s.resize(s.size() - deleted.size());
  return s;
}

void install_executable(const std::string& executable, const std::string& target) {
  // The ELF mark is tested before the file system is touched, so a wrong package leaves nothing
  // behind.
  if (executable.size() < 4 || executable.compare(0, 4,
                                                  "\x7f"
                                                  "ELF") != 0)
    fail("更新包里不是可执行程序");
  std::filesystem::path t(target);
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) fail("安装位置不是普通文件:" + target);
    // The mask 07777 keeps the set-user-id, set-group-id and sticky bits along with the
    // permissions.
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    fail("无法读取安装位置 " + target + "(" + errno_text(errno) + ")");
  }
  // The temporary file sits in the target's own folder because rename() cannot move a file between
  // file systems.
  std::string tmpl = (t.parent_path() / ("." + t.filename().string() + ".update-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemp replaces the X characters in place, hence the writable, null-terminated copy. It
  // creates the file for the owner only, so the mode is set later.
  int fd = ::mkstemp(name.data());
  if (fd < 0) fail("无法在 " + t.parent_path().string() + " 中写入新版本(" + errno_text(errno) + ")");
  std::string tmp(name.data());
  auto abandon = [&](const std::string& why) {
    // close and unlink may overwrite errno, so it is saved first. fail() throws, so code after a
    // call of `abandon` does not run.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(why + "(" + errno_text(e) + ")");
  };
  std::size_t off = 0;
  while (off < executable.size()) {
    // write may take fewer bytes than offered; `off` advances by what was taken and the loop
    // offers the rest.
    ssize_t n = ::write(fd, executable.data() + off, executable.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("写入新版本失败");
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) abandon("设置新版本的权限失败");
  // The contents must be on disk before the rename; otherwise a crash could leave the target name
  // on an incomplete file.
  if (::fsync(fd) != 0) abandon("写入新版本失败");
  // `abandon` is not used here because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    fail("写入新版本失败(" + errno_text(e) + ")");
  }
  // The rename swaps the name in one step: `target` is either the old file or the whole new one,
  // and a process running the old file keeps it.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    fail("替换程序文件失败(" + errno_text(e) + ")");
  }
  // The rename itself reaches the disk with the folder.
  int dfd = ::open(t.parent_path().empty() ? "." : t.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  // Failing to open the folder is not an error, since the new file is already in place.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends with a null byte, and empty ones are kept: "app", "", "x" gives "", "x"
  // once the program name is removed.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void start_detached(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the caller's strings, which stay alive for the call; the casts only
  // satisfy the C signature.
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, executable.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) fail("无法启动新版本(" + executable + "):" + std::strerror(rc));
}

}  // namespace kelvro::fw::updater
