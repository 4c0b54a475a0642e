/*
 * Turns minisign key and signature texts into fixed-size binary fields and checks a signature
 * against data with libsodium. Both parsers split the text into lines, decode the Base64 ones and
 * test length and algorithm letters before copying bytes, throwing when a test fails. The check
 * reports its outcome as a value instead: no text means that both the data signature and the one
 * over the trusted comment match.
 */
#include "minisign.hpp"

#include "base64.hpp"

#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace kelvro::fw::minisign {

namespace {

// The views point into `text`, which must outlive them. A final newline adds no line and blank
// lines at the end are dropped, but blank lines further up still count towards the totals the
// parsers require.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string b64(std::string_view text, const char* what) {
  auto bytes = base64::decode(text, base64::Form::spaced);
  if (!bytes) throw std::runtime_error(std::string(what) + " is not valid Base64");
  return std::move(*bytes);
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The space at the end belongs to the prefix: "trusted comment: x" leaves "x", the bytes that the
// global signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

// The bytes 01 02 03 04 05 06 07 08 come out as 0807060504030201.
std::string key_id_hex(const std::array<unsigned char, 8>& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  // minisign prints the id as a little-endian 64-bit number.
  for (int i = 7; i >= 0; --i) {
    s += digits[id[i] >> 4];
    s += digits[id[i] & 15];
  }
  return s;
}

PublicKey parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  std::string_view key_line;
  if (lines.size() == 1)
    key_line = lines[0];
  else if (lines.size() == 2 && lines[0].rfind(kUntrusted, 0) == 0)
    key_line = lines[1];
  else
    throw std::runtime_error("the public key is not a minisign public key");
  auto raw = b64(key_line, "the public key");
  // 42 bytes are 2 algorithm letters, 8 of key id and 32 of key; the exact length keeps the copies
  // below inside `raw`.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
    throw std::runtime_error("the public key is not a minisign Ed25519 key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw.data() + 2, 8);
  std::memcpy(k.key.data(), raw.data() + 10, 32);
  return k;
}

Signature parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    throw std::runtime_error("the signature is not a minisign signature file");
  auto raw = b64(lines[1], "the signature");
  // 74 bytes are 2 algorithm letters, 8 of key id and 64 of signature. The second letter alone
  // decides whether verify() hashes the data first.
  if (raw.size() != 74 || raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D'))
    throw std::runtime_error("the signature uses an unknown minisign algorithm");
  Signature s;
  s.prehashed = raw[1] == 'D';
  std::memcpy(s.key_id.data(), raw.data() + 2, 8);
  std::memcpy(s.signature.data(), raw.data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = b64(lines[3], "the global signature");
  if (global.size() != 64) throw std::runtime_error("the global signature has the wrong length");
  std::memcpy(s.global_signature.data(), global.data(), 64);
  return s;
}

std::optional<std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (sodium_init() < 0) return "the signature library cannot be initialised";
  // Comparing the ids first gives a wrong key its own message instead of a plain mismatch.
  if (key.key_id != sig.key_id)
    return "the signature was made with key " + key_id_hex(sig.key_id) + ", not with the trusted key " +
           key_id_hex(key.key_id);
  int rc;
  if (sig.prehashed) {
    // The maximum is 64 bytes, the BLAKE2b-512 length that the prehashed form signs; another
    // length would give another digest.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, sizeof digest);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    crypto_generichash_final(&st, digest, sizeof digest);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), key.key.data());
  }
  if (rc != 0) return "the signature does not match the data";
  // The global signature covers the 64 signature bytes followed by the comment, so a comment taken
  // from another signature fails here.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return "the trusted comment's signature does not match";
  return std::nullopt;
}

}  // namespace kelvro::fw::minisign
