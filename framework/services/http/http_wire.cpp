/*
 * Turns the JSON arguments of a `fetch` command into a net::RequestSpec, and response heads and
 * body chunks back into JSON. Reading takes two steps: parse_fetch_args checks and fills
 * everything but the body, then read_fetch_body adds the body, relying on the method already being
 * in its final letter case. A body given in pieces may draw on a KeptTexts store, a list ordered
 * by last use, so that a later request can name a text instead of carrying it. Refusals found here
 * leave as a ServiceError through bad().
 */
#include "http_wire.hpp"

#include "base64.hpp"
#include "kelvro/fw/command_service.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace kelvro::fw::http_wire {

namespace {

// Because this never returns, callers can go straight on after a check, as read_fetch_body does
// when it dereferences `bytes`.
[[noreturn]] void bad(const std::string& why) { throw ServiceError("invalid args for command fetch: " + why); }

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Later comparisons see the result: "get" becomes "GET", "connect" is refused as CONNECT, and
// "Purge" stays "Purge".
std::string normalize_method(const std::string& m) {
  if (m.empty()) bad("`method` is empty");
  for (unsigned char c : m)
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      bad("`method` is not a valid HTTP method: " + m);
  std::string u = upper(m);
  if (u == "CONNECT" || u == "TRACE" || u == "TRACK") bad("the method " + u + " cannot be used");
  // The standard methods are matched without regard to case; others are sent as given.
  for (const char* std_m : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"})
    if (u == std_m) return u;
  return m;
}

// libcurl parses without flags, so a missing scheme is not guessed: "example.com/a" already fails
// at curl_url_set.
void check_url(const std::string& url) {
  CURLU* h = curl_url();
  bool ok = h && curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  std::string scheme;
  if (ok) {
    char* s = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) scheme = s;
    curl_free(s);
  }
  // The handle has no owning object, so it is released before either bad() below can throw.
  if (h) curl_url_cleanup(h);
  if (!ok) bad("`url` is not a valid URL: " + url);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if (scheme != "http" && scheme != "https") bad("only http and https URLs can be fetched: " + url);
}

constexpr std::size_t kMaxKeptId = 200;

// Callers test contains(key) first, since at() answers a missing key with a JSON error, not a
// ServiceError.
std::string kept_id(const ojson& piece, const char* key) {
  const auto& id = piece.at(key);
  if (!id.is_string() || id.get_ref<const std::string&>().empty() ||
      id.get_ref<const std::string&>().size() > kMaxKeptId)
    bad("the id of a kept text must be text of 1 to 200 characters");
  return id.get<std::string>();
}

// The refusal of a body longer than one request may carry.
[[noreturn]] void too_long(std::uint64_t length) {
  bad("the body has " + std::to_string(length) + " bytes, more than the " + std::to_string(kMaxBodyBytes) +
      " bytes one request can carry");
}

// The body of `bodyPieces`: each piece a text, {keep: id, text} (kept for later bodies) or
// {kept: id}, joined in order. Every piece is looked at and the whole measured first, so that
// nothing is joined or kept for a body that is refused; the texts to keep are kept last.
std::string joined_pieces(const ojson& pieces, KeptTexts* kept) {
  if (!pieces.is_array()) bad("`bodyPieces` must be a list");
  // These point into `pieces` or into list nodes of `kept`, which stay put when find() reorders
  // the list. Nothing is added to `kept` until the body is joined, so no entry is evicted while
  // still pointed to.
  std::vector<const std::string*> parts;
  parts.reserve(pieces.size());
  std::vector<std::pair<std::string, const std::string*>> to_keep;
  std::uint64_t length = 0;
  for (const auto& piece : pieces) {
    const std::string* text = nullptr;
    if (piece.is_string()) {
      text = &piece.get_ref<const std::string&>();
    } else if (piece.is_object() && piece.size() == 2 && piece.contains("keep") && piece.contains("text")) {
      if (!piece["text"].is_string()) bad("the text of a kept piece must be text");
      text = &piece["text"].get_ref<const std::string&>();
      std::string id = kept_id(piece, "keep");
      if (text->size() > KeptTexts::kKeptBytes)
        bad("the text to keep as " + id + " has " + std::to_string(text->size()) + " bytes, more than the " +
            std::to_string(KeptTexts::kKeptBytes) + " bytes a page can keep");
      to_keep.emplace_back(std::move(id), text);
    } else if (piece.is_object() && piece.size() == 1 && piece.contains("kept")) {
      std::string id = kept_id(piece, "kept");
      // Texts pending from earlier pieces come before the store, and the loop runs to its end so
      // that the latest wins: keep a "x", kept a, keep a "y", kept a joins to "xxyy".
      for (const auto& [pending, t] : to_keep)
        if (pending == id) text = t;
      if (!text && kept) text = kept->find(id);
      if (!text) bad(std::string(kKeptTextGone) + id);
    } else {
      bad("a piece of `bodyPieces` must be text, {keep, text} or {kept}");
    }
    // A kept text counts each time it is named: one of 16 MiB named five times makes 80 MiB and is
    // refused, however small the command itself.
    length += text->size();
    parts.push_back(text);
  }
  if (length > kMaxBodyBytes) too_long(length);
  std::string body;
  body.reserve(static_cast<std::size_t>(length));
  for (const auto* part : parts) body += *part;
  // A caller without a page keeps nothing; its texts are sent all the same.
  if (kept)
    for (auto& [id, text] : to_keep) kept->keep(std::move(id), *text);
  return body;
}

}  // namespace

