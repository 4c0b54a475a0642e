#pragma once
// Which entries a folder walk passes over, by two lists of names: folder names ("out/", the
// final "/" optional) that exclude a folder of that name at any depth, and file-name suffixes
// (".db") that exclude a file whose name ends with one. Letters A-Z compare without case,
// one by one; other bytes compare as they are. The page's tracking paths follow the same rule.
#include <string>
#include <string_view>
#include <vector>

namespace kelvro::fw::ignore_match {

inline char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

inline bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && same_text(text.substr(text.size() - suffix.size()), suffix);
}

inline bool is_folder_name(std::string_view name, const std::vector<std::string>& folders) {
  for (std::string_view f : folders) {
    if (!f.empty() && f.back() == '/') f.remove_suffix(1);
    if (!f.empty() && same_text(name, f)) return true;
  }
  return false;
}

// True when the relative path `rel` ("/" between names) is excluded: one of its folders has a
// name of `folders`, or it names a file whose name ends with one of `file_suffixes`. The last
// name is a folder's own when `is_folder` is set.
inline bool ignored(std::string_view rel, bool is_folder, const std::vector<std::string>& folders,
                    const std::vector<std::string>& file_suffixes) {
  for (;;) {
    const auto slash = rel.find('/');
    const std::string_view name = rel.substr(0, slash);
    if (slash == std::string_view::npos) {
      if (is_folder) return is_folder_name(name, folders);
      for (const auto& suffix : file_suffixes)
        if (!suffix.empty() && ends_with(name, suffix)) return true;
      return false;
    }
    if (is_folder_name(name, folders)) return true;
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace kelvro::fw::ignore_match
