// The nesting limit of JSON read from outside: how deep a text nests, and the parse that
// refuses too deep a text before building it.
#include "kelvro/json_limits.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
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
      // Runs of backslashes: an odd run escapes the quote after it, an even one does not.
      {R"(["\\\"[", [[]]])", 3},
      {R"(["\\\\\"]]", [{}]])", 3},
      {R"(["\\\\", [[]]])", 3},
      {R"({"a\\":[[{"b\"":[]}]]})", 5},
      {R"(["never closed \", [[[)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_nesting_depth(c.text), c.depth);
  }
  // A long string full of brackets and escaped quotes counts for nothing.
  std::string inside;
  for (int i = 0; i < 20000; ++i) inside += R"([{\"\\)";
  EXPECT_EQ(json_nesting_depth("[\"" + inside + "\", [[1]]]"), 3u);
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

using ojson = nlohmann::ordered_json;

std::string kind(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::number_integer: return "signed integer";
    case ojson::value_t::number_unsigned: return "unsigned integer";
    case ojson::value_t::number_float: return "float";
    default: return v.type_name();
  }
}

// The same value with the same types at every depth, the same key order, and floats with the
// same bits (-0.0 is not 0.0): nlohmann's == takes 0 and 0u, and objects in any order, as equal.
testing::AssertionResult same(const ojson& a, const ojson& b, const std::string& at = "$") {
  if (a.type() != b.type())
    return testing::AssertionFailure() << at << ": " << kind(a) << " " << a.dump() << " against " << kind(b) << " "
                                       << b.dump();
  switch (a.type()) {
    case ojson::value_t::array:
      if (a.size() != b.size()) return testing::AssertionFailure() << at << ": lists of other lengths";
      for (std::size_t i = 0; i < a.size(); ++i)
        if (auto r = same(a[i], b[i], at + "[" + std::to_string(i) + "]"); !r) return r;
      return testing::AssertionSuccess();
    case ojson::value_t::object: {
      if (a.size() != b.size()) return testing::AssertionFailure() << at << ": objects of other sizes";
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key())
          return testing::AssertionFailure() << at << ": key " << x.key() << " against " << y.key();
        if (auto r = same(x.value(), y.value(), at + "." + x.key()); !r) return r;
      }
      return testing::AssertionSuccess();
    }
    case ojson::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      if (std::memcmp(&x, &y, sizeof x) != 0) return testing::AssertionFailure() << at << ": " << x << " against " << y;
      return testing::AssertionSuccess();
    }
    default:
      if (a != b) return testing::AssertionFailure() << at << ": " << a.dump() << " against " << b.dump();
      return testing::AssertionSuccess();
  }
}

// What nlohmann's own parser makes of `text`: the value, or the text of what it throws.
struct Reference {
  std::optional<ojson> value;
  std::string error;
};
Reference reference(const std::string& text) {
  try {
    return {ojson::parse(text), {}};
  } catch (const nlohmann::json::exception& e) {  // a parse error, or a number out of range
    return {std::nullopt, e.what()};
  }
}

// The SIMD parser either declines a text or gives exactly what nlohmann's parser gives.
void expect_as_nlohmann(const std::string& text) {
  SCOPED_TRACE(testing::Message() << "text: " << text.substr(0, 200));
  const auto want = reference(text);
  const auto got = parse_json_simd(text);
  if (got) {
    ASSERT_TRUE(want.value) << "taken by the SIMD parser, refused by nlohmann's: " << want.error;
    EXPECT_TRUE(same(*got, *want.value));
    const auto sorted = parse_json_simd_sorted(text);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(sorted->dump(), nlohmann::json::parse(text).dump());
  }
}

