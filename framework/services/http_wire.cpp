/*
 * Translates between the JSON of the `fetch` command and the net types of the HTTP engine.
 * parse_fetch_args reads the whole argument object, body included, into a net::RequestSpec, and
 * stops at the first thing it refuses by throwing a ServiceError through bad(). head_value and
 * chunk_value go the other way, giving the response head and then pieces of its body as JSON. No
 * state is held between calls.
 */
#include "http_wire.hpp"

#include "base64.hpp"
#include "kelvro/fw/command_service.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace kelvro::fw::http_wire {

namespace {

[[noreturn]] void bad(const std::string& why) { throw ServiceError("invalid args for command fetch: " + why); }

// The lambda takes unsigned char because std::toupper is undefined for negative values other than
// EOF.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Only the seven listed methods change case: "post" gives "POST", while "Report" is returned as it
// came. The forbidden ones are compared in upper case, so "Trace" is refused too.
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

void check_url(const std::string& url) {
  CURLU* h = curl_url();
  bool ok = h && curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  std::string scheme;
  if (ok) {
    char* s = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) scheme = s;
    // libcurl allocated this string, so curl_free must release it; null is accepted when the
    // scheme could not be read.
    curl_free(s);
  }
  if (h) curl_url_cleanup(h);
  if (!ok) bad("`url` is not a valid URL: " + url);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if (scheme != "http" && scheme != "https") bad("only http and https URLs can be fetched: " + url);
}

}  // namespace

net::RequestSpec parse_fetch_args(const ojson& args) {
  net::RequestSpec spec;

  auto url = args.find("url");
  if (url == args.end() || !url->is_string()) bad("`url` must be a string");
  spec.url = url->get<std::string>();
  check_url(spec.url);

  // Method comes before body because the GET and HEAD check further down compares the normalized
  // name.
  auto method = args.find("method");
  if (method != args.end() && !method->is_null()) {
    if (!method->is_string()) bad("`method` must be a string");
    spec.method = normalize_method(method->get<std::string>());
  }

  auto headers = args.find("headers");
  if (headers != args.end() && !headers->is_null()) {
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
    // Runs once both header forms have been gathered, so a bad name or value is refused whichever
    // way it was written.
    for (const auto& [k, v] : spec.headers)
      if (auto err = net::check_header(k, v)) bad(*err);
  }

  // The body comes as Base64 (`body`, any bytes) or as text sent as its UTF-8 bytes
  // (`bodyText`), never both.
  auto body = args.find("body");
  auto body_text = args.find("bodyText");
  // A null argument is the same as none, yet "" is a body of zero bytes and still conflicts with
  // GET.
  const bool has_body = body != args.end() && !body->is_null();
  const bool has_text = body_text != args.end() && !body_text->is_null();
  if (has_body && has_text) bad("`body` and `bodyText` cannot both be given");
  if (has_body) {
    if (!body->is_string()) bad("`body` must be Base64 text or null");
    auto bytes = base64::decode(body->get<std::string>(), base64::Form::spaced);
    // The decoder reports failure through an empty result, so this test must precede the
    // dereference.
    if (!bytes) bad("`body` is not valid Base64");
    spec.body = std::move(*bytes);
  } else if (has_text) {
    if (!body_text->is_string()) bad("`bodyText` must be text or null");
    spec.body = body_text->get<std::string>();
  }
  if ((has_body || has_text) && (spec.method == "GET" || spec.method == "HEAD"))
    bad("a " + spec.method + " request cannot have a body");

  auto redirect = args.find("redirect");
  if (redirect != args.end() && !redirect->is_null()) {
    // Numbers, booleans and other non-text values fall through as "" to the refusal below.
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
    // Only whole numbers pass: 0 and 100 are accepted, 101, -1 and 5.0 are not. The cast to int
    // that follows therefore loses nothing.
    if (!max->is_number_integer() || max->get<long long>() < 0 || max->get<long long>() > 100)
      bad("`maxRedirections` must be an integer from 0 to 100");
    spec.max_redirects = static_cast<int>(max->get<long long>());
  }
  return spec;
}

ojson head_value(const net::ResponseHead& head, std::uint64_t rid) {
  ojson v = ojson::object();
  v["status"] = head.status;
  v["statusText"] = head.status_text;
  // Each header becomes its own [name, value] pair, so repeated names are not merged.
  ojson hs = ojson::array();
  for (const auto& [k, val] : head.headers) hs.push_back(ojson::array({k, val}));
  v["headers"] = std::move(hs);
  v["url"] = head.url;
  v["rid"] = rid;
  return v;
}

// Base64 carries arbitrary bytes through a JSON string; the three bytes "abc" become "YWJj".
ojson chunk_value(std::string_view bytes, bool done) {
  ojson v = ojson::object();
  v["data"] = base64::encode(bytes);
  v["done"] = done;
  return v;
}

}  // namespace kelvro::fw::http_wire
