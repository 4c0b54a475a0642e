#pragma once
// Path arithmetic in the host's form ("/" separators; absolute means beginning with "/"), as the
// path service answers it to the page.
#include <string>
#include <vector>

namespace kelvro::fw::pathops {

// Folds "//", "." and ".." (leading ".." kept for relative paths); a trailing "/" stays.
std::string normalize(const std::string& p);
// The parts joined with "/" and normalized ("." when empty).
std::string join(const std::vector<std::string>& parts);
// The parent folder: "/a" for "/a/b", "/" for "/a" and "/", "." for a bare name.
std::string dirname(const std::string& p);
// An absolute path from the parts, after `cwd` when none is absolute, without a trailing "/".
std::string resolve(const std::vector<std::string>& parts, const std::string& cwd);
std::string basename(const std::string& p, const std::string& ext);
std::string extname(const std::string& p);
bool is_absolute(const std::string& p);

}  // namespace kelvro::fw::pathops
