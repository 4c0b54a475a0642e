/*
 * Supplies the stateless helpers the backend builds on: hashing, random and Base64 text through
 * OpenSSL, UTC timestamps, URL escaping, UTF-8 handling and version ordering. Strings are treated
 * as bytes except in the utf8 functions, which go through a vector of code points and back.
 * Malformed input is mostly reported by an empty optional or carried along in a defined form,
 * while a failure inside the hash or random source throws.
 */
#include "util/util.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <regex>
#include <stdexcept>

namespace kb {

namespace {
const char* kHex = "0123456789abcdef";

// The high four bits come first, so the byte 0xAF becomes "af" and n bytes give 2n characters.
std::string toHex(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0f]);
  }
  return out;
}
}  // namespace

std::string sha256Hex(std::string_view data) {
  // Sized for the largest digest OpenSSL offers; len reports the 32 bytes that SHA-256 fills,
  // which gives 64 hex characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return toHex(digest, len);
}

// The argument counts bytes, not characters: randomHex(16) returns 32 characters.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // A result other than 1 means the buffer may not hold random data, so it must not be returned.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
  return toHex(buf.data(), buf.size());
}

std::string base64Encode(std::string_view data) {
  if (data.empty()) return {};
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator and
  // is not part of n.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Accepts the standard alphabet with embedded whitespace and with the padding left off; the URL
// variant's '-' and '_' are refused. Empty or all-blank text decodes to an empty string, which
// differs from the nullopt for bad input.
std::optional<std::string> base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
    clean.push_back(c);
  }
  if (clean.empty()) return std::string{};
  while (clean.size() % 4 != 0) clean.push_back('=');
  std::string out(3 * clean.size() / 4, '\0');
  // The decoder returns full groups of three and counts padding as zero bytes, so those are cut
  // off below. "QQ" is padded to "QQ==", decodes to 3 bytes, and minus 2 leaves the single byte
  // "A".
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (clean.size() >= 1 && clean[clean.size() - 1] == '=') ++pad;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Expects milliseconds since the Unix epoch; 1500 gives "1970-01-01T00:00:01.500Z". gmtime_r fills
// the local tm, so no buffer is shared between threads.
std::string isoTime(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string isoNow() { return isoTime(nowMs()); }

// Keeps the first ten characters, the YYYY-MM-DD part of a four-digit year.
std::string utcDate(std::int64_t ms) { return isoTime(ms).substr(0, 10); }

// Takes the form isoTime writes, with the fraction optional and 1 to 9 digits long. Offsets such
// as +08:00 do not match, as the trailing Z is required.
std::optional<std::int64_t> parseIsoTime(std::string_view text) {
  static const std::regex pattern(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?Z)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, pattern)) return std::nullopt;
  // The pattern has already limited each group to a few digits, so stoi can neither fail nor
  // overflow.
  auto num = [&](int i) { return std::stoi(m[i].str()); };
  std::tm tm{};
  tm.tm_year = num(1) - 1900;
  tm.tm_mon = num(2) - 1;
  tm.tm_mday = num(3);
  tm.tm_hour = num(4);
  tm.tm_min = num(5);
  tm.tm_sec = num(6);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  std::int64_t ms = 0;
  // Padding and then cutting to three digits scales the fraction to milliseconds: "5" becomes 500,
  // "05" becomes 50 and "123456" becomes 123.
  if (m[7].matched) ms = std::stoll((m[7].str() + "00").substr(0, 3));
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

// A '%' not followed by two hex digits is copied as it stands, so "%zz" and a trailing "%4"
// survive unchanged. '+' is left alone here; parseQuery deals with it.
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hexVal = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexVal(text[i + 1]);
      int lo = hexVal(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string percentEncode(std::string_view text) {
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would give a negative index
  // after the shift.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 0x0f]);
    }
  }
  return out;
}

