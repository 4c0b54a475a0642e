#pragma once
// JSON types of the framework. Records the host writes keep their declared key order
// (`ojson`); objects that must be sorted at every depth use `json`.
#include <nlohmann/json.hpp>
#include <string>

namespace kelvro::fw {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Compact JSON text appended to `out` (the text nlohmann's `dump` writes with no indent):
// UTF-8 kept as it is, and invalid UTF-8 inside strings replaced by U+FFFD instead of throwing.
void dump_compact_to(std::string& out, const ojson& v);
void dump_compact_to(std::string& out, const json& v);

// The same text as a string of its own.
inline std::string dump_compact(const ojson& v) {
  std::string out;
  dump_compact_to(out, v);
  return out;
}
inline std::string dump_compact(const json& v) {
  std::string out;
  dump_compact_to(out, v);
  return out;
}

// `s` with each damaged UTF-8 sequence replaced by U+FFFD, as the writer above replaces it.
std::string with_valid_utf8(std::string s);

// The same value with its object keys sorted at every depth.
inline json sorted(const ojson& v) { return json::parse(dump_compact(v)); }

}  // namespace kelvro::fw
