// Line readers over pipes: line ends, blank lines, invalid UTF-8, lines split across reads.
#include "line_reader.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kelvro {
namespace {

using namespace std::chrono_literals;
using test::run_on;

// Both ends of a pipe on `io`.
struct PipePair {
  std::unique_ptr<Pipe> rd, wr;
  // The raw read descriptor is kept beside rd so that the writer can ask the kernel how much is
  // still unread without touching the Pipe object that the reader is using.
  int rfd = -1;
  explicit PipePair(asio::io_context& io) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    rfd = p[0];
    // pipe2 puts the read end in p[0] and the write end in p[1].
    rd = std::make_unique<Pipe>(io, p[0]);
    wr = std::make_unique<Pipe>(io, p[1]);
  }
};

// Writes each text only once the reader has taken everything before it, so each one
// arrives as a read of its own; then closes the pipe.
awaitable<void> write_in_turns(Pipe& wr, int rfd, const std::vector<std::string>& writes) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (const auto& p : writes) {
    co_await write_all(wr, p);
    // pending starts at 1 so that the kernel is asked at least once. The loop ends when no written
    // byte is left in the pipe, and only then does the next text go out; otherwise two texts could
    // merge into one read and the split cases would test nothing.
    for (int pending = 1; pending > 0;) {
      ::ioctl(rfd, FIONREAD, &pending);
      if (pending > 0) {
        // Waiting on a timer hands the io_context back to the reader, which runs on the same one.
        // A plain loop here would keep the reader from ever emptying the pipe.
        timer.expires_after(1ms);
        co_await timer.async_wait(use_awaitable);
      }
    }
  }
  // The reader hands out an unterminated last line only at the end of the stream, so without this
  // close it would wait on.
  wr.close();
}

struct Read {
  std::vector<std::string> lines;
  bool bad = false;
  std::uint64_t bytes = 0;
};

// Drains rd to its end and copies the reader's flags out before the reader goes away. rd is held
// by reference, so the pipe has to outlive the coroutine.
awaitable<Read> read_lines(Pipe& rd, LineReaderOptions opt) {
  LineReader reader(rd, opt);
  Read r;
  while (auto line = co_await reader.next()) r.lines.push_back(std::move(*line));
  EXPECT_FALSE(co_await reader.next()) << "the end stays the end";
  r.bad = reader.bad_utf8();
  r.bytes = reader.bytes_read();
  co_return r;
}

// The spawned writer makes progress only while run_on drives io, so writing and reading interleave
// on one thread.
Read read_written(const std::vector<std::string>& writes, LineReaderOptions opt) {
  asio::io_context io;
  PipePair p(io);
  asio::co_spawn(io, write_in_turns(*p.wr, p.rfd, writes), asio::detached);
  return run_on(io, read_lines(*p.rd, opt));
}

// The three settings are the line end rule, the treatment of invalid UTF-8 and whether blank lines
// are skipped. A line counts as blank only if it is empty after its end is stripped: with kLfSkip,
// "\r\r\n" still yields "\r", while "\r\n" yields nothing.
constexpr LineReaderOptions kLf{LineEnd::StripLfThenOneCr, BadUtf8::Replace, false};
constexpr LineReaderOptions kAll{LineEnd::StripAllCrLf, BadUtf8::Replace, false};
constexpr LineReaderOptions kLfSkip{LineEnd::StripLfThenOneCr, BadUtf8::Replace, true};
constexpr LineReaderOptions kAllSkip{LineEnd::StripAllCrLf, BadUtf8::Replace, true};
constexpr LineReaderOptions kStop{LineEnd::StripLfThenOneCr, BadUtf8::Stop, false};
constexpr LineReaderOptions kStopSkip{LineEnd::StripLfThenOneCr, BadUtf8::Stop, true};
constexpr LineReaderOptions kKeep{LineEnd::StripLfThenOneCr, BadUtf8::Keep, false};

struct LineCase {
  const char* name;
  // Each element is written on its own, so the places where this list is cut decide where the
  // reads are cut.
  std::vector<std::string> writes;
  LineReaderOptions opt;
  std::vector<std::string> lines;
  bool bad = false;
};

// Found by GoogleTest through argument lookup; it makes a failure show the case's name instead of
// the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

const std::string kFffd = "\xEF\xBF\xBD";

class LineReaderTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReaderTable, Lines) {
  const auto& c = GetParam();
  auto r = read_written(c.writes, c.opt);
  EXPECT_EQ(r.lines, c.lines);
  EXPECT_EQ(r.bad, c.bad);
  // A reader that stops at a bad line may leave later input unread, as with "after\n" in the case
  // "stop", so the byte count is compared only where the stream was read to its end.
  if (!c.bad) {
    std::uint64_t total = 0;
    for (const auto& p : c.writes) total += p.size();
    EXPECT_EQ(r.bytes, total) << "every byte is consumed";
  }
}

