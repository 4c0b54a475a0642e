#include "kelvro/json_limits.hpp"

#include <simdjson.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace kelvro {

JsonTooDeep::JsonTooDeep(std::size_t max_depth)
    : std::runtime_error("JSON nests deeper than " + std::to_string(max_depth) + " levels"), max_depth_(max_depth) {}

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after) {
  std::size_t depth = 0, deepest = 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p < end; ++p) {
    switch (*p) {
      case '"': {
        // The string ends at the first quote after it that no odd run of backslashes escapes;
        // the quotes are found a block at a time, as most of a large text is inside strings.
        for (;;) {
          const auto* q = static_cast<const char*>(std::memchr(p + 1, '"', static_cast<std::size_t>(end - p - 1)));
          if (!q) return deepest;
          std::size_t backslashes = 0;
          while (q - backslashes > p + 1 && q[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
          p = q;
          if (backslashes % 2 == 0) break;
        }
        break;
      }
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

// The member `key` of the object `obj` that is being built, added at the end when it is new.
// A repeated key keeps its first place (and takes the value assigned last), as nlohmann's
// parser has it. An insertion-ordered object finds a key by going through its members, which
// made an object of many keys quadratic to build (a frame of a million keys held the main
// thread for minutes): past a few members, the keys seen are found through a hash index.
template <class Json>
class ObjectBuilder {
 public:
  explicit ObjectBuilder(Json& obj) : obj_(obj) {}

  Json& slot(std::string_view key) {
    if constexpr (!std::is_same_v<Json, nlohmann::ordered_json>) {
      return obj_[typename Json::string_t(key)];
    } else {
      auto& members =
          static_cast<typename Json::object_t::Container&>(obj_.template get_ref<typename Json::object_t&>());
      if (index_.empty() && members.size() < kLinearUpTo) {
        for (auto& m : members)
          if (m.first == key) return m.second;
      } else {
        if (index_.empty())
          for (std::size_t i = 0; i < members.size(); ++i) index_.emplace(members[i].first, i);
        auto [it, added] = index_.emplace(std::string(key), members.size());
        if (!added) return members[it->second].second;
        members.emplace_back(it->first, Json());
        return members.back().second;
      }
      members.emplace_back(std::string(key), Json());
      return members.back().second;
    }
  }

 private:
  static constexpr std::size_t kLinearUpTo = 16;
  Json& obj_;
  std::unordered_map<std::string, std::size_t> index_;
};

// `e` as nlohmann's parser builds it. Every integer that is not negative is unsigned; a
// repeated key keeps its first place and takes the last value.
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
      if constexpr (std::is_same_v<Json, nlohmann::ordered_json>)
        static_cast<typename Json::object_t::Container&>(out.template get_ref<typename Json::object_t&>())
            .reserve(members.size());
      ObjectBuilder<Json> object(out);
      for (simdjson::dom::key_value_pair member : members) build(member.value, object.slot(member.key));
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

namespace detail {

// nlohmann's parser with a value built as its own DOM parser builds it, but with the objects
// built by ObjectBuilder.
template <class Json>
class DomBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  DomBuilder(Json& root, bool allow_exceptions) : root_(root), allow_exceptions_(allow_exceptions) {}

  bool null() { return place(nullptr); }
  bool boolean(bool v) { return place(v); }
  bool number_integer(number_integer_t v) { return place(v); }
  bool number_unsigned(number_unsigned_t v) { return place(v); }
  bool number_float(number_float_t v, const string_t&) { return place(v); }
  bool string(string_t& v) { return place(std::move(v)); }
  bool binary(binary_t& v) { return place(Json::binary(typename binary_t::container_type(v))); }
  bool start_object(std::size_t) {
    Json& obj = emplace(Json::object());
    open_.push_back({&obj, std::make_unique<ObjectBuilder<Json>>(obj)});
    return true;
  }
  bool key(string_t& k) {
    slot_ = &open_.back().object->slot(k);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json& list = emplace(Json::array());
    open_.push_back({&list, nullptr});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (allow_exceptions_) {
      if (ex.id / 100 == 1) throw static_cast<const nlohmann::detail::parse_error&>(ex);
      if (ex.id / 100 == 4) throw static_cast<const nlohmann::detail::out_of_range&>(ex);
      throw nlohmann::detail::parse_error::create(ex.id, 0, ex.what(), nullptr);
    }
    return false;
  }

 private:
  struct Open {
    Json* value;
    std::unique_ptr<ObjectBuilder<Json>> object;  // null for a list
  };
  template <class V>
  bool place(V&& v) {
    emplace(Json(std::forward<V>(v)));
    return true;
  }
  Json& emplace(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    if (!open_.back().object) {
      auto& list = open_.back().value->template get_ref<typename Json::array_t&>();
      list.push_back(std::move(v));
      return list.back();
    }
    *slot_ = std::move(v);
    return *slot_;
  }

  Json& root_;
  bool allow_exceptions_;
  std::vector<Open> open_;
  Json* slot_ = nullptr;
};

template <class Json>
Json parse_json_linear(std::string_view text, bool allow_exceptions) {
  Json out;
  DomBuilder<Json> builder(out, allow_exceptions);
  if (!Json::sax_parse(text, &builder)) return Json(Json::value_t::discarded);
  return out;
}

template nlohmann::ordered_json parse_json_linear<nlohmann::ordered_json>(std::string_view, bool);
template nlohmann::json parse_json_linear<nlohmann::json>(std::string_view, bool);

}  // namespace detail

std::optional<nlohmann::ordered_json> parse_json_simd(std::string_view text, std::size_t room) {
  return simd_parse<nlohmann::ordered_json>(text, room);
}

std::optional<nlohmann::json> parse_json_simd_sorted(std::string_view text, std::size_t room) {
  return simd_parse<nlohmann::json>(text, room);
}

}  // namespace kelvro
