// The sidecar's standard output: the line reader over a real pipe, with the options the
// sidecar uses, then each line classified and its events serialised as they go to the page.
// The first byte picks the sizes of the writes; the lines must not depend on them.
#include "line_reader.hpp"
#include "protocol.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
using kelvro::awaitable;
using kelvro::use_awaitable;

namespace {

struct Lines {
  std::vector<std::string> lines;
  bool bad_utf8 = false;
  bool operator==(const Lines&) const = default;
};

awaitable<void> write_pieces(kelvro::Pipe& out, std::string_view bytes, unsigned seed) {
  std::size_t i = 0;
  unsigned s = seed;
  while (i < bytes.size()) {
    std::size_t piece = seed == 0 ? bytes.size() : 1 + (s % 11) * (s % 3);
    s = s * 1103515245u + 12345u;
    piece = std::min(piece, bytes.size() - i);
    co_await asio::async_write(out, asio::buffer(bytes.data() + i, piece), use_awaitable);
    i += piece;
    co_await asio::post(out.get_executor(), use_awaitable);  // let the reader take this piece
  }
  out.close();
}

awaitable<void> read_lines(kelvro::Pipe& in, Lines& result) {
  kelvro::LineReader reader(in, kelvro::LineReaderOptions{kelvro::LineEnd::StripLfThenOneCr, kelvro::BadUtf8::Stop,
                                                          /*skip_blank=*/true});
  while (auto line = co_await reader.next()) result.lines.push_back(std::move(*line));
  result.bad_utf8 = reader.bad_utf8();
}

Lines read_through_pipe(std::string_view bytes, unsigned seed) {
  asio::io_context io;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  kelvro::Pipe in(io, fds[0]), out(io, fds[1]);
  Lines result;
  asio::co_spawn(io, write_pieces(out, bytes, seed), asio::detached);
  asio::co_spawn(io, read_lines(in, result), asio::detached);
  io.run();
  return result;
}

// What the host does with one line, down to the text the page receives.
void route(const std::string& line) {
  kelvro::SidecarLine parsed = kelvro::parse_sidecar_line(line);
  switch (parsed.kind) {
    case kelvro::SidecarLine::Kind::HostRequest: (void)kelvro::fw::dump_compact(parsed.request.to_json()); break;
    case kelvro::SidecarLine::Kind::Reply: {
      const auto& r = parsed.reply;
      kelvro::ojson ev;
      if (r.kind == kelvro::SidecarReply::Kind::Progress)
        ev = kelvro::progress_event(r.value);
      else if (r.kind == kelvro::SidecarReply::Kind::Error)
        ev = kelvro::error_event(r.code, r.message, r.data);
      else
        ev = kelvro::result_event(r.value);
      (void)kelvro::fw::dump_compact(ev);
      break;
    }
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A pipe holds 64 KiB; the writer and the reader share one thread.
  if (size == 0 || size > 60000) return 0;
  unsigned seed = data[0] | 1u;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Lines whole = read_through_pipe(bytes, 0);
  Lines pieces = read_through_pipe(bytes, seed);
  if (!(whole == pieces)) std::abort();
  for (const auto& line : whole.lines) {
    if (line.find('\n') != std::string::npos || !kelvro::is_valid_utf8(line)) std::abort();
    route(line);
  }
  return 0;
}
