#pragma once
// The base framing of the language-server protocol: header lines ended by CR LF, an empty
// line, then a body of exactly the announced "Content-Length" bytes of UTF-8 JSON.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kelvro {

// Largest accepted body; a body of exactly this size is accepted.
inline constexpr std::uint64_t MAX_LSP_FRAME_BYTES = 16777216;
// Longest header line kept while waiting for its CR LF; ordinary header lines are far shorter.
inline constexpr std::size_t MAX_LSP_HEADER_LINE_BYTES = 64 * 1024;

// The header of one frame as the host writes it.
std::string lsp_frame_header(std::size_t body_bytes);

// The UTF-8 decoder's description of the first invalid sequence, or nullopt for valid text.
std::optional<std::string> utf8_error(std::string_view s);

// Reads frames out of a byte stream fed in pieces of any size. A frame error ends the stream:
// it is answered once and nothing more is read.
class LspFrameReader {
 public:
  explicit LspFrameReader(std::uint64_t max_frame = MAX_LSP_FRAME_BYTES,
                          std::size_t max_header_line = MAX_LSP_HEADER_LINE_BYTES)
      : max_frame_(max_frame), max_line_(max_header_line) {
    line_.reserve(256);
  }

  // Consumes `data`, calling on_frame(std::string&& body) for each complete frame in order.
  // Answers the frame error that ends the stream, if one occurs in `data`.
  template <class F>
  std::optional<std::string> feed(std::string_view data, F&& on_frame) {
    if (failed_) return std::nullopt;
    const char* p = data.data();
    std::size_t n = data.size(), i = 0;
    while (i < n) {
      if (in_body_) {
        std::size_t take = std::min<std::size_t>(n - i, body_len_ - body_.size());
        body_.append(p + i, take);
        i += take;
        if (body_.size() == body_len_) {
          if (auto e = end_body()) return fail(std::move(*e));
          on_frame(std::move(body_));
          begin_frame();
        }
        continue;
      }
      // Header bytes gather until a CR LF; a line feed alone does not end a line.
      const void* nl = std::memchr(p + i, '\n', n - i);
      std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1 : n;
      line_.append(p + i, end - i);
      i = end;
      const bool ended = nl && line_.size() >= 2 && line_[line_.size() - 2] == '\r';
      // The same bound whether the line arrives in one piece or in several: its text (without
      // the CR LF) may not pass max_line_; an unfinished line is refused as soon as it must.
      if (line_.size() > max_line_ + (ended ? 2 : 1)) {
        return fail("header 行过长（超过 " + std::to_string(max_line_) + " 字节）");
      }
      if (ended) {
        if (auto e = end_line()) return fail(std::move(*e));
        if (in_body_ && body_len_ == 0) {
          on_frame(std::string());
          begin_frame();
        }
      }
    }
    return std::nullopt;
  }

  // The end of the stream: an error when it cuts a frame short, else nullopt (between frames,
  // or after complete header lines).
  std::optional<std::string> end_of_stream();
  // A read error other than the end of the stream, with the error's text.
  std::optional<std::string> read_error(const std::string& what);

 private:
  void begin_frame() {
    in_body_ = false;
    length_.reset();
    body_ = std::string();
    body_len_ = 0;
  }
  std::optional<std::string> end_line();
  std::optional<std::string> end_body();
  std::optional<std::string> fail(std::string e) {
    failed_ = true;
    return e;
  }

  std::uint64_t max_frame_;
  std::size_t max_line_;
  std::string line_;
  std::optional<std::uint64_t> length_;
  bool in_body_ = false;
  std::string body_;
  std::size_t body_len_ = 0;
  bool failed_ = false;
};

}  // namespace kelvro
