#pragma once
// Export of a conversation's file history as a git bundle.
#include "command.hpp"

#include "kelvro/fw/app.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvro {

awaitable<ojson> file_history_export_bundle(Invocation& inv);

struct SnapshotEntry {
  std::int64_t timestamp = 0;                               // epoch milliseconds
  std::map<std::string, std::optional<std::string>> files;  // tracking path -> backup name or null
  static SnapshotEntry decode(const ojson& v);
};

struct ExportBundleArgs {
  std::string conversation_id;
  std::string backups_dir;
  std::string output_path;
  std::vector<SnapshotEntry> snapshots;
  std::optional<std::string> conv_title;
  static ExportBundleArgs decode(const ojson& v);
};

inline constexpr const char* EXPORT_USER_NAME = "YQ File History";
inline constexpr const char* EXPORT_USER_EMAIL = "file-history@kelvro.local";

struct ExportLimits {
  std::chrono::milliseconds git_step = std::chrono::seconds(60);
};

// Runs one git step in `work` with GIT_TERMINAL_PROMPT=0 and the extra variables; throws
// CommandError with the step's error text.
awaitable<void> run_git(const std::filesystem::path& work, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& extra_env,
                        std::chrono::milliseconds limit);

// "{seconds} +0000" for epoch milliseconds (seconds truncated toward zero).
std::string commit_date_text(std::int64_t timestamp_ms);

// The export: {bundle_path, commit_count}, or CommandError.
// The backups folder, each backup file and the output path are paths of the scope, checked and
// reached as every command's path is.
awaitable<ojson> export_history_bundle(fw::App& app, const ExportBundleArgs& args, ExportLimits limits = {});

}  // namespace kelvro
