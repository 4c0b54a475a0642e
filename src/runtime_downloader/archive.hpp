#pragma once
// SHA-256 of downloaded archives and the unpacking of ZIP archives, shared by the runtime
// download and the plugin install.
//
// Unpacking rules: only stored and deflate-compressed entries are read; an encrypted entry,
// another method, a name that is absolute, drive-like or has a ".." segment, and a symbolic
// link whose target leads out of the target folder each end the extraction with an error.
// Unix permission bits of the entries are kept (less the process's umask, never set-id bits;
// folders always stay writable for their owner so that they can be replaced later). Links are
// created after every other entry has been written, so nothing is ever written through one.
//
// Sizes: an entry whose data comes out longer or shorter than the size the archive's directory
// declares for it ends the extraction, as soon as the excess is read; so does an archive whose
// entries add up to more than the extraction's byte limit (checked on the declared sizes before
// anything is written, and again on the bytes actually written).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;

namespace kelvro {

namespace fs = std::filesystem;

// Incremental SHA-256 (OpenSSL EVP).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t n);
  // 64 lower-case hexadecimal characters; the object is spent afterwards.
  std::string hex_final();

 private:
  evp_md_ctx_st* ctx_;
};

// The SHA-256 digest of a file as 64 lower-case hexadecimal characters. Throws
// std::system_error with the error of the open or the read that failed.
std::string file_sha256_hex(const fs::path& file);

// The digest comparison: same length, equal after folding ASCII A-Z to lower case. No
// trimming: a blank or newline around the expected text never matches.
bool digest_matches(std::string_view computed, std::string_view expected);

// The relative output path of an entry name ("\" and "/" both separate; empty and "."
// segments dropped), or nullopt when the name is refused.
std::optional<std::vector<std::string>> checked_entry_path(std::string_view name);

// The one top folder that wraps every (non-empty) name, compared as stored with only "/" as
// separator; nullopt when there is none.
std::optional<std::string> find_wrapper_folder(const std::vector<std::string>& names);

// The most bytes one install may bring: what its archive unpacks to in all, and what its
// download may receive. A plugin gets 1 GiB, the runtime 4 GiB.
inline constexpr std::uint64_t kPluginInstallLimitBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kRuntimeInstallLimitBytes = std::uint64_t{4} << 30;

struct ZipExtractOptions {
  bool strip_wrapper = false;                  // drop a single wrapping top folder (plugin archives)
  std::string_view sep = ":";                  // what follows the colon of the error texts (":" or ": ")
  std::uint64_t max_total_bytes = UINT64_MAX;  // the most that all entries together may write
};

// "解压总量超过上限:1024 字节": the text of an archive that would write more than `limit`.
std::string total_limit_text(std::uint64_t limit, std::string_view sep);

// Unpacks `archive` into `target` (created with its parents). nullopt on success, else the
// error text that ended the extraction; what was written until then stays.
std::optional<std::string> extract_zip(const fs::path& archive, const fs::path& target, const ZipExtractOptions& opt);

// The runtime archive: entries as the archive lays them out; texts without a blank after the
// colon ("zip parse 失败:{}", "zip entry {} 读失败:{}", "非法 zip entry:{}").
std::optional<std::string> extract_runtime_zip(const fs::path& archive, const fs::path& target,
                                               std::uint64_t max_total_bytes = kRuntimeInstallLimitBytes);

// Runs `unpack(staging)` into a fresh staging folder beside `dest` and, when it succeeds, puts
// the staging folder in place of `dest`: the old folder is moved aside first and removed only
// once the new one is in place, so a failed unpack or move leaves the old folder as it was.
struct ReplaceResult {
  enum Kind { Ok, UnpackFailed, RemoveOldFailed, MoveFailed } kind = Ok;
  std::string error;
};
ReplaceResult replace_folder_with(const fs::path& dest, const std::string& staging_name, const std::string& old_name,
                                  const std::function<std::optional<std::string>(const fs::path&)>& unpack);

}  // namespace kelvro
