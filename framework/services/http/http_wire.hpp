#pragma once
// The JSON forms of the HTTP service's commands (see docs/services.md, "http").
#include "curl_engine.hpp"

#include "kelvro/fw/json.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <utility>

namespace kelvro::fw::http_wire {

// The texts one page keeps here to name in later bodies (the unchanging part of its requests,
// sent once): the most recently used first; past kKeptTexts texts or kKeptBytes bytes, the
// least recently used is given up.
class KeptTexts {
 public:
  static constexpr std::size_t kKeptTexts = 8;
  static constexpr std::size_t kKeptBytes = 16u << 20;

  // `text` is at most kKeptBytes long (a longer one is refused before it gets here).
  void keep(std::string id, std::string text);
  // The text kept under `id` (now the most recently used), or null.
  const std::string* find(std::string_view id);

  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::list<std::pair<std::string, std::string>> entries_;
  std::size_t bytes_ = 0;
};

// The failure of a body that names a text no longer kept; the page sends that text again.
inline constexpr std::string_view kKeptTextGone = "the kept text is gone: ";

// The largest body of one request, in whatever form it comes: what one frame of the page can
// carry. A body joined of kept texts is held to it as well, before it is joined.
inline constexpr std::size_t kMaxBodyBytes = 64u << 20;

// Reads the argument object of `fetch` but its body: method, url, headers ([[name, value], ...]
// or an object), redirect ("follow" | "manual"), maxRedirections. Throws ServiceError with the
// reason for anything that cannot be sent.
net::RequestSpec parse_fetch_args(const ojson& args);

// Reads the body of `fetch` into `spec` (whose other arguments have been read and checked):
// body (Base64 text or null), bodyText (text, sent as its UTF-8 bytes) or bodyPieces (texts,
// {keep: id, text} or {kept: id}, joined; `kept` holds the page's kept texts, null for none).
// Every piece is checked, and the length of the whole measured, before anything is joined or
// kept: a text to keep over kKeptBytes, or a body over kMaxBodyBytes, is refused. Throws
// ServiceError.
void read_fetch_body(const ojson& args, net::RequestSpec& spec, KeptTexts* kept);

// {status, statusText, headers: [[name, value], ...], url, rid}
ojson head_value(const net::ResponseHead& head, std::uint64_t rid);

// {data: Base64 of the bytes, done}
ojson chunk_value(std::string_view bytes, bool done);

}  // namespace kelvro::fw::http_wire
