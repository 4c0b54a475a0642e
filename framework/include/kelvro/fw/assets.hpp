#pragma once
// The front end's files, compiled into the executable: brotli-compressed data keyed by URL
// path ("/index.html", "/assets/index-<hash>.js"), sorted by key for exact lookup, plus the
// SHA-256 hash of every script for the content security policy.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvro::fw {

struct EmbeddedFile {
  std::string_view key;
  const unsigned char* data;  // one complete brotli stream
  std::size_t size;
};

struct InlineScriptHashes {
  std::string_view html_key;
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedFile> files;              // sorted by key
  std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'"
  std::span<const InlineScriptHashes> inline_hashes;

  const EmbeddedFile* find(std::string_view key) const;
  // The decompressed bytes of the file with exactly this key, or nullopt.
  std::optional<std::string> read(std::string_view key) const;
};

// Content type by the path's extension.
std::string_view content_type_for(std::string_view path);

// Decompresses one brotli stream; nullopt when it is not valid.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

}  // namespace kelvro::fw

namespace kelvro::fw {
// The table generated at build time from the front end's build folder (linked into each host).
EmbeddedAssetTable embedded_assets();
}  // namespace kelvro::fw
