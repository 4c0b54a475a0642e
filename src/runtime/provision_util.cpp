/*
 * Turns paths, system errors and program output into text that can be reported, and answers simple
 * questions about paths without throwing file system errors. Trimming decodes whole code points
 * from both ends and relies on valid UTF-8, which lossy_trimmed ensures by replacing bad bytes
 * first.
 */
#include "provision_util.hpp"

#include "line_reader.hpp"

#include <cstdint>

#include <sys/stat.h>

namespace kelvro::prov {

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

bool exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // In these two categories the value is an errno number; other categories number their errors
  // differently, so only their message is used.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

namespace {

bool is_unicode_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point that starts at s[i] of valid UTF-8; sets len.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  // The lead byte gives the length: E3 80 80 has n = 3, starts with 0x3 and becomes 0x3000, the
  // ideographic space.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text counts as one byte, so the loop below stays in
  // bounds.
  if (i + n > s.size()) n = 1;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return c;
}

}  // namespace

std::string trim_unicode_ws(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    char32_t c = decode_at(s, begin, len);
    if (!is_unicode_ws(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    char32_t c = decode_at(s, start, len);
    // For a text ending in C2 A0, start has moved back to C2 and the decoded 0xA0 is white space,
    // so both bytes go together.
    if (!is_unicode_ws(c)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string lossy_trimmed(std::string_view bytes) { return trim_unicode_ws(utf8_lossy(bytes)); }

bool remove_tree_quietly(const fs::path& p) noexcept {
  std::error_code ec;
  fs::remove_all(p, ec);
  struct stat st;
  // lstat does not follow links, so a dangling link that could not be removed still counts as
  // something left.
  return ::lstat(p.c_str(), &st) != 0;
}

}  // namespace kelvro::prov