// An entry with the same id goes first, so ids stay unique and `bytes_` remains the sum of the
// text sizes.
void KeptTexts::keep(std::string id, std::string text) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first != id) continue;
    bytes_ -= it->second.size();
    entries_.erase(it);
    break;
  }
  // The size is read before the move on the next line empties `text`.
  bytes_ += text.size();
  entries_.emplace_front(std::move(id), std::move(text));
  // Eviction works from the back: with 10 MiB held, adding 7 MiB makes 17 and drops the older
  // text. The newest entry is never dropped.
  while (entries_.size() > 1 && (entries_.size() > kKeptTexts || bytes_ > kKeptBytes)) {
    bytes_ -= entries_.back().second.size();
    entries_.pop_back();
  }
}

// splice relinks the node without copying the text. The returned pointer holds until that entry is
// evicted or its id is kept again.
const std::string* KeptTexts::find(std::string_view id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first != id) continue;
    entries_.splice(entries_.begin(), entries_, it);
    return &entries_.front().second;
  }
  return nullptr;
}

net::RequestSpec parse_fetch_args(const ojson& args) {
  net::RequestSpec spec;

  auto url = args.find("url");
  if (url == args.end() || !url->is_string()) bad("`url` must be a string");
  spec.url = url->get<std::string>();
  check_url(spec.url);

  // An absent or null argument leaves the RequestSpec default in place; headers, redirect and
  // maxRedirections follow the same rule.
  auto method = args.find("method");
  if (method != args.end() && !method->is_null()) {
    if (!method->is_string()) bad("`method` must be a string");
    spec.method = normalize_method(method->get<std::string>());
  }

  auto headers = args.find("headers");
  if (headers != args.end() && !headers->is_null()) {
    // The list form can repeat a name and keeps the order given. Both forms end in spec.headers,
    // so one check_header loop serves them.
    if (headers->is_array()) {
      for (const auto& h : *headers) {
        if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
          bad("`headers` must be a list of [name, value] text pairs");
        spec.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      }
    } else if (headers->is_object()) {
      for (const auto& [k, v] : headers->items()) {
        if (!v.is_string()) bad("the value of header " + k + " must be a string");
        spec.headers.emplace_back(k, v.get<std::string>());
      }
    } else {
      bad("`headers` must be a list of [name, value] pairs or an object");
    }
    for (const auto& [k, v] : spec.headers)
      if (auto err = net::check_header(k, v)) bad(*err);
  }

  auto redirect = args.find("redirect");
  if (redirect != args.end() && !redirect->is_null()) {
    // A value that is not text becomes "", which matches neither mode and ends in the same
    // refusal.
    std::string r = redirect->is_string() ? redirect->get<std::string>() : "";
    if (r == "follow")
      spec.redirect = net::RedirectMode::Follow;
    else if (r == "manual")
      spec.redirect = net::RedirectMode::Manual;
    else
      bad("`redirect` must be \"follow\" or \"manual\"");
  }
  auto max = args.find("maxRedirections");
  if (max != args.end() && !max->is_null()) {
    // The range is tested as long long, before narrowing: 4294967301 would otherwise turn into 5
    // as a 32-bit int.
    if (!max->is_number_integer() || max->get<long long>() < 0 || max->get<long long>() > 100)
      bad("`maxRedirections` must be an integer from 0 to 100");
    spec.max_redirects = static_cast<int>(max->get<long long>());
  }
  return spec;
}

