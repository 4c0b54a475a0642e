// The language-server frame reader. The first byte picks the sizes of the pieces the stream
// arrives in; the frames and the error must not depend on them (the same bytes in one piece
// give the same result), and every frame is valid UTF-8 of at most the announced size.
#include "lsp_frame.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Result {
  std::vector<std::string> frames;
  std::optional<std::string> error;
  bool operator==(const Result&) const = default;
};

// A small frame limit, so that the size checks are reached with short inputs.
constexpr std::uint64_t kMaxFrame = 4096;
constexpr std::size_t kMaxLine = 512;

Result read_all(std::string_view bytes, unsigned piece_seed) {
  kelvro::LspFrameReader reader(kMaxFrame, kMaxLine);
  Result r;
  std::size_t i = 0;
  unsigned s = piece_seed;
  while (i < bytes.size() && !r.error) {
    std::size_t piece = piece_seed == 0 ? bytes.size() : 1 + (s % 7) * (s % 5);
    s = s * 1103515245u + 12345u;
    piece = std::min(piece, bytes.size() - i);
    r.error = reader.feed(bytes.substr(i, piece), [&](std::string&& body) { r.frames.push_back(std::move(body)); });
    i += piece;
  }
  if (!r.error) r.error = reader.end_of_stream();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  unsigned seed = data[0] | 1u;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Result whole = read_all(bytes, 0);
  Result pieces = read_all(bytes, seed);
  if (!(whole == pieces)) std::abort();
  for (const auto& f : whole.frames) {
    if (f.size() > kMaxFrame || kelvro::utf8_error(f)) std::abort();
  }
  return 0;
}
