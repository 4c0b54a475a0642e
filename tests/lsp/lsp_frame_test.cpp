// The frame reader over byte streams cut at every position.
#include "lsp_frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvro {
namespace {

// What one run of the reader leaves behind: the bodies handed out and the error it ended with, if
// there was one. The defaulted comparison covers both fields, so a case fails when the error text
// is right but a frame before it was lost, or the other way round.
struct Outcome {
  std::vector<std::string> frames;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this operator through the namespace of Outcome and uses it in failure messages;
// without it a mismatch would print as raw object bytes. A missing error prints as "none".
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "frames[";
  for (const auto& f : o.frames) os << "\"" << f << "\" ";
  return os << "] error=" << (o.error ? *o.error : "none");
}

// Feeds the pieces in order, then the end of the stream (unless `eof` is false).
Outcome run(const std::vector<std::string_view>& pieces, bool eof = true) {
  LspFrameReader r;
  Outcome o;
  for (auto p : pieces) {
    // Each piece overwrites the error of the one before, which is harmless because the next line
    // leaves on the first error. The remaining pieces and the end of the stream are then not
    // reported to the reader, so the first error is the one compared.
    o.error = r.feed(p, [&](std::string&& body) { o.frames.push_back(std::move(body)); });
    if (o.error) return o;
  }
  if (eof) o.error = r.end_of_stream();
  return o;
}

// One row of the table: the bytes of a whole stream and what must come out of them. When an error
// is expected, the frames listed are those delivered before it.
struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> frames;
  std::optional<std::string> error;
  // False leaves the end of the stream out, so that an expected error must come from the bytes
  // alone.
  bool eof = true;
};

std::vector<Case> cases() {
  // 23 bytes: 17 for the header line, 4 for the two CR LF pairs and 2 for the body.
  const std::string f2 = "Content-Length: 2\r\n\r\n{}";
  // Several rows work as pairs around a boundary. An announced length of 16777216 is accepted and
  // fails later for want of a body, while 16777217 is refused on its header line. The end of the
  // stream after 11 bytes of an unfinished header line is an error, but after a complete header
  // line it is not. With lengths 9 and then 2, the second counts and the body is two bytes long.
  return {
      {"one frame", f2, {"{}"}, std::nullopt},
      {"two frames", f2 + "Content-Length: 7\r\n\r\n{\"a\":1}", {"{}", "{\"a\":1}"}, std::nullopt},
      {"content type before and after",
       "Content-Type: application/json\r\nContent-Length: 2\r\nX-Other: 1\r\n\r\n{}",
       {"{}"},
       std::nullopt},
      {"lower case name", "content-length: 2\r\n\r\n{}", {}, "header 缺 Content-Length"},
      {"blank before the colon", "Content-Length : 2\r\n\r\n{}", {}, "header 缺 Content-Length"},
      {"plus sign and blanks", "Content-Length:  +7 \r\n\r\n{\"a\":1}", {"{\"a\":1}"}, std::nullopt},
      {"no blank, leading zeros", "Content-Length:002\r\n\r\n{}", {"{}"}, std::nullopt},
      {"unicode blank trimmed", "Content-Length: 2\xC2\xA0\r\n\r\n{}", {"{}"}, std::nullopt},
      {"later length wins", "Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}", {"{}"}, std::nullopt},
      {"empty body", "Content-Length: 0\r\n\r\n", {""}, std::nullopt},
      {"lf alone does not end a line", "Content-Length: 2\n\r\n\r\n{}", {"{}"}, std::nullopt},
      {"cr alone stays in the line",
       "Content-Length: 2\rX\r\n\r\n{}",
       {},
       "Content-Length 不是数字: invalid digit found in string"},
      {"largest body announced", "Content-Length: 16777216\r\n\r\n", {}, "body 读不全（应 16777216 字节）: early eof"},
      {"too large, at once", "Content-Length: 16777217\r\n", {}, "消息过大（16777217 字节，上限 16777216）", false},
      {"not a number", "Content-Length: 12a\r\n\r\n", {}, "Content-Length 不是数字: invalid digit found in string"},
      {"empty number",
       "Content-Length: \r\n\r\n",
       {},
       "Content-Length 不是数字: cannot parse integer from empty string"},
      {"plus alone", "Content-Length: +\r\n\r\n", {}, "Content-Length 不是数字: invalid digit found in string"},
      {"negative", "Content-Length: -1\r\n\r\n", {}, "Content-Length 不是数字: invalid digit found in string"},
      {"beyond 64 bits",
       "Content-Length: 99999999999999999999\r\n\r\n",
       {},
       "Content-Length 不是数字: number too large to fit in target type"},
      {"eof inside a header line", "Content-Len", {}, "header 读到一半 EOF（已读 11 字节）"},
      {"eof after a complete header line", "Content-Length: 5\r\n", {}, std::nullopt},
      {"eof between frames", f2, {"{}"}, std::nullopt},
      {"eof inside the body", "Content-Length: 10\r\n\r\nabc", {}, "body 读不全（应 10 字节）: early eof"},
      {"body not utf-8",
       "Content-Length: 2\r\n\r\n\xFF\xFE",
       {},
       "body 不是 UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"body cut inside a character",
       "Content-Length: 3\r\n\r\na\xE4\xBD",
       {},
       "body 不是 UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"two-byte character", "Content-Length: 2\r\n\r\n\xC3\xA9", {"\xC3\xA9"}, std::nullopt},
      {"header not utf-8",
       "X-\xFF: 1\r\nContent-Length: 2\r\n\r\n{}",
       {},
       "header 不是 UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"nothing after a frame error",
       "Content-Length: x\r\n\r\n" + f2,
       {},
       "Content-Length 不是数字: invalid digit found in string"},
      {"frames before an error are kept", f2 + "Content-Type: a\r\n\r\n" + f2, {"{}"}, "header 缺 Content-Length"},
  };
}

// However a stream is cut, the outcome must be that of the uncut stream. An input of n bytes is
// read n + 3 times: whole, byte by byte, and at n + 1 cuts, so 26 times for the 23-byte frame.
TEST(LspFrameReader, CasesFedWholeByteByByteAndCutAnywhere) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Outcome expected{c.frames, c.error};
    EXPECT_EQ(run({c.input}, c.eof), expected) << "whole";
    std::vector<std::string_view> bytes;
    // The views point into the string of the case, which the table keeps alive for the whole loop;
    // nothing is copied.
    for (std::size_t i = 0; i < c.input.size(); ++i) bytes.push_back(std::string_view(c.input).substr(i, 1));
    EXPECT_EQ(run(bytes, c.eof), expected) << "byte by byte";
    // Both ends are included, so the first or the second piece can be empty, and feeding an empty
    // piece must change nothing.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      std::string_view in(c.input);
      EXPECT_EQ(run({in.substr(0, cut), in.substr(cut)}, c.eof), expected) << "cut at " << cut;
    }
  }
}