void read_fetch_body(const ojson& args, net::RequestSpec& spec, KeptTexts* kept) {
  // The body comes as Base64 (`body`, any bytes), as text sent as its UTF-8 bytes
  // (`bodyText`) or as text in pieces (`bodyPieces`), one of them at most.
  auto body = args.find("body");
  auto body_text = args.find("bodyText");
  auto body_pieces = args.find("bodyPieces");
  // Null counts as not given, but an empty string or empty list counts as a body, so a GET with
  // `bodyText` "" is refused.
  const bool has_body = body != args.end() && !body->is_null();
  const bool has_text = body_text != args.end() && !body_text->is_null();
  const bool has_pieces = body_pieces != args.end() && !body_pieces->is_null();
  if (int(has_body) + int(has_text) + int(has_pieces) > 1)
    bad("only one of `body`, `bodyText` and `bodyPieces` can be given");
  // This stands before joined_pieces so that a request refused for its method stores no texts.
  if ((has_body || has_text || has_pieces) && (spec.method == "GET" || spec.method == "HEAD"))
    bad("a " + spec.method + " request cannot have a body");
  if (has_pieces) {
    spec.body = joined_pieces(*body_pieces, kept);
  } else if (has_body) {
    if (!body->is_string()) bad("`body` must be Base64 text or null");
    auto bytes = base64::decode(body->get<std::string>(), base64::Form::spaced);
    if (!bytes) bad("`body` is not valid Base64");
    spec.body = std::move(*bytes);
  } else if (has_text) {
    if (!body_text->is_string()) bad("`bodyText` must be text or null");
    spec.body = body_text->get<std::string>();
  }
  // For Base64 the limit applies to the decoded bytes; pieces were already measured before
  // joining.
  if (spec.body && spec.body->size() > kMaxBodyBytes) too_long(spec.body->size());
}

ojson head_value(const net::ResponseHead& head, std::uint64_t rid) {
  ojson v = ojson::object();
  v["status"] = head.status;
  v["statusText"] = head.status_text;
  // Pairs in a list, unlike an object's keys, keep repeated names such as several Set-Cookie
  // headers.
  ojson hs = ojson::array();
  for (const auto& [k, val] : head.headers) hs.push_back(ojson::array({k, val}));
  v["headers"] = std::move(hs);
  v["url"] = head.url;
  v["rid"] = rid;
  return v;
}

// A JSON string must be valid Unicode text while a response may hold any bytes, hence the Base64.
ojson chunk_value(std::string_view bytes, bool done) {
  ojson v = ojson::object();
  v["data"] = base64::encode(bytes);
  v["done"] = done;
  return v;
}

}  // namespace kelvro::fw::http_wire
