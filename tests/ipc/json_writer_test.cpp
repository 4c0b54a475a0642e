// The compact JSON writer of the host's frames: the text nlohmann's own `dump` writes (no
// indent, UTF-8 kept, invalid UTF-8 replaced), for every kind of value and every text that
// needs escaping or replacing.
#include "kelvro/fw/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelvro::fw {
namespace {

// A text as files hold it: a line break on every line, some lines with characters to escape.
std::string lines_of_text() {
  std::string out;
  for (int i = 0; i < 2000; ++i) {
    out += "第 " + std::to_string(i) + " 行 lorem ipsum";
    if (i % 7 == 0) out += " \"引号\" \\ \t\x0b\x7f";
    out += i % 5 == 0 ? "\r\n" : "\n";
  }
  return out;
}

// Texts at the edges of "copied as it is": escapes, the byte 0x7F, valid UTF-8 of every
// length, and the damaged sequences UTF-8 forbids.
std::vector<std::string> edge_texts() {
  std::vector<std::string> out = {
      "", "plain ascii", "quote \" backslash \\ slash /", std::string("nul \0 inside", 12), "\x01\x08\t\n\x0c\r\x1f",
      "del \x7f kept", "两字节 é, 三字节 中文, 四字节 😀", "lone continuation \x80 here", "cut short \xe4\xb8",
      "overlong \xc0\xaf slash", "surrogate \xed\xa0\x80 half", "past the last code point \xf4\x90\x80\x80", "\xff\xfe",
      std::string(5000, 'x') + "中" + std::string(5000, 'y'), std::string(300, '"'), lines_of_text(),
      // The bytes beside those to escape: space, '!' and '#' around the quote, '[' and ']'
      // around the backslash, in one eight-byte word and across two.
      " !#[]~\x7f\xc2\x80 !#[]~\xc3\xa9"};
  // One character to escape at every place of the eight-byte words the writer reads at a
  // time, and in the bytes after the last whole word.
  for (const char c : {'"', '\\', '\0', '\x1f', '\n'})
    for (std::size_t at = 0; at < 19; ++at) {
      std::string t(19, 'x');
      t[at] = c;
      out.push_back(t);
      out.push_back(t.substr(0, at + 1));
    }
  return out;
}

template <class Json>
std::vector<Json> edge_values() {
  std::vector<Json> out = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      0.0,
      -0.0,
      1.5,
      -1e-300,
      1e300,
      0.1,
      std::nan(""),
      std::numeric_limits<double>::infinity(),
      Json::array(),
      Json::object(),
      Json::binary({1, 2, 255}),
  };
  Json nested = Json::object();
  Json list = Json::array();
  for (const auto& t : edge_texts()) {
    out.emplace_back(t);
    nested[t] = Json::array({t, 7, Json::object({{"k", t}})});
    list.push_back(t);
  }
  out.push_back(nested);
  out.push_back(list);
  out.push_back(Json::array({Json::array({Json::array()}), Json::object({{"a", Json::object()}}), 1, "z"}));
  return out;
}

template <class Json>
void expect_as_nlohmann(const char* name) {
  SCOPED_TRACE(name);
  std::size_t i = 0;
  for (const auto& v : edge_values<Json>()) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(dump_compact(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
    // Appended after what the string already holds.
    std::string out = "prefix:";
    dump_compact_to(out, v);
    EXPECT_EQ(out, "prefix:" + v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

TEST(DumpCompact, WritesWhatNlohmannsDumpWrites) {
  expect_as_nlohmann<ojson>("ordered");
  expect_as_nlohmann<json>("sorted");
}

TEST(DumpCompact, KeepsUtf8AndTheKeyOrderAndReplacesDamagedBytes) {
  ojson v = ojson::object();
  v["z"] = "中文 \"引号\"\n";
  v["a"] = ojson::array({std::string("bad \xc3"), std::string("\x7f")});
  EXPECT_EQ(dump_compact(v), "{\"z\":\"中文 \\\"引号\\\"\\n\",\"a\":[\"bad \xef\xbf\xbd\",\"\x7f\"]}");
  EXPECT_EQ(dump_compact(json(v)), "{\"a\":[\"bad \xef\xbf\xbd\",\"\x7f\"],\"z\":\"中文 \\\"引号\\\"\\n\"}");
}

}  // namespace
}  // namespace kelvro::fw
