#include "kelvro/json_limits.hpp"

#include <simdjson.h>

#include <string>

namespace kelvro {

JsonTooDeep::JsonTooDeep(std::size_t max_depth)
    : std::runtime_error("JSON nests deeper than " + std::to_string(max_depth) + " levels"), max_depth_(max_depth) {}

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character, a quote included, does not end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_after) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

namespace {

// Whether `text` may hold the number -0, which nlohmann's parser reads as the signed integer 0
// and the SIMD parser as the same 0 that "0" gives. Looked for anywhere, strings included: a
// text with it merely goes to nlohmann's parser.
bool may_hold_negative_zero(std::string_view text) {
  for (auto i = text.find("-0"); i != std::string_view::npos; i = text.find("-0", i + 2)) {
    if (i + 2 == text.size()) return true;
    const char next = text[i + 2];
    if ((next < '0' || next > '9') && next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

// `e` as nlohmann's parser builds it. Every integer that is not negative is unsigned; a
// repeated key keeps its first place and takes the last value (assigning over the slot that
// operator[] finds is what nlohmann's parser does).
template <class Json>
void build(simdjson::dom::element e, Json& out) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      // Copied out of the result first: a loop over the result's own value would outlive it.
      const simdjson::dom::array items = e.get_array().value_unsafe();
      out = Json::array();
      auto& list = out.template get_ref<typename Json::array_t&>();
      list.reserve(items.size());
      for (simdjson::dom::element item : items) build(item, list.emplace_back());
      break;
    }
    case element_type::OBJECT: {
      const simdjson::dom::object members = e.get_object().value_unsafe();
      out = Json::object();
      for (simdjson::dom::key_value_pair member : members) build(member.value, out[std::string(member.key)]);
      break;
    }
    case element_type::INT64: {
      const std::int64_t i = e.get_int64().value_unsafe();
      if (i >= 0)
        out = static_cast<typename Json::number_unsigned_t>(i);
      else
        out = static_cast<typename Json::number_integer_t>(i);
      break;
    }
    case element_type::UINT64:
      out = static_cast<typename Json::number_unsigned_t>(e.get_uint64().value_unsafe());
      break;
    case element_type::DOUBLE: out = static_cast<typename Json::number_float_t>(e.get_double().value_unsafe()); break;
    case element_type::STRING: out = typename Json::string_t(e.get_string().value_unsafe()); break;
    case element_type::BOOL: out = e.get_bool().value_unsafe(); break;
    case element_type::NULL_VALUE: out = nullptr; break;
  }
}

static_assert(kJsonPadding == simdjson::SIMDJSON_PADDING);

// A thread keeps its parser, and the memory the parser grew to, for texts up to this size:
// memory taken afresh for every large frame costs more than parsing it. A larger text gets a
// parser of its own, whose memory goes with it.
constexpr std::size_t kKeepParserUpTo = 16u << 20;

template <class Json>
std::optional<Json> simd_parse(std::string_view text, std::size_t room) {
  if (may_hold_negative_zero(text)) return std::nullopt;
  thread_local simdjson::dom::parser kept;
  std::optional<simdjson::dom::parser> own;
  simdjson::dom::parser& parser = text.size() <= kKeepParserUpTo ? kept : own.emplace();
  simdjson::dom::element root;
  // A text the parser has no memory for goes to nlohmann's parser like any other it refuses.
  const bool copy = room < kJsonPadding;
  if (parser.parse(text.data(), text.size(), copy).get(root) != simdjson::SUCCESS) return std::nullopt;
  std::optional<Json> out(std::in_place);
  build(root, *out);
  return out;
}

}  // namespace

std::optional<nlohmann::ordered_json> parse_json_simd(std::string_view text, std::size_t room) {
  return simd_parse<nlohmann::ordered_json>(text, room);
}

std::optional<nlohmann::json> parse_json_simd_sorted(std::string_view text, std::size_t room) {
  return simd_parse<nlohmann::json>(text, room);
}

}  // namespace kelvro