// Values of every kind, including the ones where two parsers could disagree. Each also goes
// inside a frame large enough for parse_json_limited to try the SIMD parser.
const char* const kValues[] = {
    // integers: not negative ones are unsigned; past the 64-bit range they become floats
    "0",
    "1",
    "-1",
    "-0",
    "[-0]",
    "{\"a\":-0}",
    "9223372036854775807",
    "9223372036854775808",
    "18446744073709551615",
    "18446744073709551616",
    "-9223372036854775808",
    "-9223372036854775809",
    "123456789012345678901234567890",
    "-123456789012345678901234567890",
    // floats
    "0.0",
    "-0.0",
    "-0e0",
    "1.0",
    "1e2",
    "1E-2",
    "-1.5e+3",
    "0.1",
    "3.141592653589793238462643383279",
    "1e-400",
    "-1e-400",
    "4.9e-324",
    "2.2250738585072011e-308",
    "1.7976931348623157e308",
    "1e309",
    "-1e309",
    "100000000000000000000000.0",
    "1.00000000000000011102230246251565404236316680908203125",
    // texts, escapes and UTF-8
    "\"\"",
    "\"a\\\"b\\\\c\"",
    "\"\\/\\b\\f\\n\\r\\t\"",
    "\"\\u00e9\\u4E2D\"",
    "\"\\u0000x\"",
    "\"\\ud83d\\ude00\"",
    "\"\\ud83d\"",
    "\"\\ude00\"",
    "\"\\ud83d\\u0041\"",
    "\"\\ud83dx\"",
    "\"\\uZZZZ\"",
    "\"\\x\"",
    "\"中文 🙂\"",
    "\"a\x01b\"",
    "\"a\tb\"",
    "\"a\nb\"",
    "\"\x7f\"",
    "\"\xff\"",
    "\"\xc0\x80\"",
    "\"\xed\xa0\x80\"",
    "\"\xe4\xb8\"",
    "\"\xf4\x90\x80\x80\"",
    "\"\xef\xbf\xbf\"",
    "\"2024-01-05 -0\"",
    // objects: a repeated key keeps its first place and takes the last value
    "{}",
    "{\"b\":1,\"a\":2}",
    "{\"a\":1,\"b\":2,\"a\":3}",
    "{\"a\":{\"x\":1},\"b\":0,\"a\":[2]}",
    "{\"\\u0061\":1,\"a\":2}",
    "{\"\":null}",
    "{\"k\":{\"k\":{\"k\":[]}}}",
    // the rest
    "true",
    "false",
    "null",
    "[]",
    "[[],[[]],{}]",
    " [ 1 , 2 ] ",
    "\t\n\r[1]\r\n",
    // not JSON
    "",
    " ",
    "[1,]",
    "{\"a\":1,}",
    "[1 2]",
    "{\"a\" 1}",
    "{1:2}",
    "[\"a\":1]",
    "01",
    "-01",
    "1.",
    ".5",
    "+1",
    "-",
    "1e",
    "--1",
    "tru",
    "truex",
    "nul",
    "NaN",
    "Infinity",
    "[1,,2]",
    "{,}",
    "[1]]",
    "[1] [2]",
    "[1]x",
    "'a'",
    "\"open",
    "[",
    "{\"a\":",
    "/*c*/1",
    "\xef\xbb\xbf[1]",
};

TEST(ParseJsonSimd, GivesWhatNlohmannGivesOrDeclines) {
  for (const char* v : kValues) expect_as_nlohmann(v);
  // The frames the host mostly reads: one that it does take, checked to be taken.
  const std::string frame =
      R"j({"id":7,"cmd":"plugin:sql|batch","args":{"db":"sqlite:kelvro.db","statements":[{"query":"INSERT INTO t VALUES (?, ?, ?)","values":["中文",-5,1.25,null,true,[0,255],{"x":1}]}]}})j";
  ASSERT_TRUE(parse_json_simd(frame));
  expect_as_nlohmann(frame);
}

// Random damage to a frame with every kind of value: whatever the SIMD parser takes must be
// what nlohmann's parser makes of it.
TEST(ParseJsonSimd, DamagedFramesAreReadAsNlohmannReadsThem) {
  const std::string frame =
      R"({"id":1,"cmd":"x","args":{"a":[0,-1,18446744073709551615,-0.0,1e-7,2.5E+10,true,false,null],)"
      R"("s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00中","o":{"k":1,"k":2,"":{}},"n":-9223372036854775808}})";
  const std::string alphabet = std::string("{}[],:\"\\-+.eE0123456789 tfnu\x01\xff\xc3\xa9") + '\0';
  std::mt19937 rng(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::string text = frame;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1); break;
      }
    }
    expect_as_nlohmann(text);
    if (HasFatalFailure()) return;
  }
}

