#pragma once
// Parsing JSON that comes from outside the process with a limit on its nesting. A value nested
// tens of thousands of levels deep parses, but copying, printing or comparing it recurses once
// per level and overflows the stack; such a text is refused before it becomes a value.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string_view>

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

// Parses `text` as nlohmann's parser does, after refusing nesting deeper than `max_depth`.
// Throws JsonTooDeep, or the parser's nlohmann::json::parse_error for a text that is not JSON.
template <class Json = nlohmann::ordered_json>
Json parse_json_limited(std::string_view text, std::size_t max_depth = kJsonMaxDepth) {
  if (json_nesting_depth(text, max_depth) > max_depth) throw JsonTooDeep(max_depth);
  return Json::parse(text);
}

// The same without exceptions: a discarded value (`is_discarded()`) for a text that is not
// JSON or nests too deep.
template <class Json = nlohmann::ordered_json>
Json parse_json_limited_or_discarded(std::string_view text, std::size_t max_depth = kJsonMaxDepth) {
  if (json_nesting_depth(text, max_depth) > max_depth) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace kelvro
