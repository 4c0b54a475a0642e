#pragma once
// JSON types of the framework. Records the host writes keep their declared key order
// (`ojson`); objects that must be sorted at every depth use `json`.
#include <nlohmann/json.hpp>
#include <string>

namespace kelvro::fw {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 inside strings is replaced by U+FFFD instead of throwing.
inline std::string dump_compact(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }
inline std::string dump_compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The same text appended to `out`, without a string of its own in between.
inline void dump_compact_to(std::string& out, const ojson& v) {
  nlohmann::detail::serializer<ojson> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                        ojson::error_handler_t::replace);
  s.dump(v, false, false, 0);
}

// The same value with its object keys sorted at every depth.
inline json sorted(const ojson& v) { return json::parse(dump_compact(v)); }

}  // namespace kelvro::fw