// The two line end rules part on "a\r\r\n": StripLfThenOneCr takes the LF and one CR and leaves
// "a\r", StripAllCrLf leaves "a". On a last line without LF, the first rule keeps a trailing CR
// ("x\r" stays) and the second drops it. The split cases hold the reader to judging whole lines:
// "\xc3" and "\xa9" in separate reads are one valid character, even under Stop.
INSTANTIATE_TEST_SUITE_P(
    Modes, LineReaderTable,
    ::testing::Values(LineCase{"lf", {"a\nb\n"}, kLf, {"a", "b"}}, LineCase{"crlf", {"a\r\nb\r\n"}, kLf, {"a", "b"}},
                      LineCase{"crlf_all", {"a\r\nb\r\n"}, kAll, {"a", "b"}},
                      LineCase{"cr_cr_lf_one", {"a\r\r\n"}, kLf, {"a\r"}},
                      LineCase{"cr_cr_lf_all", {"a\r\r\n"}, kAll, {"a"}},
                      LineCase{"lf_cr_mix_all", {"a\r\n\r\r\nb"}, kAll, {"a", "", "b"}},
                      LineCase{"lone_cr_inside", {"a\rb\n"}, kLf, {"a\rb"}},
                      LineCase{"lone_cr_inside_all", {"a\rb\n"}, kAll, {"a\rb"}},
                      LineCase{"lone_cr_only", {"a\rb\rc"}, kLf, {"a\rb\rc"}},
                      LineCase{"last_without_lf", {"a\nlast"}, kLf, {"a", "last"}},
                      LineCase{"last_cr_stays", {"x\r"}, kLf, {"x\r"}}, LineCase{"last_cr_all", {"x\r"}, kAll, {"x"}},
                      LineCase{"last_lone_cr_all", {"a\n\r"}, kAll, {"a", ""}},
                      LineCase{"blank_kept", {"\n\na\n\r\n"}, kLf, {"", "", "a", ""}},
                      LineCase{"blank_skipped", {"\n\na\n\r\n\n"}, kLfSkip, {"a"}},
                      LineCase{"blank_skipped_all", {"\r\n\r\r\nb\r"}, kAllSkip, {"b"}},
                      LineCase{"blank_not_space", {" \n"}, kLfSkip, {" "}},
                      LineCase{"blank_cr_not_empty", {"\r\r\n"}, kLfSkip, {"\r"}},
                      LineCase{"empty_stream", {}, kLf, {}}, LineCase{"only_lf", {"\n"}, kLf, {""}},
                      LineCase{"replace", {"ok\n\xff\xfe x\nend\n"}, kLf, {"ok", kFffd + kFffd + " x", "end"}},
                      LineCase{"replace_truncated", {"\xe2\x82\n"}, kAll, {kFffd}},
                      LineCase{"stop", {"ok\nbad\xc3\nafter\n"}, kStop, {"ok"}, true},
                      LineCase{"stop_last_line", {"ok\n\xc3"}, kStop, {"ok"}, true},
                      LineCase{"stop_valid",
                               {"\xe4\xbd\xa0\xe5\xa5\xbd\n\xf0\x9f\x98\x80"},
                               kStop,
                               {"\xe4\xbd\xa0\xe5\xa5\xbd", "\xf0\x9f\x98\x80"}},
                      LineCase{"stop_after_skipped_blank", {"\n\xff\n"}, kStopSkip, {}, true},
                      LineCase{"keep", {"a\xff\xc3\r\nb\n"}, kKeep, {"a\xff\xc3", "b"}},
                      // Each write arrives as a read of its own.
                      LineCase{"split_line", {"ab", "c\r", "\nd", "\n"}, kLf, {"abc", "d"}},
                      LineCase{"split_crlf_all", {"a\r", "\r", "\n", "b"}, kAll, {"a", "b"}},
                      LineCase{"split_many_lines", {"1\n2", "\n3\n", "4"}, kLf, {"1", "2", "3", "4"}},
                      LineCase{"split_char_stop", {"\xc3", "\xa9\n"}, kStop, {"\xc3\xa9"}},
                      LineCase{"split_char_replace", {"x\xe2\x82", "\xac\n"}, kLf, {"x\xe2\x82\xac"}},
                      LineCase{"split_blank_skip", {"\r", "\n", "\n", "z\n"}, kLfSkip, {"z"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineReader, LongLinesAndManyLines) {
  // A line far longer than one read, then many short ones: every byte arrives once.
  std::string big(1 << 20, 'x');
  std::string data = big + "\r\n";
  std::vector<std::string> want = {big};
  for (int i = 0; i < 100000; ++i) {
    // The short lines end in a bare LF, the big one in CR LF, so both ends occur in one stream.
    data += std::to_string(i) + "\n";
    want.push_back(std::to_string(i));
  }
  asio::io_context io;
  PipePair p(io);
  // The writer has to run alongside the reader: a pipe holds far less than this megabyte, so a
  // write finished before the first read would block for good.
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await write_all(*p.wr, data);
        p.wr->close();
      },
      asio::detached);
  auto r = run_on(io, read_lines(*p.rd, kLf));
  EXPECT_EQ(r.lines.size(), want.size());
  // Compared as a plain truth value so that a failure does not print megabytes of lines; the size
  // check before it gives the first hint.
  EXPECT_TRUE(r.lines == want);
  // The count includes the stripped line ends, so it equals the size written and not the sum of
  // the line lengths.
  EXPECT_EQ(r.bytes, data.size());
}

TEST(LineReader, ChildOutput) {
  asio::io_context io;
  SpawnOptions opt;
  opt.program = "/bin/sh";
  // The doubled backslashes leave the escapes for the shell's printf to expand. The line "two"
  // ends in two CRs, both of which kAll removes, and the blank line after it is kept.
  opt.args = {"-c", "printf 'one\\r\\ntwo\\r\\r\\n\\nthree'"};
  opt.in = opt.err = Stdio::Null;
  auto child = ChildProcess::spawn(io.get_executor(), opt);
  auto out = child->take_stdout();
  auto r = run_on(io, read_lines(*out, kAll));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_TRUE(run_on(io, child->wait()).success());
}

TEST(ReadChunk, ChunksAreBoundedAndComplete) {
  std::string data;
  for (int i = 0; i < 10000; ++i) data += static_cast<char>('a' + i % 26);
  asio::io_context io;
  PipePair p(io);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await write_all(*p.wr, data);
        p.wr->close();
      },
      asio::detached);
  // The closure is called within the argument, so the temporary holding its captures lives until
  // run_on returns, as the coroutine needs.
  auto chunks = run_on(io, [&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto c = co_await read_chunk(*p.rd)) out.push_back(std::move(*c));
    co_return out;
  }());
  std::string joined;
  for (const auto& c : chunks) {
    EXPECT_LE(c.size(), 4096u);
    // An empty optional marks the end of the stream, so a chunk that is present must carry data.
    EXPECT_FALSE(c.empty());
    joined += c;
  }
  // 10000 bytes in chunks of at most 4096 need at least three: 4096 + 4096 + 1808.
  EXPECT_GE(chunks.size(), 3u);
  EXPECT_EQ(joined, data);
}

