/*
 * Runs HTTP and HTTPS requests on one background thread around a single curl multi handle and
 * reports each to its sink. Other threads hand work in as posted tasks; the loop runs these, lets
 * curl move data, then deals with the transfers that ended. Curl's callbacks build the response
 * head and pass body bytes on, while redirects are followed here, hop by hop, on the same easy
 * handle. The table of transfers has no lock, so starting, resuming and aborting belong on the
 * loop's thread, inside a posted task.
 */
#include "curl_engine.hpp"

#include "kelvro/fw/guarded.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <thread>

namespace kelvro::fw::net {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the caller's buffer. Line ends are cut only at the back, where curl leaves
// them on a header line.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Characters allowed in a header name; a space or a colon is not among them, so "X Id" is refused.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// Origin (scheme, host, port) of a URL, lower-cased; empty when it cannot be parsed.
std::string origin_of(const std::string& url) {
  CURLU* h = curl_url();
  std::string out;
  if (h && curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    // The default-port flag fills in a port the URL leaves out, so an https URL without one equals
    // the same URL with 443 spelled out.
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = lower(std::string(scheme) + "://" + host + ":" + port);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  if (h) curl_url_cleanup(h);
  return out;
}

// Other 3xx replies, such as 304, are not followed and reach the sink as ordinary responses.
bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

// Returns nullopt when the header may be sent, otherwise the message for the sink. A line break in
// a value would end the header and begin another one. An empty value is accepted.
std::optional<std::string> check_header(const std::string& name, const std::string& value) {
  if (name.empty()) return "invalid header name: the name is empty";
  for (unsigned char c : name)
    if (!is_token_char(c)) return "invalid header name: " + name;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == 0)
      return "invalid header value for " + name + ": it contains a line break or NUL";
  return std::nullopt;
}

struct Transfer {
  Engine::Id id = 0;
  Engine::Impl* engine = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  RequestSpec spec;
  std::shared_ptr<TransferSink> sink;
  // Curl writes here while the transfer runs, so the buffer has to live as long as the easy
  // handle.
  char errbuf[CURL_ERROR_SIZE] = {};

  // The request as it goes out at this hop (redirects may change it).
  std::string url;
  std::string method;
  std::optional<std::string> body;
  // Working copies of the spec's fields: a redirect changes these and leaves the spec as it was
  // given.
  HeaderList headers;
  int redirects = 0;

  // The response being read.
  ResponseHead current;
  bool in_headers = false;
  // Set once, for the final response; from then on header lines count as trailers and body bytes
  // go to the sink.
  bool head_delivered = false;
  bool redirecting = false;
  std::string location;

  // The easy handle goes first because it still points at both lists. It must already be out of
  // the multi handle, which remove() sees to.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
  }
};

struct Engine::Impl {
  CURLM* multi = nullptr;
  Mutex mu;
  std::vector<std::function<void()>> tasks GUARDED_BY(mu);
  // Held by pointer, so a Transfer keeps its address; curl's callbacks are given that address.
  std::map<Id, std::unique_ptr<Transfer>> transfers;
  Id last_id = 0;
  std::thread thread;

  void loop();
  std::optional<std::string> configure(Transfer& t);
  void on_done(Transfer& t, CURLcode rc);
  void finish(Id id, std::optional<std::string> error);
  void remove(Id id);

  static size_t header_cb(char* data, size_t size, size_t n, void* user);
  static size_t write_cb(char* data, size_t size, size_t n, void* user);
};

Engine& Engine::instance() {
  // Deliberately never destroyed: its thread may still be waiting when the process ends.
  static Engine* engine = new Engine();
  return *engine;
}

Engine::Engine() : impl_(new Impl) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The multi handle must exist before the thread starts, since the loop uses it at once.
  impl_->multi = curl_multi_init();
  impl_->thread = std::thread([impl = impl_] { impl->loop(); });
  impl_->thread.detach();
}

void Engine::post(std::function<void()> fn) {
  {
    Lock lk(impl_->mu);
    impl_->tasks.push_back(std::move(fn));
  }
  // Without the wakeup a task could lie in the queue until the loop's poll times out, up to a
  // second.
  curl_multi_wakeup(impl_->multi);
}

std::size_t Engine::running() const { return impl_->transfers.size(); }