// parse_json_limited hands large texts to the SIMD parser: values, refusals (nlohmann's own
// exception with its text) and the nesting limit stay as they were.
TEST(ParseJsonLimited, LargeTextsParseAsBefore) {
  const std::string pad = "\"" + std::string(kJsonSimdFrom, 'p') + "\"";
  std::vector<std::string> texts;
  for (const char* v : kValues) texts.push_back("[" + std::string(v) + "," + pad + "]");
  const std::string big = "[1," + pad + "]";
  texts.push_back("\xef\xbb\xbf" + big);
  texts.push_back(big + " x");
  texts.push_back(big + "  \n");
  texts.push_back(big + "]");
  texts.push_back(big.substr(0, big.size() - 1));
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::Message() << "text: " << text.substr(0, 60));
    const auto want = reference(text);
    for (std::size_t room : {std::size_t{0}, kJsonPadding}) {
      std::string held = text;
      held.reserve(text.size() + room);
      if (want.value) {
        EXPECT_TRUE(same(parse_json_limited(held, kJsonMaxDepth, held.capacity() - held.size()), *want.value));
        EXPECT_TRUE(same(parse_json_limited_or_discarded(held), *want.value));
      } else {
        try {
          parse_json_limited(held, kJsonMaxDepth, held.capacity() - held.size());
          ADD_FAILURE() << "parsed; nlohmann refuses it: " << want.error;
        } catch (const nlohmann::json::exception& e) {
          EXPECT_EQ(e.what(), want.error);
        }
        EXPECT_TRUE(parse_json_limited_or_discarded(held).is_discarded());
      }
    }
  }
  const std::string deep = nested("[", pad, "]", kJsonMaxDepth);
  EXPECT_TRUE(same(parse_json_limited(deep), ojson::parse(deep)));
  EXPECT_THROW(parse_json_limited(nested("[", pad, "]", kJsonMaxDepth + 1)), JsonTooDeep);
  EXPECT_TRUE(parse_json_limited_or_discarded(nested("[", pad, "]", kJsonMaxDepth + 1)).is_discarded());
}

// Small texts go to nlohmann's parser with objects built through a hash index of their keys:
// the same values and the same refusals as its own parser gives.
TEST(ParseJsonLimited, SmallTextsParseAsNlohmannParsesThem) {
  for (const char* v : kValues) {
    SCOPED_TRACE(testing::Message() << "text: " << v);
    const auto want = reference(v);
    if (want.value) {
      EXPECT_TRUE(same(parse_json_limited(v), *want.value));
      EXPECT_EQ(parse_json_limited<nlohmann::json>(v).dump(), nlohmann::json::parse(v).dump());
    } else {
      try {
        parse_json_limited(v);
        ADD_FAILURE() << "parsed; nlohmann refuses it: " << want.error;
      } catch (const nlohmann::json::exception& e) {
        EXPECT_EQ(e.what(), want.error);
      }
      EXPECT_TRUE(parse_json_limited_or_discarded(v).is_discarded());
    }
  }
}

// An object of many keys, repeated ones among them, past the point where the keys are looked
// up through the index: the order and values nlohmann's parser gives, on both paths (a small
// text, a large one for the SIMD parser, and a large one it declines for its -0).
TEST(ParseJsonLimited, ObjectsOfManyKeysKeepOrderAndTheLastValueOfARepeatedKey) {
  std::string members;
  for (int i = 0; i < 300; ++i) members += "\"k" + std::to_string(i % 120) + "\":" + std::to_string(i) + ",";
  members += R"("k5":{"x":1,"x":2},"k119":[-1])";
  const std::string small = "{" + members + "}";
  const std::string pad = "\"" + std::string(kJsonSimdFrom, 'p') + "\"";
  const std::string large = "{" + members + ",\"pad\":" + pad + "}";
  const std::string declined = "{" + members + ",\"pad\":" + pad + ",\"z\":-0}";
  for (const auto* text : {&small, &large, &declined}) {
    SCOPED_TRACE(text->size());
    const auto got = parse_json_limited(*text);
    EXPECT_TRUE(same(got, ojson::parse(*text)));
    EXPECT_EQ(got["k5"].dump(), R"({"x":2})");
    EXPECT_EQ(got.begin().key(), "k0");
    EXPECT_EQ(parse_json_limited<nlohmann::json>(*text).dump(), nlohmann::json::parse(*text).dump());
  }
}

// A million keys in one object, on the SIMD path and on nlohmann's (a -0 sends it there).
TEST(ParseJsonLimited, AnObjectOfAMillionKeysIsBuilt) {
  std::string text = "{";
  for (int i = 0; i < 1'000'000; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  for (const char* last : {R"("z":1})", R"("z":-0})"}) {
    const auto got = parse_json_limited(text + last);
    EXPECT_EQ(got.size(), 1'000'001u);
    EXPECT_EQ(got["k999999"], 0);
    EXPECT_EQ(std::next(got.begin(), 500'000).key(), "k500000");
  }
}

}  // namespace
}  // namespace kelvro
