/*
 * Parses JSON text in two passes: a SAX pass that checks syntax and nesting depth without storing
 * anything, then a normal parse that builds the value. Text that nests too deeply is thus refused
 * before a nested value exists in memory.
 */
#include "json_input.hpp"

namespace kb {

namespace {

using json = nlohmann::json;

// Checks the nesting depth without building anything; stops at the first level too many.
class DepthCheck final : public nlohmann::json_sax<json> {
 public:
  explicit DepthCheck(std::size_t maxDepth) : max_(maxDepth) {}
  bool tooDeep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open() {
    // With a limit of 2, "[[[" fails at the third bracket: returning false ends sax_parse there,
    // and tooDeep tells this stop apart from a syntax error.
    if (++depth_ > max_) {
      tooDeep = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t max_;
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<json> parseJsonInput(std::string_view text, JsonInputError* why, std::size_t maxDepth) {
  DepthCheck check(maxDepth);
  if (!json::sax_parse(text, &check)) {
    if (why) *why = check.tooDeep ? JsonInputError::TooDeep : JsonInputError::Invalid;
    return std::nullopt;
  }
  // Exceptions are off, so failure shows as a discarded value. The text "null" is valid and
  // returns a null json, not nullopt.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    if (why) *why = JsonInputError::Invalid;
    return std::nullopt;
  }
  return value;
}

}  // namespace kb