Engine::Id Engine::start(RequestSpec spec, std::shared_ptr<TransferSink> sink) {
  auto t = std::make_unique<Transfer>();
  t->id = ++impl_->last_id;
  t->engine = impl_;
  t->url = spec.url;
  t->method = spec.method;
  t->body = spec.body;
  t->headers = spec.headers;
  t->spec = std::move(spec);
  t->sink = std::move(sink);
  Id id = t->id;
  Transfer& ref = *t;
  impl_->transfers.emplace(id, std::move(t));
  // A request that cannot be set up reports to the sink before start() returns, and the id
  // returned is then already unknown to resume() and abort().
  if (auto err = impl_->configure(ref)) {
    impl_->finish(id, *err);
    return id;
  }
  curl_multi_add_handle(impl_->multi, ref.easy);
  return id;
}

void Engine::resume(Id id) {
  auto it = impl_->transfers.find(id);
  if (it == impl_->transfers.end()) return;
  curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
}

// The sink is not told: finished() is called by finish() only. An unknown id is ignored.
void Engine::abort(Id id) { impl_->remove(id); }

void Engine::Impl::remove(Id id) {
  auto it = transfers.find(id);
  if (it == transfers.end()) return;
  if (it->second->easy) curl_multi_remove_handle(multi, it->second->easy);
  transfers.erase(it);
}

void Engine::Impl::finish(Id id, std::optional<std::string> error) {
  auto it = transfers.find(id);
  if (it == transfers.end()) return;
  // remove() destroys the Transfer, so the sink is kept alive by this copy. It is called last,
  // when the id is already out of the table.
  auto sink = it->second->sink;
  remove(id);
  sink->finished(std::move(error));
}

// Prepares the easy handle for one hop, the first or a redirect. The redirect count and the
// resolve list carry over; the state of the last response is cleared. Returns an error text, or
// nullopt when the handle is ready to be added.
std::optional<std::string> Engine::Impl::configure(Transfer& t) {
  if (!t.easy)
    t.easy = curl_easy_init();
  else
    curl_easy_reset(t.easy);
  if (!t.easy) return "cannot create an HTTP request";
  CURL* e = t.easy;
  t.errbuf[0] = 0;
  t.current = ResponseHead{};
  t.in_headers = false;
  t.redirecting = false;
  t.location.clear();
  // Curl does not copy the list, so it is freed only after the reset has made the handle forget
  // it.
  if (t.header_list) {
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
  }

  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  // Curl must not follow redirects itself: on_done() checks each new URL and adjusts method and
  // headers first.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Otherwise a proxy's reply to CONNECT would reach header_cb and be taken for the server's final
  // response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!t.spec.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, t.spec.ca_file.c_str());
  if (!t.spec.resolve.empty() && !t.resolve_list) {
    for (const auto& entry : t.spec.resolve) t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
  }
  if (t.resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list);

  bool has_content_type = false, has_accept_encoding = false;
  for (const auto& [name, value] : t.headers) {
    if (auto err = check_header(name, value)) return err;
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) continue;  // curl sets them
    if (iequals(name, "content-type")) has_content_type = true;
    if (iequals(name, "accept-encoding")) has_accept_encoding = true;
    // Curl sends "Name;" as a header with an empty value, whereas "Name:" would mean leaving the
    // header out.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form content type made up by curl.
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  if (t.body && !has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  // Without an Accept-Encoding of the caller's, ask for every coding curl can decode and
  // hand the decoded body on (as a browser does); with one, the body stays as sent.
  if (!has_accept_encoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

  const std::string& m = t.method;
  if (m == "GET" && !t.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (t.body || m == "POST") {
      // Curl keeps only a pointer to the body, so t.body must stay unchanged until this hop is
      // over.
      const std::string& b = t.body ? *t.body : std::string();
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body ? t.body->data() : "");
    }
    // Replaces just the verb: a PUT with a body is sent the way a POST is, under its own name.
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  return std::nullopt;
}

size_t Engine::Impl::header_cb(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t.head_delivered) return len;  // trailers
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (an interim 1xx, a redirect, or the final one).
    t.current = ResponseHead{};
    t.in_headers = true;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      // "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; with no second space the text stays
      // empty.
      t.current.status = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
      if (sp2 != std::string_view::npos) t.current.status_text = std::string(trim(rest.substr(sp2 + 1)));
    }
    return len;
  }
  if (!t.in_headers) return len;
  if (line == "\r\n" || line == "\n") {
    t.in_headers = false;
    long status = t.current.status;
    if (status >= 100 && status < 200) return len;  // interim response: the real one follows
    if (t.spec.redirect == RedirectMode::Follow && is_redirect_status(status)) {
      for (const auto& [k, v] : t.current.headers)
        if (iequals(k, "location")) t.location = v;
      // A redirect status without a Location falls through and is delivered as the final response.
      if (!t.location.empty()) {
        t.redirecting = true;
        return len;
      }
    }
    t.current.url = t.url;
    t.head_delivered = true;
    t.sink->head(t.current);
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.current.headers.empty()) {
    // An obsolete folded continuation line.
    t.current.headers.back().second += " " + std::string(trim(line));
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.current.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t Engine::Impl::write_cb(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t.redirecting || !t.head_delivered) return len;  // the body of a redirect is dropped
  // Pausing refuses the whole chunk, and curl offers the same bytes again after resume(); a sink
  // that returns false must not have kept them.
  if (!t.sink->data(std::string_view(data, len))) return CURL_WRITEFUNC_PAUSE;
  return len;
}

