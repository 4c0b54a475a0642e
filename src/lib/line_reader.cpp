#include "line_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

namespace kelvro {

namespace {

constexpr std::size_t kReadBytes = 64 * 1024;

// The length of the well-formed sequence at p[0] (ok = true), or of the maximal prefix of one
// that is not (ok = false, at least 1): the unit that becomes one U+FFFD.
std::size_t utf8_unit(const unsigned char* p, std::size_t left, bool& ok) {
  unsigned char c = p[0];
  if (c < 0x80) {
    ok = true;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0)
      lo = 0xA0;  // no overlong forms
    else if (c == 0xED)
      hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0)
      lo = 0x90;  // no overlong forms
    else if (c == 0xF4)
      hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ok = false;
    return 1;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= left || p[i] < lo || p[i] > hi) {
      ok = false;
      return i;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  ok = true;
  return need + 1;
}

// Bytes of plain ASCII at the start of s.
std::size_t ascii_prefix(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    i += ascii_prefix(p + i, n - i);
    if (i >= n) break;
    bool ok;
    i += utf8_unit(p + i, n - i, ok);
    if (!ok) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    bool ok;
    std::size_t len = utf8_unit(p + i, n - i, ok);
    if (ok)
      out.append(s.data() + i, len);
    else
      out += "\xEF\xBF\xBD";
    i += len;
  }
  return out;
}

awaitable<void> LineReader::fill() {
  // Drop what is consumed; what moves is only the start of the unfinished line, so the work
  // stays proportional to the bytes read.
  if (start_ > 0) {
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  if (chunk_.size() != kReadBytes) chunk_.resize(kReadBytes);
  auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(chunk_), asio::as_tuple(use_awaitable));
  buf_.append(chunk_.data(), n);
  if (ec) {
    eof_ = true;
    // A failed read ends the stream; an unfinished line before it is not delivered.
    if (ec != asio::error::eof) buf_.resize(start_);
  }
}

std::optional<std::string> LineReader::finish(std::string_view s) {
  if (opt_.end == LineEnd::StripAllCrLf) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  } else if (!s.empty() && s.back() == '\n') {
    s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  }
  if (opt_.skip_blank && s.empty()) return std::nullopt;
  switch (opt_.bad_utf8) {
    case BadUtf8::Keep: return std::string(s);
    case BadUtf8::Replace: return utf8_lossy(s);
    case BadUtf8::Stop:
      if (!is_valid_utf8(s)) {
        bad_utf8_ = true;
        return std::nullopt;
      }
      return std::string(s);
  }
  return std::string(s);
}

awaitable<std::optional<std::string>> LineReader::next() {
  for (;;) {
    if (bad_utf8_ || too_long_) co_return std::nullopt;
    std::size_t nl = buf_.find('\n', scan_);
    std::string_view raw;
    const std::size_t cap = opt_.max_line;
    if (nl != std::string::npos) {
      if (cap && nl - start_ > cap) break;
      raw = std::string_view(buf_).substr(start_, nl + 1 - start_);
      start_ = scan_ = nl + 1;
    } else if (eof_) {
      if (start_ >= buf_.size()) co_return std::nullopt;
      if (cap && buf_.size() - start_ > cap) break;
      raw = std::string_view(buf_).substr(start_);
      start_ = scan_ = buf_.size();
    } else {
      if (cap && buf_.size() - start_ > cap) break;
      scan_ = buf_.size();
      co_await fill();
      continue;
    }
    bytes_ += raw.size();
    if (auto line = finish(raw)) co_return line;
  }
  // A line longer than the cap: it is dropped with what is buffered (consumed all the same),
  // and the reader ends.
  too_long_ = true;
  bytes_ += buf_.size() - start_;
  buf_.clear();
  buf_.shrink_to_fit();
  start_ = scan_ = 0;
  co_return std::nullopt;
}

awaitable<std::optional<std::string>> read_chunk(Pipe& pipe, std::size_t max) {
  std::string out(std::max<std::size_t>(max, 1), '\0');
  auto [ec, n] = co_await pipe.async_read_some(asio::buffer(out), asio::as_tuple(use_awaitable));
  if (n == 0) co_return std::nullopt;
  out.resize(n);
  co_return out;
}

awaitable<void> write_all(Pipe& pipe, std::string_view data) {
  co_await asio::async_write(pipe, asio::buffer(data.data(), data.size()), use_awaitable);
}

}  // namespace kelvro
