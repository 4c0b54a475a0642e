#include "base64.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>

namespace kelvro::fw::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The lenient form rewritten as standard Base64 without padding: URL-safe letters replaced,
// the padding taken off, and the bits of the last character that hold no byte cleared.
std::string unpadded_standard(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '-', '+');
  std::replace(out.begin(), out.end(), '_', '/');
  for (int i = 0; i < 2 && !out.empty() && out.back() == '='; ++i) out.pop_back();
  const std::size_t rest = out.size() % 4;  // 2 characters hold one byte, 3 two
  if (rest >= 2) {
    const auto at = kAlphabet.find(out.back());
    const std::size_t unused = rest == 2 ? 0x0F : 0x03;
    if (at != std::string_view::npos) out.back() = kAlphabet[at & ~unused];
  }
  return out;
}

std::optional<std::string> sodium_decode(std::string_view text, const char* ignore, int variant) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), ignore,
                        &len, &end, variant) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
  // OpenSSL's encoder, for its speed: a fetched body goes out a megabyte at a time. It takes
  // an int length, so larger inputs go in pieces of whole 3-byte groups.
  constexpr std::size_t kPiece = INT_MAX / 4 * 3;
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::optional<std::string> decode(std::string_view text, Form form) {
  switch (form) {
    case Form::strict: return sodium_decode(text, nullptr, sodium_base64_VARIANT_ORIGINAL);
    case Form::spaced: return sodium_decode(text, " \t\r\n", sodium_base64_VARIANT_ORIGINAL);
    case Form::lenient:
      return sodium_decode(unpadded_standard(text), nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  }
  return std::nullopt;
}

}  // namespace kelvro::fw::base64
