#pragma once
// Small helpers shared by the provisioning modules: paths as text, "exists" as the file system
// answers it, system error texts and Unicode white-space trimming.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvro::prov {

namespace fs = std::filesystem;

// A path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& p);

// True when a query of the path's attributes (following links) succeeds.
bool exists(const fs::path& p);

// "No such file or directory (os error 2)": the system's description and the error number.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string trim_unicode_ws(std::string_view s);

// Lossy UTF-8 decoding then trimming: the form in which version probes and git's error
// output are reported.
std::string lossy_trimmed(std::string_view bytes);

// Removes a folder tree; errors are ignored. Answers whether nothing is left at the path.
bool remove_tree_quietly(const fs::path& p) noexcept;

}  // namespace kelvro::prov
