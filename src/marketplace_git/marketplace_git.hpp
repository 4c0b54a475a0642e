#pragma once
// Marketplace manifests fetched with git.
#include "command.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvro {

awaitable<ojson> marketplace_check_git(Invocation& inv);
awaitable<ojson> marketplace_git_fetch(Invocation& inv);

struct GitFetchArgs {
  std::string git_url;
  std::optional<std::string> git_ref;
  std::optional<std::string> path;
  static GitFetchArgs decode(const ojson& v);
};

inline constexpr const char* DEFAULT_MARKETPLACE_MANIFEST = ".kelvro-plugin/marketplace.json";

struct GitFetchLimits {
  std::chrono::milliseconds clone = std::chrono::seconds(30);  // the clone step, from its start
  std::uint64_t max_manifest_bytes = 10 * 1024 * 1024;
};

// Whether `git --version` starts and exits with 0 within `limit`.
awaitable<bool> check_git(std::chrono::milliseconds limit = std::chrono::seconds(3));

// The fetch: shallow clone of one branch into a fresh folder below `temp_dir`, the commit,
// the manifest as text; the clone folder is removed before the answer. Throws CommandError.
awaitable<ojson> git_fetch(const GitFetchArgs& args, const std::filesystem::path& temp_dir, GitFetchLimits limits = {});

}  // namespace kelvro
