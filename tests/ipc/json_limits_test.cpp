// The nesting limit of JSON read from outside: how deep a text nests, and the parse that
// refuses too deep a text before building it.
#include "kelvro/json_limits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvro {
namespace {

std::string nested(const std::string& open, const std::string& inner, const std::string& close, std::size_t n) {
  std::string s;
  s.reserve(n * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < n; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < n; ++i) s += close;
  return s;
}

TEST(JsonNestingDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    const char* text;
    std::size_t depth;
  } cases[] = {
      {"5", 0},
      {R"("[[[")", 0},
      {"[]", 1},
      {R"({"a":[1,{"b":[]}],"c":{}})", 4},
      {R"(["\"[[[", "\\", [[]]])", 3},
      {R"({"k\"}":"]]]{{{"})", 1},
      {"[[[]]][[", 3},
      {"]]]][", 1},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_nesting_depth(c.text), c.depth);
  }
  EXPECT_EQ(json_nesting_depth(nested("[", "", "]", 1000), 10), 11u) << "stops once past the limit";
}

TEST(ParseJsonLimited, AcceptsTheLimitAndRefusesOneLevelMore) {
  auto at_limit = parse_json_limited(nested("[", "1", "]", kJsonMaxDepth));
  std::size_t levels = 0;
  for (const auto* v = &at_limit; v->is_array(); v = &(*v)[0]) ++levels;
  EXPECT_EQ(levels, 512u);
  EXPECT_EQ(parse_json_limited<nlohmann::json>(nested(R"({"a":)", "1", "}", 512)).dump().size(), 512u * 5 + 1 + 512);

  try {
    parse_json_limited(nested("[", "", "]", 513));
    FAIL() << "513 levels parsed";
  } catch (const JsonTooDeep& e) {
    EXPECT_STREQ(e.what(), "JSON nests deeper than 512 levels");
    EXPECT_EQ(e.max_depth(), 512u);
  }
  EXPECT_THROW(parse_json_limited(nested("[", "", "]", 5), 4), JsonTooDeep) << "a lower limit of the caller's";
  EXPECT_THROW(parse_json_limited("[1,"), nlohmann::json::parse_error) << "not JSON stays the parser's error";
}

// The sizes that overflowed the stack when such a value was copied or printed.
TEST(ParseJsonLimited, RefusesHugeNestingWithoutBuildingIt) {
  const std::string arrays = R"({"id":1,"cmd":"x","args":)" + nested("[", "", "]", 70000) + "}";
  const std::string objects = nested(R"({"a":)", "1", "}", 300000);
  for (const auto* text : {&arrays, &objects}) {
    EXPECT_THROW(parse_json_limited(*text), JsonTooDeep);
    EXPECT_TRUE(parse_json_limited_or_discarded<nlohmann::json>(*text).is_discarded());
  }
  EXPECT_TRUE(parse_json_limited_or_discarded("{").is_discarded());
  EXPECT_EQ(parse_json_limited_or_discarded(R"({"b":1,"a":[2]})").dump(), R"({"b":1,"a":[2]})");
}

}  // namespace
}  // namespace kelvro