void Engine::Impl::on_done(Transfer& t, CURLcode rc) {
  // Copied because finish() destroys t; each branch that calls it returns at once.
  Id id = t.id;
  if (rc != CURLE_OK) {
    std::string msg = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    finish(id, msg);
    return;
  }
  if (t.redirecting) {
    char* next = nullptr;
    // The Location resolved by curl against the current URL, so a relative one becomes absolute.
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &next);
    if (!next) {
      finish(id, "invalid redirect location: " + t.location);
      return;
    }
    std::string next_url = next;
    // With a limit of 5 the sixth redirect fails; with 0 the first does.
    if (++t.redirects > t.spec.max_redirects) {
      finish(id, "too many redirects (more than " + std::to_string(t.spec.max_redirects) + ")");
      return;
    }
    if (t.spec.check_url) {
      if (auto refusal = t.spec.check_url(next_url)) {
        finish(id, *refusal);
        return;
      }
    }
    long status = t.current.status;
    // The method and body of the next hop, as browsers do it.
    if (((status == 301 || status == 302) && t.method == "POST") ||
        (status == 303 && t.method != "GET" && t.method != "HEAD")) {
      t.method = "GET";
      t.body.reset();
      std::erase_if(t.headers, [](const auto& h) {
        return iequals(h.first, "content-type") || iequals(h.first, "content-encoding") ||
               iequals(h.first, "content-language") || iequals(h.first, "content-location");
      });
    }
    // A change from http to https on one host also counts as a new origin, as the scheme differs.
    if (origin_of(next_url) != origin_of(t.url))
      std::erase_if(t.headers, [](const auto& h) { return iequals(h.first, "authorization"); });
    t.url = next_url;
    // The handle has to leave the multi handle before it is set up again; adding it back starts
    // the next hop.
    curl_multi_remove_handle(multi, t.easy);
    if (auto err = configure(t)) {
      finish(id, *err);
      return;
    }
    curl_multi_add_handle(multi, t.easy);
    return;
  }
  if (!t.head_delivered) {
    finish(id, "the server sent no reply");
    return;
  }
  finish(id, std::nullopt);
}

void Engine::Impl::loop() {
  auto last_sweep = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      Lock lk(mu);
      // The tasks run after the lock is released, so a task may itself call post(); what it adds
      // waits for the next round.
      batch.swap(tasks);
    }
    for (auto& fn : batch) fn();

    int still = 0;
    curl_multi_perform(multi, &still);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      for (auto& [id, tr] : transfers) {
        if (tr->easy == msg->easy_handle) {
          t = tr.get();
          break;
        }
      }
      // The result goes by value, because msg is no longer valid once on_done() removes the
      // handle.
      if (t) on_done(*t, msg->data.result);
    }

    auto now = std::chrono::steady_clock::now();
    if (now - last_sweep > std::chrono::seconds(1)) {
      last_sweep = now;
      // Ids are collected first, since remove() erases from the map being walked.
      std::vector<Id> gone;
      for (auto& [id, tr] : transfers)
        if (tr->sink->abandoned()) gone.push_back(id);
      for (Id id : gone) remove(id);
    }

    int numfds = 0;
    // The timeout of 1000 ms lets the sweep for abandoned sinks go on when there is no traffic.
    curl_multi_poll(multi, nullptr, 0, 1000, &numfds);
  }
}

}  // namespace kelvro::fw::net
