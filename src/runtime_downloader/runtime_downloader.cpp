#include "runtime_downloader.hpp"

#include "archive.hpp"
#include "download_client.hpp"
#include "runtime/locations.hpp"
#include "runtime/provision_util.hpp"

namespace kelvro {

// The runtime folder is replaced only by a verified and completely unpacked archive: the
// archive is unpacked into a staging folder beside it, and the old folder gives way only
// once that has succeeded. A failed or refused unpack leaves the old runtime working.
awaitable<ojson> download_runtime(Invocation& inv) {
  auto url = inv.arg<std::string>("url");
  auto sha256 = inv.arg<std::string>("sha256");
  auto expected_size = inv.arg<std::uint64_t>("expectedSizeBytes");
  auto channel = inv.channel("onEvent");

  auto data_dir = inv.app().paths().app_local_data_dir();
  if (!data_dir) throw CommandError("拿不到 appLocalDataDir:无法确定本地数据目录");
  const fs::path runtime_dir = *data_dir / RUNTIME_DIR_NAME;
  const fs::path archive = *data_dir / RUNTIME_ARCHIVE_NAME;
  const std::uint64_t limit = install_limit(inv.app(), "runtime-install-limit", kRuntimeInstallLimitBytes);

  // An archive left by an earlier attempt, or placed there by hand, is used when it matches.
  bool have_archive = false;
  if (prov::exists(archive)) {
    channel->send(phase_event("verifying"));
    try {
      have_archive = digest_matches(file_sha256_hex(archive), sha256);
    } catch (const std::system_error&) {
      have_archive = false;
    }
    if (!have_archive) {
      std::error_code ec;
      fs::remove(archive, ec);
    }
  }

  if (!have_archive) {
    if (!prov::exists(*data_dir)) {
      std::error_code ec;
      fs::create_directories(*data_dir, ec);
      if (ec) throw CommandError("建 appLocalDataDir 失败:" + prov::os_error_text(ec));
    }
    auto total_for = [expected_size](std::optional<std::uint64_t> length) -> std::uint64_t {
      if (length) return *length;
      return expected_size == 0 ? 1 : expected_size;
    };
    auto spec = channel_download_spec(url, archive, channel, std::move(total_for));
    spec.max_bytes = limit;
    spec.ca_file = test_ca_file(inv.app());
    auto page_gone = stop_when_gone(spec, inv.page());
    auto r = co_await download_to_file(std::move(spec));
    switch (r.kind) {
      case DownloadResult::Ok: break;
      case DownloadResult::ClientFailed: throw CommandError("创建 http 客户端失败:" + r.error);
      case DownloadResult::RequestFailed: throw CommandError("请求失败:" + r.error);
      case DownloadResult::BadStatus: throw CommandError("HTTP " + r.error + " 自:" + url);
      case DownloadResult::CreateFailed: throw CommandError("建临时下载文件失败:" + r.error);
      case DownloadResult::WriteFailed: throw CommandError("写下载临时文件失败:" + r.error);
      case DownloadResult::StreamFailed:
      case DownloadResult::TooLarge:
      case DownloadResult::Stopped: throw CommandError("下载流出错:" + r.error);
      case DownloadResult::FlushFailed: throw CommandError("flush 下载文件失败:" + r.error);
    }
    // The digest was taken of every byte as it was written.
    channel->send(phase_event("verifying"));
    if (!digest_matches(r.sha256_hex, sha256)) {
      std::error_code ec;
      fs::remove(archive, ec);
      throw CommandError("sha256 不匹配 — 实际 " + r.sha256_hex + " vs 期望 " + sha256);
    }
  }

  channel->send(phase_event("extracting"));
  ReplaceResult done;
  try {
    auto job = [runtime_dir, archive, limit] {
      return replace_folder_with(runtime_dir, RUNTIME_STAGING_NAME, RUNTIME_OLD_NAME,
                                 [&](const fs::path& staging) { return extract_runtime_zip(archive, staging, limit); });
    };
    done = co_await fw::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    throw CommandError(std::string("解压任务被取消:") + e.what());
  }
  switch (done.kind) {
    case ReplaceResult::Ok: break;
    case ReplaceResult::RemoveOldFailed: throw CommandError("清旧 runtime 失败:" + done.error);
    case ReplaceResult::UnpackFailed:
    case ReplaceResult::MoveFailed: throw CommandError("解压失败:" + done.error);
  }
  std::error_code ec;
  fs::remove(archive, ec);
  channel->send(phase_event("done"));
  co_return nullptr;
}

}  // namespace kelvro
