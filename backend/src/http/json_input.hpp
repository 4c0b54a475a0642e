// JSON from outside (request bodies, uploaded manifests, files given at start): parsed with the
// shared nesting limit, so that a deeply nested text is refused before anything walks it
// recursively (copying, comparing and printing a JSON value all recurse once per level).
#pragma once

#include <kelvro/json_limits.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace kb {

inline constexpr std::size_t kMaxJsonDepth = kelvro::kJsonMaxDepth;

enum class JsonInputError { Invalid, TooDeep };

// The parsed value, or nullopt (with the reason in *why) when the text is no JSON or nests
// arrays and objects deeper than kMaxJsonDepth.
std::optional<nlohmann::json> parseJsonInput(std::string_view text, JsonInputError* why = nullptr);

}  // namespace kb
