/*
 * Downloads a plugin archive, checks its SHA-256 digest and swaps the unpacked result in for the
 * plugin's folder, sending phase events over the "onEvent" channel on the way. The plugin name is
 * checked before any path is built, since the target, download, staging and set-aside names all
 * derive from it. The digest check comes before unpacking, so unverified bytes never reach the zip
 * code. One byte limit applies to the download and again to the unpacked total. The size of the
 * installed folder is measured last, for the closing event and the result.
 */
#include "plugin_install.hpp"

#include "runtime/provision_util.hpp"
#include "runtime_downloader/archive.hpp"
#include "runtime_downloader/download_client.hpp"

#include <sys/stat.h>

namespace kelvro {

namespace {

struct PluginInstallArgs {
  std::string download_url;
  std::string expected_sha256;
  std::string plugin_name;

  static PluginInstallArgs decode(const ojson& v) {
    RecordReader r(v, "PluginInstallArgs", {"download_url", "expected_sha256", "plugin_name"});
    // The initialisers follow the order of the members; all three are strings, so a swapped pair
    // would still compile.
    return {r.req<std::string>("download_url"), r.req<std::string>("expected_sha256"),
            r.req<std::string>("plugin_name")};
  }
};

}  // namespace

// A name that passes is a direct child of the plugins folder: "..", "../x" and "a/b" are refused,
// while "a..b" is accepted.
bool is_valid_plugin_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // Explicit ASCII ranges do not depend on the locale, and no byte of a multi-byte UTF-8 character
  // falls into them.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  for (char c : name)
    if (!alnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

std::optional<std::string> extract_plugin_zip(const fs::path& archive, const fs::path& target,
                                              std::uint64_t max_total_bytes) {
  return extract_zip(archive, target,
                     ZipExtractOptions{.strip_wrapper = true, .sep = ": ", .max_total_bytes = max_total_bytes});
}

std::optional<std::uint64_t> dir_size_bytes(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  std::uint64_t total = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path p = it->path();
    struct stat st;
    // lstat describes a link itself, so a link back to a parent folder cannot make the recursion
    // endless.
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) {
      auto sub = dir_size_bytes(p);
      if (!sub) return std::nullopt;
      // A folder adds its contents but not its own size: a 5-byte file beside a sub-folder with
      // files of 10 and 20 bytes gives 35.
      total += *sub;
    } else {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is seen here; without this check a partial sum would be returned.
  if (ec) return std::nullopt;
  return total;
}

// The plugin folder is replaced only by a verified and completely unpacked archive; an
// install that fails at any step leaves the installed version as it was.
awaitable<ojson> plugin_download_and_install(Invocation& inv) {
  auto args = inv.arg<PluginInstallArgs>("args");
  auto channel = inv.channel("onEvent");

  if (!is_valid_plugin_name(args.plugin_name)) throw CommandError("plugin_name 不合法: " + args.plugin_name);
  auto docs = inv.app().paths().document_dir();
  if (!docs) throw CommandError("拿不到 documentDir: 无法确定文档目录");
  const fs::path plugins_dir = *docs / "kelvro" / "plugins";
  const fs::path plugin_dir = plugins_dir / args.plugin_name;
  const fs::path archive = plugins_dir / ("." + args.plugin_name + ".zip.download");

  if (!prov::exists(plugins_dir)) {
    std::error_code ec;
    fs::create_directories(plugins_dir, ec);
    if (ec) throw CommandError("建 plugins 根目录失败: " + prov::os_error_text(ec));
  }
  {
    std::error_code ec;
    // Clears what an earlier attempt may have left; a missing file is no error for fs::remove, and
    // other errors are ignored here.
    fs::remove(archive, ec);
  }

  auto total_for = [](std::optional<std::uint64_t> length) -> std::uint64_t { return length ? *length : 1; };
  const std::uint64_t limit = install_limit(inv.app(), "plugin-install-limit", kPluginInstallLimitBytes);
  auto spec = channel_download_spec(args.download_url, archive, channel, std::move(total_for));
  spec.max_bytes = limit;
  spec.ca_file = test_ca_file(inv.app());
  auto page_gone = stop_when_gone(spec, inv.page());
  auto r = co_await download_to_file(std::move(spec));
  switch (r.kind) {
    case DownloadResult::Ok: break;
    case DownloadResult::ClientFailed: throw CommandError("创建 http 客户端失败: " + r.error);
    case DownloadResult::RequestFailed: throw CommandError("请求失败: " + r.error);
    case DownloadResult::BadStatus: throw CommandError("HTTP " + r.error + " from " + args.download_url);
    case DownloadResult::CreateFailed: throw CommandError("建临时下载文件失败: " + r.error);
    case DownloadResult::WriteFailed: throw CommandError("写下载临时文件失败: " + r.error);
    case DownloadResult::StreamFailed:
    case DownloadResult::TooLarge:
    case DownloadResult::Stopped: throw CommandError("下载流出错: " + r.error);
    case DownloadResult::FlushFailed: throw CommandError("flush 失败: " + r.error);
  }

  channel->send(phase_event("verifying"));
  // The digest comes with the download result, so the archive is not read a second time for this
  // check.
  if (!digest_matches(r.sha256_hex, args.expected_sha256)) {
    std::error_code ec;
    fs::remove(archive, ec);
    throw CommandError("sha256 不匹配 — 实际 " + r.sha256_hex + " vs 期望 " + args.expected_sha256);
  }

  channel->send(phase_event("extracting"));
  // Staging and set-aside folders start with a dot, which keeps the loader away from them
  // (a plugin name never does).
  const std::string staging = "." + args.plugin_name + ".unpacking";
  const std::string old = "." + args.plugin_name + ".replaced";
  ReplaceResult done;
  try {
    // The job holds its own copies of the paths and the limit, so it does not refer to the
    // coroutine's locals; the inner lambda refers to the job's copies.
    auto job = [plugin_dir, archive, staging, old, limit] {
      return replace_folder_with(plugin_dir, staging, old,
                                 [&](const fs::path& dir) { return extract_plugin_zip(archive, dir, limit); });
    };
    done = co_await fw::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    throw CommandError(std::string("解压任务被取消: ") + e.what());
  }
  if (done.kind == ReplaceResult::RemoveOldFailed) throw CommandError("清旧 plugin 目录失败: " + done.error);
  if (done.kind != ReplaceResult::Ok) {
    std::error_code ec;
    fs::remove(archive, ec);
    throw CommandError("解压失败: " + done.error);
  }
  {
    std::error_code ec;
    fs::remove(archive, ec);
  }
  // The plugin is already in place here, so a folder that cannot be measured is reported with 0
  // bytes and the install still succeeds.
  const std::uint64_t size = dir_size_bytes(plugin_dir).value_or(0);
  const std::string root = prov::path_text(plugin_dir);
  ojson e = phase_event("done");
  e["plugin_root"] = root;
  e["size_bytes"] = size;
  channel->send(e);
  ojson result = ojson::object();
  result["plugin_root"] = root;
  result["size_bytes"] = size;
  co_return result;
}

}  // namespace kelvro