struct Utf8Case {
  std::string in;
  std::string lossy;
};

TEST(Utf8, ValidityAndLossyDecoding) {
  const std::string R = kFffd;
  // One replacement stands for the longest prefix that could still have begun a valid character.
  // "\xe2\x82" is such a prefix and gives one; in "\xe0\x80\xaf" the second byte is already out of
  // range after E0, so each of the three bytes gives its own. Some literals are cut in two because
  // a hex escape would otherwise swallow a following letter such as A.
  const std::vector<Utf8Case> cases = {
      {"", ""},
      {"plain ascii text", "plain ascii text"},
      {"\xe4\xbd\xa0\xe5\xa5\xbd \xe2\x82\xac \xf0\x9f\x98\x80",
       "\xe4\xbd\xa0\xe5\xa5\xbd \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"\xff", R},
      {"\x80", R},
      {"\xc3", R},
      {"a\xc3z", "a" + R + "z"},
      {"\xe2\x82", R},  // a truncated sequence is one unit
      {"\xe2\x82"
       "A",
       R + "A"},
      {"\xf0\x9f\x98", R},
      {"\xf0\x9f\x98\xf0\x9f\x98\x80", R + "\xf0\x9f\x98\x80"},
      {"\xc0\xaf", R + R},                  // overlong lead byte
      {"\xe0\x80\xaf", R + R + R},          // overlong three-byte form
      {"\xed\xa0\x80", R + R + R},          // surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xf5\x80", R + R},
      {"\xfe\xfe\xff\xff", R + R + R + R},
      {"12345678\xff"
       "abcdefgh",
       "12345678" + R + "abcdefgh"},
      {"abcdefghijklmnop\xe2\x82\xac", "abcdefghijklmnop\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << ::testing::PrintToString(c.in);
    // Lossy decoding leaves valid text alone and changes invalid text, so "unchanged" serves as
    // the expected validity and the table needs no column for it.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.lossy) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace kelvro
