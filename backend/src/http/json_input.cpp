/*
 * Counts the nesting of a text before nlohmann parses it, so over-deep input is refused without
 * building a value.
 */
#include "http/json_input.hpp"

namespace kb {

std::optional<nlohmann::json> parseJsonInput(std::string_view text, JsonInputError* why) {
  if (kelvro::json_nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    if (why) *why = JsonInputError::TooDeep;
    return std::nullopt;
  }
  // With exceptions off, bad text yields a discarded value.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    if (why) *why = JsonInputError::Invalid;
    return std::nullopt;
  }
  return value;
}

}  // namespace kb
