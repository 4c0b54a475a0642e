#pragma once
// Parsing JSON that comes from outside the process with a limit on its nesting. A value nested
// tens of thousands of levels deep parses, but copying, printing or comparing it recurses once
// per level and overflows the stack; such a text is refused before it becomes a value.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace kelvro {

// The deepest nesting of arrays and objects accepted from outside.
inline constexpr std::size_t kJsonMaxDepth = 512;

// A text whose arrays and objects nest deeper than the limit.
class JsonTooDeep : public std::runtime_error {
 public:
  explicit JsonTooDeep(std::size_t max_depth);
  std::size_t max_depth() const { return max_depth_; }

 private:
  std::size_t max_depth_;
};

// The deepest nesting of arrays and objects in `text` ("5" is 0, "[]" is 1, "[{}]" is 2),
// counting only brackets outside strings. Stops counting once `stop_after` is passed, so a
// text deeper than that answers `stop_after + 1`. For a text that is not JSON the answer is
// only an estimate, which is enough: the parser refuses such a text anyway.
std::size_t json_nesting_depth(std::string_view text,
                               std::size_t stop_after = std::numeric_limits<std::size_t>::max() - 1);

// Texts from this size on are first given to a SIMD parser; below it nlohmann's own parser is
// as quick.
inline constexpr std::size_t kJsonSimdFrom = 16 * 1024;

// Bytes past the end of a text that the SIMD parser reads (never changes, never uses). A text
// with this much readable room after it is parsed where it is; any other is copied first.
inline constexpr std::size_t kJsonPadding = 64;

// The value of `text` read by a SIMD parser and built exactly as nlohmann's parser builds it
// (the same types, numbers and key order, a repeated key at its first place with its last
// value). Empty when that parser refuses the text or cannot tell a value apart as nlohmann's
// does (the integer -0); the caller then parses with nlohmann's, whose verdict stands. Does
// not check the nesting. Any size; parse_json_limited uses it from kJsonSimdFrom on. `room`:
// the bytes after the text that may be read.
std::optional<nlohmann::ordered_json> parse_json_simd(std::string_view text, std::size_t room = 0);
std::optional<nlohmann::json> parse_json_simd_sorted(std::string_view text, std::size_t room = 0);

namespace detail {
// nlohmann's parser building objects through a hash index of their keys (see ObjectBuilder):
// the same value as Json::parse gives, in time linear in the number of keys. A text that is
// not JSON: the parser's exception, or a discarded value without exceptions.
template <class Json>
Json parse_json_linear(std::string_view text, bool allow_exceptions);
extern template nlohmann::ordered_json parse_json_linear<nlohmann::ordered_json>(std::string_view, bool);
extern template nlohmann::json parse_json_linear<nlohmann::json>(std::string_view, bool);

template <class Json>
std::optional<Json> parse_json_simd_as(std::string_view text, std::size_t room) {
  if constexpr (std::is_same_v<Json, nlohmann::ordered_json>)
    return parse_json_simd(text, room);
  else if constexpr (std::is_same_v<Json, nlohmann::json>)
    return parse_json_simd_sorted(text, room);
  else
    return std::nullopt;
}
}  // namespace detail

// Parses `text` as nlohmann's parser does, after refusing nesting deeper than `max_depth`.
// Throws JsonTooDeep, or the parser's nlohmann::json::parse_error for a text that is not JSON.
// `room`: the bytes after the text that may be read (a string's spare capacity), which spares
// a large text its copy.
template <class Json = nlohmann::ordered_json>
Json parse_json_limited(std::string_view text, std::size_t max_depth = kJsonMaxDepth, std::size_t room = 0) {
  if (json_nesting_depth(text, max_depth) > max_depth) throw JsonTooDeep(max_depth);
  if (text.size() >= kJsonSimdFrom)
    if (auto v = detail::parse_json_simd_as<Json>(text, room)) return std::move(*v);
  if constexpr (std::is_same_v<Json, nlohmann::ordered_json> || std::is_same_v<Json, nlohmann::json>)
    return detail::parse_json_linear<Json>(text, true);
  else
    return Json::parse(text);
}

// The same without exceptions: a discarded value (`is_discarded()`) for a text that is not
// JSON or nests too deep.
template <class Json = nlohmann::ordered_json>
Json parse_json_limited_or_discarded(std::string_view text, std::size_t max_depth = kJsonMaxDepth,
                                     std::size_t room = 0) {
  if (json_nesting_depth(text, max_depth) > max_depth) return Json(Json::value_t::discarded);
  if (text.size() >= kJsonSimdFrom)
    if (auto v = detail::parse_json_simd_as<Json>(text, room)) return std::move(*v);
  if constexpr (std::is_same_v<Json, nlohmann::ordered_json> || std::is_same_v<Json, nlohmann::json>)
    return detail::parse_json_linear<Json>(text, false);
  else
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace kelvro