std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Without '=', eq is npos, so the whole part becomes the key and the value is empty. Later '='
    // characters stay in the value.
    std::string key(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string{} : std::string(part.substr(eq + 1));
    // Plus signs must be replaced before decoding, or an escaped plus would turn into a space too:
    // "1+2%2B" becomes "1 2+".
    std::replace(key.begin(), key.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    // emplace does not overwrite, so the first of several equal keys wins.
    out.emplace(percentDecode(key), percentDecode(value));
  }
  return out;
}

// Changes A to Z alone, without the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// substr stops at the end of text, so a prefix longer than the text compares unequal instead of
// reading past it.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The lead byte decides the length. A byte that fits no form, or a sequence cut off by the end of
// the text, yields U+FFFD and advances one byte, so the loop always moves on. C3 A9, for example,
// gives (3 << 6) | 0x29 = 0xE9.
std::vector<char32_t> utf8Decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < text.size()) {
      cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < text.size()) {
      cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < text.size()) {
      cp = ((c & 0x07) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 12) |
           ((static_cast<unsigned char>(text[i + 2]) & 0x3F) << 6) | (static_cast<unsigned char>(text[i + 3]) & 0x3F);
      len = 4;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Picks the shortest form by value: U+20AC lies below 0x10000 and becomes the three bytes E2 82
// AC.
std::string utf8Encode(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t cp : cps) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Counts code points, so a character is not split in the middle. Text within the limit is returned
// byte for byte, while a shortened one is encoded anew, with undecodable bytes turned into U+FFFD.
std::string utf8Prefix(std::string_view text, std::size_t maxCodePoints) {
  auto cps = utf8Decode(text);
  if (cps.size() <= maxCodePoints) return std::string(text);
  cps.resize(maxCodePoints);
  return utf8Encode(cps);
}

std::vector<std::string> utf8Chunks(std::string_view text, std::size_t n) {
  std::vector<std::string> out;
  // A step of zero would keep the loop below from advancing.
  if (n == 0) n = 1;
  auto cps = utf8Decode(text);
  // Five code points with n = 2 give chunks of 2, 2 and 1; empty text gives no chunks.
  for (std::size_t i = 0; i < cps.size(); i += n) {
    std::vector<char32_t> part(cps.begin() + static_cast<std::ptrdiff_t>(i),
                               cps.begin() + static_cast<std::ptrdiff_t>(std::min(cps.size(), i + n)));
    out.push_back(utf8Encode(part));
  }
  return out;
}

// Takes exactly eleven digits, a 1 followed by 3 to 9, with no country code, spaces or dashes.
bool isValidPhone(std::string_view phone) {
  static const std::regex re("^1[3-9][0-9]{9}$");
  return std::regex_match(phone.begin(), phone.end(), re);
}

// Compares the numeric parts as numbers, so 1.10 is above 1.9, and looks at the suffix only when
// they tie. Returns -1, 0 or 1; 0 does not mean identical text, since "1.2" equals "1.2.0".
int compareVersions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    std::vector<long long> nums;
    std::string rest;
    std::size_t i = 0;
    while (i < v.size()) {
      if (v[i] >= '0' && v[i] <= '9') {
        long long n = 0;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
          n = n * 10 + (v[i] - '0');
          ++i;
        }
        nums.push_back(n);
        if (i < v.size() && v[i] == '.') {
          ++i;
          continue;
        }
      }
      // Everything from the first character that does not continue the dotted numbers becomes the
      // suffix: "1.2.0-beta" splits into {1, 2, 0} and "-beta".
      rest = std::string(v.substr(i));
      break;
    }
    return std::make_pair(nums, rest);
  };
  auto [na, ra] = split(a);
  auto [nb, rb] = split(b);
  std::size_t n = std::max(na.size(), nb.size());
  for (std::size_t i = 0; i < n; ++i) {
    long long x = i < na.size() ? na[i] : 0;
    long long y = i < nb.size() ? nb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release suffix ("-beta") sorts before the plain release.
  if (ra == rb) return 0;
  if (ra.empty()) return 1;
  if (rb.empty()) return -1;
  // Two suffixes compare as plain text, which puts "-alpha" before "-beta".
  return ra < rb ? -1 : 1;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match first.
  // Its running time does not depend on where the contents differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kb
