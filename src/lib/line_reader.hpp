#pragma once
// Line readers over a child's output pipe, in the modes the host's modules need.
#include "process.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvro {

enum class LineEnd {
  StripAllCrLf,      // remove every trailing CR and LF
  StripLfThenOneCr,  // remove one "\n", then one "\r" before it
};

enum class BadUtf8 {
  Replace,  // invalid sequences become U+FFFD and reading goes on
  Stop,     // a line that is not UTF-8 ends the reader (next() answers nullopt, bad_utf8() true)
  Keep,     // bytes are passed through unchanged
};

struct LineReaderOptions {
  LineEnd end = LineEnd::StripLfThenOneCr;
  BadUtf8 bad_utf8 = BadUtf8::Replace;
  bool skip_blank = false;  // lines that are empty after stripping are skipped
  // Longest line in bytes (its line end not counted); 0 for no limit. A longer line ends the
  // reader (next() answers nullopt, too_long() true) without being kept.
  std::size_t max_line = 0;
};

class LineReader {
 public:
  LineReader(Pipe& pipe, LineReaderOptions opt) : pipe_(pipe), opt_(opt) {}
  // The next line without its line end; nullopt at the end of the stream, on a read error,
  // or (BadUtf8::Stop) at a line that is not UTF-8. A last line without "\n" is returned at
  // the end of the stream; an unfinished line before a read error is not. Reads go in chunks
  // of 64 KiB; a line is as long as `max_line` allows.
  awaitable<std::optional<std::string>> next();
  bool bad_utf8() const { return bad_utf8_; }
  bool too_long() const { return too_long_; }
  // Whether next() has a line without reading the pipe again.
  bool line_ready() const { return buf_.find('\n', start_) != std::string::npos || (eof_ && start_ < buf_.size()); }
  // Raw bytes consumed so far (line ends included).
  std::uint64_t bytes_read() const { return bytes_; }

 private:
  Pipe& pipe_;
  LineReaderOptions opt_;
  awaitable<void> fill();
  std::optional<std::string> finish(std::string_view raw);
  std::string buf_;    // unconsumed bytes start at start_
  std::string chunk_;  // read buffer
  std::size_t start_ = 0;
  std::size_t scan_ = 0;  // bytes before scan_ hold no "\n"
  bool eof_ = false, bad_utf8_ = false, too_long_ = false;
  std::uint64_t bytes_ = 0;
};

// Reads the next chunk of at most `max` bytes; nullopt at the end of the stream or on a read
// error.
awaitable<std::optional<std::string>> read_chunk(Pipe& pipe, std::size_t max = 4096);

// Writes all of `data` to the pipe (which must stay valid until it is written). Throws
// boost::system::system_error on failure (for example when the reader is gone).
awaitable<void> write_all(Pipe& pipe, std::string_view data);

// UTF-8 checks shared by the readers. utf8_lossy replaces each maximal invalid subsequence
// with U+FFFD.
bool is_valid_utf8(std::string_view s);
std::string utf8_lossy(std::string_view s);

}  // namespace kelvro
