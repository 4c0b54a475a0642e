#include "kelvro/fw/json.hpp"

#include <simdjson.h>

#include <charconv>
#include <type_traits>

namespace kelvro::fw {

namespace {

// Whether nlohmann's writer would copy `s` as it is: valid UTF-8 with nothing to escape (no
// control character, quote or backslash).
bool copied_as_is(const std::string& s) {
  unsigned char escape = 0;
  for (unsigned char c : s) escape |= static_cast<unsigned char>(c < 0x20 || c == '"' || c == '\\');
  return !escape && simdjson::validate_utf8(s.data(), s.size());
}

// The text nlohmann's serializer writes (compact, UTF-8 kept, invalid UTF-8 replaced), with
// texts that need no escaping copied whole and integers written directly. Everything else
// goes to that serializer.
template <class Json>
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out)
      : out_(out), other_(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::replace) {}

  void write(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object: {
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : v.template get_ref<const typename Json::object_t&>()) {
          if (!first) out_ += ',';
          first = false;
          text(key);
          out_ += ':';
          write(member);
        }
        out_ += '}';
        break;
      }
      case Json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& item : v.template get_ref<const typename Json::array_t&>()) {
          if (!first) out_ += ',';
          first = false;
          write(item);
        }
        out_ += ']';
        break;
      }
      case Json::value_t::string: text(v.template get_ref<const typename Json::string_t&>()); break;
      case Json::value_t::number_integer: number(v.template get<typename Json::number_integer_t>()); break;
      case Json::value_t::number_unsigned: number(v.template get<typename Json::number_unsigned_t>()); break;
      default: other_.dump(v, false, false, 0); break;
    }
  }

 private:
  void text(const std::string& s) {
    if (!copied_as_is(s)) {
      other_.dump(Json(s), false, false, 0);
      return;
    }
    out_ += '"';
    out_ += s;
    out_ += '"';
  }
  template <class N>
  void number(N n) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    out_.append(digits, r.ptr);
  }

  std::string& out_;
  nlohmann::detail::serializer<Json> other_;
};

}  // namespace

void dump_compact_to(std::string& out, const ojson& v) { CompactWriter<ojson>(out).write(v); }
void dump_compact_to(std::string& out, const json& v) { CompactWriter<json>(out).write(v); }

}  // namespace kelvro::fw
