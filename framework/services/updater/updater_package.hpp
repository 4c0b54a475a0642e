#pragma once
// The parts of the updater that need no network: the release description, version order,
// the package (a gzip-compressed executable) and its installation over the running one.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvro::fw::updater {

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // of the package for this platform
  std::string signature;  // the minisign signature file of the package
};

// Reads the release description {version, notes, pub_date, platforms: {<key>: {url,
// signature}}} for the platform `platform_key` ("linux-x86_64"). Throws std::runtime_error
// with the reason (in Chinese, for the update dialog).
Release parse_release(std::string_view json_text, const std::string& platform_key);

// True when `candidate` is a later semantic version than `current` ("v" prefixes allowed;
// a pre-release comes before its release).
bool version_newer(const std::string& candidate, const std::string& current);

// The text of a minisign signature file, given either as the text itself or Base64 of it.
std::string signature_file_text(const std::string& value);
// Decodes Base64 text (the configured public key). Throws std::runtime_error.
std::string decode_base64_text(std::string_view text);

// Decompresses a gzip stream of at most `max_out` bytes. Throws std::runtime_error.
std::string gunzip(std::string_view compressed, std::size_t max_out);

// The path of the running executable.
std::string running_executable();

// Writes `executable` beside `target` and renames it over `target`, keeping the mode bits of
// the file it replaces (0755 when there is none). The old file stays as it was on any
// failure. Throws std::runtime_error with the reason.
void install_executable(const std::string& executable, const std::string& target);

// The arguments the running program was started with, its own name left out.
std::vector<std::string> own_arguments();

// Starts `executable` with `args` and this process's environment in a session of its own, so
// that it outlives this process; nothing waits for it. Throws std::runtime_error when it
// cannot be started.
void start_detached(const std::string& executable, const std::vector<std::string>& args);

}  // namespace kelvro::fw::updater
