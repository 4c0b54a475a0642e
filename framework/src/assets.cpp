/*
 * Looks up embedded files by key, unpacks them and names their content type.
 * EmbeddedAssetTable::read finds the entry and passes its bytes to brotli_decompress, so each read
 * unpacks the file again and returns a fresh string. An unknown key and damaged data both come
 * back as nullopt.
 */
#include "kelvro/fw/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace kelvro::fw {

// Binary search: files must be sorted by key in string_view order, or existing entries can be
// missed. lower_bound gives the first key not less than the wanted one, hence the equality check.
const EmbeddedFile* EmbeddedAssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(files.begin(), files.end(), key,
                             [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  if (it == files.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> EmbeddedAssetTable::read(std::string_view key) const {
  const EmbeddedFile* f = find(key);
  if (!f) return std::nullopt;
  return brotli_decompress(f->data, f->size);
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* next_in = data;
  size_t avail_in = size;
  uint8_t buf[65536];
  BrotliDecoderResult r;
  // Each round refills buf with up to 64 KiB, while next_in and avail_in keep their place in the
  // input between rounds.
  do {
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Input that ends too early stops the loop with a request for more input, and is a failure like
  // corrupt data; the partial output is discarded.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "a.b/c" has no extension, while "a/b.JS"
  // is looked up as "js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  static const std::pair<const char*, const char*> types[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

}  // namespace kelvro::fw
