#include "kelvro/fw/json.hpp"

#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace kelvro::fw {

namespace {

// Whether `s` is valid UTF-8: its bytes are then written as they are, only the characters JSON
// must escape escaped (nlohmann's writer replaces damaged sequences, so it writes the others).
bool valid_utf8(const std::string& s) { return simdjson::validate_utf8(s.data(), s.size()); }

// The escape of each byte below 0x80 that JSON strings may not hold as it is ("" for the
// others): the quote, the backslash and the control characters, in the forms nlohmann writes.
struct EscapeTable {
  char text[128][8] = {};
  EscapeTable() {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) {
      char* e = text[c];
      e[0] = '\\';
      e[1] = 'u';
      e[2] = '0';
      e[3] = '0';
      e[4] = kHex[c >> 4];
      e[5] = kHex[c & 15];
    }
    const std::pair<char, const char*> named[] = {{'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\f', "\\f"},
                                                  {'\r', "\\r"}, {'"', "\\\""}, {'\\', "\\\\"}};
    for (const auto& [c, e] : named) std::strcpy(text[static_cast<unsigned char>(c)], e);
  }
};

// Whether one of the eight bytes of `w` is a control character, a quote or a backslash. (A
// byte past the first such one may be reported as well; only whether there is one counts.)
bool any_to_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x; };
  return ((below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1)) & kHigh) != 0;
}

// Appends `s` (valid UTF-8) escaped: the runs between the characters to escape are copied
// whole, so a text with a line break on every line is still copied, not written byte by byte.
// The runs are found eight bytes at a time; a word with a byte to escape is gone through
// byte by byte.
void append_escaped(std::string& out, const std::string& s) {
  static const EscapeTable table;
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p != end) {
    for (std::uint64_t w; end - p >= 8; p += 8) {
      std::memcpy(&w, p, 8);
      if (any_to_escape(w)) break;
    }
    for (const char* word_end = end - p >= 8 ? p + 8 : end; p != word_end; ++p) {
      auto c = static_cast<unsigned char>(*p);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(run, p);
      out += table.text[c];
      run = p + 1;
    }
  }
  out.append(run, end);
}

// The text nlohmann's serializer writes (compact, UTF-8 kept, invalid UTF-8 replaced), with
// valid UTF-8 texts copied in runs between the characters they escape and integers written
// directly. Everything else goes to that serializer.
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
    if (!valid_utf8(s)) {
      other_.dump(Json(s), false, false, 0);
      return;
    }
    out_.reserve(out_.size() + s.size() + 2);
    out_ += '"';
    append_escaped(out_, s);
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

std::string with_valid_utf8(std::string s) {
  if (valid_utf8(s)) return s;
  return json::parse(json(s).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

void dump_compact_to(std::string& out, const ojson& v) { CompactWriter<ojson>(out).write(v); }
void dump_compact_to(std::string& out, const json& v) { CompactWriter<json>(out).write(v); }

}  // namespace kelvro::fw
