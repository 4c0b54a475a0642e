/*
 * Handles the points where a header line, a body or the stream ends for the frame reader, and
 * holds the UTF-8 check those steps share. The inline `feed` gathers bytes and calls `end_line`
 * with the CR LF still attached; the empty line switches the reader to body mode, and `end_body`
 * runs once the announced length has arrived. Both answer nullopt to go on, or an error text on
 * which `feed` marks the reader as failed. The two methods for a finished or broken stream set
 * that mark themselves.
 */
#include "lsp_frame.hpp"

#include <limits>

namespace kelvro {

namespace {

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the code point ending at s[end - 1] (valid UTF-8 assumed); answers its start.
std::size_t last_cp_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && is_cont(static_cast<unsigned char>(s[i]))) --i;
  return i;
}

// Needs i < s.size() and a lead byte at s[i]. The lead byte gives the length and the top bits,
// then each continuation byte adds six: C2 A0 becomes (0x02 << 6) | 0x20 = 0xA0, the no-break
// space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  char32_t cp;
  if (c >= 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else if (c >= 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else {
    len = 2;
    cp = c & 0x1F;
  }
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// White space in the Unicode sense.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Both loops step by whole code points, so the text must already have passed `utf8_error`, as
// `end_line` ensures. For text that is all white space the first loop moves b up to e and the
// result is empty.
std::string_view trim_unicode(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t len;
    char32_t c = decode_at(s, b, len);
    if (!is_unicode_space(c)) break;
    b += len;
  }
  while (e > b) {
    std::size_t start = last_cp_start(s, e);
    std::size_t len;
    char32_t c = decode_at(s, start, len);
    if (!is_unicode_space(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// An unsigned 64-bit decimal number: an optional "+", then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s, std::string& error) {
  if (s.empty()) {
    error = "cannot parse integer from empty string";
    return std::nullopt;
  }
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) {
    error = "invalid digit found in string";
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') {
      error = "invalid digit found in string";
      return std::nullopt;
    }
    auto d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and passes, while 6
    // is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      error = "number too large to fit in target type";
      return std::nullopt;
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string lsp_frame_header(std::size_t body_bytes) {
  return "Content-Length: " + std::to_string(body_bytes) + "\r\n\r\n";
}

std::optional<std::string> utf8_error(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A set high bit in one of the eight bytes means non-ASCII text; the code below then
      // advances byte by byte until it reaches that sequence.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    // Only the first continuation byte has a narrower range: after E0 and F0 it rules out overlong
    // forms, after ED surrogates, and after F4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0)
        lo = 0xA0;
      else if (c == 0xED)
        hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0)
        lo = 0x90;
      else if (c == 0xF4)
        hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      // Here k equals the number of bytes accepted so far, lead byte included: 61 E2 28 fails at k
      // = 1 and reports 1 bytes from index 1.
      if (p[i + k] < lo || p[i + k] > hi)
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
      lo = 0x80;
      hi = 0xBF;
    }
    i += need + 1;
  }
  return std::nullopt;
}

std::optional<std::string> LspFrameReader::end_line() {
  // The line still carries its CR LF, so a size of 2 means no text.
  if (line_.size() == 2) {
    // The empty line: the header is complete.
    line_.clear();
    if (!length_) return "header 缺 Content-Length";
    in_body_ = true;
    body_len_ = static_cast<std::size_t>(*length_);
    body_.reserve(body_len_);
    return std::nullopt;
  }
  std::string_view text(line_.data(), line_.size() - 2);
  if (auto e = utf8_error(text)) return "header 不是 UTF-8: " + *e;
  static constexpr std::string_view name = "Content-Length:";
  // The name is matched with exact case and other header lines are skipped. If the header is
  // repeated, the last value wins.
  if (text.size() >= name.size() && text.substr(0, name.size()) == name) {
    std::string err;
    auto v = parse_u64(trim_unicode(text.substr(name.size())), err);
    if (!v) return "Content-Length 不是数字: " + err;
    // Checked before the length is stored, which bounds the later `reserve` by max_frame_.
    if (*v > max_frame_) return "消息过大（" + std::to_string(*v) + " 字节，上限 " + std::to_string(max_frame_) + "）";
    length_ = *v;
  }
  line_.clear();
  return std::nullopt;
}

std::optional<std::string> LspFrameReader::end_body() {
  if (auto e = utf8_error(body_)) return "body 不是 UTF-8: " + *e;
  return std::nullopt;
}

std::optional<std::string> LspFrameReader::end_of_stream() {
  if (failed_) return std::nullopt;
  // Set even when the stream ends cleanly, so later calls to `feed` consume nothing.
  failed_ = true;
  if (in_body_) return "body 读不全（应 " + std::to_string(body_len_) + " 字节）: early eof";
  if (!line_.empty()) return "header 读到一半 EOF（已读 " + std::to_string(line_.size()) + " 字节）";
  return std::nullopt;
}

std::optional<std::string> LspFrameReader::read_error(const std::string& what) {
  if (failed_) return std::nullopt;
  failed_ = true;
  if (in_body_) return "body 读不全（应 " + std::to_string(body_len_) + " 字节）: " + what;
  return "读 header 失败: " + what;
}

}  // namespace kelvro