TEST(LspFrameReader, ReadErrorsAndOverlongHeaderLines) {
  // The place where the stream broke decides the text of a read error. Here the header line is
  // unfinished, so the header is named; further down two of four body bytes have arrived, and the
  // message gives the announced length of 4, not the count received.
  LspFrameReader header;
  header.feed("Content-Le", [](std::string&&) {});
  EXPECT_EQ(header.read_error("Connection reset by peer (os error 104)"),
            "读 header 失败: Connection reset by peer (os error 104)");
  LspFrameReader body;
  body.feed("Content-Length: 4\r\n\r\nab", [](std::string&&) {});
  EXPECT_EQ(body.read_error("Input/output error (os error 5)"),
            "body 读不全（应 4 字节）: Input/output error (os error 5)");

  // A stream that never ends its header line does not grow without bound.
  LspFrameReader r(MAX_LSP_FRAME_BYTES, 1000);
  // One piece of 600 bytes stays under the bound of 1000; the second brings the unfinished line to
  // 1200 and is refused.
  std::string junk(600, 'x');
  EXPECT_EQ(r.feed(junk, [](std::string&&) {}), std::nullopt);
  EXPECT_EQ(r.feed(junk, [](std::string&&) {}), "header 行过长（超过 1000 字节）");
  // A line over the bound is refused also when its CR LF comes in the same piece; one of
  // exactly the bound passes, however it is cut.
  for (std::size_t len : {1000, 1001}) {
    // "X-Pad: " is 7 bytes, so the line holds exactly len bytes before its CR LF.
    std::string line = "X-Pad: " + std::string(len - 7, 'x') + "\r\nContent-Length: 2\r\n\r\n{}";
    // The four cuts are: no cut (the second piece is empty), inside the line, between the line and
    // its CR, and between CR and LF. At the last one the pending CR must not count towards the
    // length, or a line of exactly 1000 bytes would be refused.
    for (std::size_t cut : {line.size(), std::size_t{600}, len, len + 1}) {
      LspFrameReader bounded(MAX_LSP_FRAME_BYTES, 1000);
      std::vector<std::string> got;
      auto e = bounded.feed(line.substr(0, cut), [&](std::string&& b) { got.push_back(b); });
      // The second piece is fed only if the first passed, so an error from the first is kept.
      if (!e) e = bounded.feed(line.substr(cut), [&](std::string&& b) { got.push_back(b); });
      if (len == 1000) {
        EXPECT_EQ(e, std::nullopt) << "cut at " << cut;
        EXPECT_THAT(got, ::testing::ElementsAre("{}"));
      } else {
        EXPECT_EQ(e, "header 行过长（超过 1000 字节）") << "cut at " << cut;
      }
    }
  }
  // Ordinary lines of any realistic length pass with the production bound.
  LspFrameReader ok;
  std::vector<std::string> frames;
  // 4008 bytes before the CR LF, four times the bound used above.
  std::string long_line = "X-Long: " + std::string(4000, 'y') + "\r\nContent-Length: 2\r\n\r\n{}";
  EXPECT_EQ(ok.feed(long_line, [&](std::string&& b) { frames.push_back(b); }), std::nullopt);
  EXPECT_THAT(frames, ::testing::ElementsAre("{}"));
}

TEST(LspFrameReader, HeaderOfWrittenFrames) {
  EXPECT_EQ(lsp_frame_header(0), "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(lsp_frame_header(16777216), "Content-Length: 16777216\r\n\r\n");
  // Every written frame reads back.
  std::string body = "{\"jsonrpc\":\"2.0\",\"method\":\"é\"}";
  LspFrameReader r;
  std::vector<std::string> frames;
  // The length has to be in bytes: é takes two in UTF-8, so this body has 30 characters but 31
  // bytes. A count of characters would leave the closing brace outside the frame.
  r.feed(lsp_frame_header(body.size()) + body, [&](std::string&& b) { frames.push_back(b); });
  EXPECT_THAT(frames, ::testing::ElementsAre(body));
}

}  // namespace
}  // namespace kelvro
