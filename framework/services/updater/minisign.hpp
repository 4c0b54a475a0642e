#pragma once
// Verification of minisign signatures (Ed25519 through libsodium): the legacy form "Ed"
// signs the data itself, the prehashed form "ED" signs its BLAKE2b-512 digest; the trusted
// comment is covered by a second, global signature that is checked as well.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvro::fw::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Parses a public-key file (an "untrusted comment:" line and the key line) or the key line
// alone. Throws std::runtime_error with the reason.
PublicKey parse_public_key(std::string_view text);
// Parses a signature file (.minisig). Throws std::runtime_error with the reason.
Signature parse_signature(std::string_view text);

// Answers nullopt when `sig` is a valid signature of `data` by `key`, else the reason.
std::optional<std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data);

// Key id as minisign prints it (16 upper-case hex digits).
std::string key_id_hex(const std::array<unsigned char, 8>& id);

}  // namespace kelvro::fw::minisign
