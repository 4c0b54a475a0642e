#pragma once
// Base64, the one codec of the services: bytes go out in the standard alphabet, padded; what
// comes in is read in the form its caller accepts.
#include <optional>
#include <string>
#include <string_view>

namespace kelvro::fw::base64 {

// The forms of Base64 text that a caller accepts.
enum class Form {
  // The standard alphabet, padded, and nothing else: what the page's encoder writes.
  strict,
  // As `strict`, with spaces, tabs and line breaks between the characters (texts that people
  // or other programs wrap).
  spaced,
  // The standard or the URL-safe alphabet (even mixed), padding optional, and bits beyond the
  // last byte ignored: every form that the page itself reads back from stored data.
  lenient,
};

// The Base64 text of `bytes`.
std::string encode(std::string_view bytes);

// The bytes of `text`, or nullopt when it is not Base64 of that form.
std::optional<std::string> decode(std::string_view text, Form form = Form::strict);

}  // namespace kelvro::fw::base64
