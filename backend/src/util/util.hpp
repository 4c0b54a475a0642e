// Small helpers shared by the stand-in backend: hashing, encodings, time, text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb {

std::string sha256Hex(std::string_view data);
std::string randomHex(std::size_t bytes);
std::string base64Encode(std::string_view data);
std::optional<std::string> base64Decode(std::string_view text);

// Milliseconds since 1970 and ISO-8601 UTC text ("2025-01-01T12:00:00.000Z").
std::int64_t nowMs();
constexpr std::int64_t kHourMs = 3600LL * 1000;
constexpr std::int64_t kDayMs = 24 * kHourMs;
std::string isoTime(std::int64_t ms);
std::string isoNow();
// "YYYY-MM-DD" of the UTC day holding ms.
std::string utcDate(std::int64_t ms);
// Milliseconds of an ISO-8601 UTC time stamp ("2025-01-01T12:00:00Z", fraction optional),
// nullopt for anything else.
std::optional<std::int64_t> parseIsoTime(std::string_view text);

std::string percentDecode(std::string_view text);
std::string percentEncode(std::string_view text);
std::map<std::string, std::string> parseQuery(std::string_view query);

std::string toLowerAscii(std::string_view text);
std::string trim(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool contains(std::string_view text, std::string_view part);

// UTF-8 aware helpers: code points of a text, and the first n code points.
std::vector<char32_t> utf8Decode(std::string_view text);
std::string utf8Encode(const std::vector<char32_t>& cps);
std::string utf8Prefix(std::string_view text, std::size_t maxCodePoints);
// Splits a text into chunks of at most n code points each (never inside a character).
std::vector<std::string> utf8Chunks(std::string_view text, std::size_t n);

bool isValidPhone(std::string_view phone);

// Compares dotted numeric versions ("1.2.10" > "1.2.9"); a non-numeric suffix counts after the numbers.
int compareVersions(std::string_view a, std::string_view b);

bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kb
