/*
 * Downloads a URL into a file with libcurl, hashing the bytes as they are written, and hands the
 * outcome back to a coroutine. download_to_file starts a thread for each transfer; there
 * run_transfer sets up curl, whose header, body and progress callbacks all work on one Transfer.
 * The head of the final answer is checked before the file is created, and pieces of the body are
 * then bounded, written, hashed and reported in turn. Failures are recorded in the Transfer's
 * result rather than thrown. The remaining functions prepare a DownloadSpec: channel events, a
 * stop flag tied to a page, and settings that only a headless app may override.
 */
#include "download_client.hpp"

#include "archive.hpp"
#include "runtime/provision_util.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace kelvro {

namespace {

// Pieces of up to this size reach the file (and one progress event each).
constexpr long kReceiveBuffer = 128 * 1024;

// State of one transfer, used only on the thread that runs it, apart from the stop flag that spec
// shares with others. head() runs once and has to succeed before piece(), since it opens fd and
// sets cap. run_transfer closes fd.
struct Transfer {
  DownloadSpec spec;
  CURL* curl = nullptr;
  bool head_done = false;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> announced;
  std::uint64_t cap = UINT64_MAX;  // the most body bytes taken
  int fd = -1;
  Sha256 sha;
  DownloadResult result;
  bool failed = false;

  // Only records the failure; the caller still has to return a value that makes curl stop.
  void fail(DownloadResult::Kind kind, std::string text) {
    failed = true;
    result.kind = kind;
    result.error = std::move(text);
  }

  // The response head of the final answer (after redirects), as soon as it has arrived: check
  // the status, send "started", create the file.
  bool head() {
    // Set before any check, so that a head that fails is not processed again by a later callback.
    head_done = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    result.status = code;
    if (code < 200 || code > 299) {
      fail(DownloadResult::BadStatus, status_with_reason(code));
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // curl reports -1 when the answer gives no length, as with chunked transfer; `announced` then
    // stays empty.
    if (length >= 0) announced = static_cast<std::uint64_t>(length);
    // Refused before "started" is sent and before the file is opened.
    if (announced && *announced > spec.max_bytes) {
      fail(DownloadResult::TooLarge,
           "声明的长度 " + std::to_string(*announced) + " 字节超过上限 " + std::to_string(spec.max_bytes) + " 字节");
      return false;
    }
    // An announced length is the tighter bound, as it has just been found to be within max_bytes.
    cap = announced ? *announced : spec.max_bytes;
    // total_for is called without a test, so a spec must set it; on_started and on_progress may be
    // left empty.
    total = spec.total_for(announced);
    if (spec.on_started) spec.on_started(total);
    fd = ::open(spec.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      fail(DownloadResult::CreateFailed, prov::os_error_text(errno));
      return false;
    }
    return true;
  }

  // Not a plain query: when the flag is set it also records the Stopped result. It is asked before
  // the transfer starts, on each piece, and from curl's progress callback, so a transfer that
  // waits for data ends as well.
  bool stopped() {
    if (!spec.stop || !spec.stop->load()) return false;
    fail(DownloadResult::Stopped, "页面已关闭,下载已停止");
    return true;
  }

  bool piece(const char* data, std::size_t n) {
    if (stopped()) return false;
    // received never exceeds cap, so the subtraction cannot wrap. With a cap of 1000 and 900
    // received, a piece of 200 is refused whole and nothing of it is written.
    if (n > cap - result.received) {
      fail(DownloadResult::TooLarge, announced ? "收到的数据超过声明的长度 " + std::to_string(*announced) + " 字节"
                                               : "下载超过上限 " + std::to_string(cap) + " 字节");
      return false;
    }
    const char* p = data;
    std::size_t left = n;
    // write may take only part of the data, so the loop goes on from where it stopped.
    while (left > 0) {
      auto w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail(DownloadResult::WriteFailed, prov::os_error_text(errno));
        return false;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    // Hash and count move on only after the whole piece has been written, so both describe the
    // same bytes as the file.
    sha.update(data, n);
    result.received += n;
    if (spec.on_progress) spec.on_progress(result.received, total);
    return true;
  }
};

// Header lines of every response, the redirects' and interim ones included. The blank line
// ends a head: a final answer's head sends "started" at once, before any body arrives (a
// server may answer and then take its time). Interim (1xx) answers and redirects, which curl
// follows, are passed over; a redirect curl does not follow reaches `head` with its body or at
// the end of the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  // Normally CR LF; a server that ends its lines with a bare LF is understood too.
  const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!blank || t->head_done) return n;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // A 4xx or 5xx answer goes on to head(), which fails it as BadStatus. Returning 0 then makes
  // curl abort, so the error page is not downloaded.
  if (code < 200 || (code >= 300 && code < 400)) return n;
  if (!t->head()) return 0;
  return n;
}

// A return value other than n tells curl to abort the transfer; the reason is already in the
// Transfer by then.
std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  if (!t->head_done && !t->head()) return 0;
  if (!t->piece(data, n)) return 0;
  return n;
}

// Called while the transfer runs, also while it waits for data: ends it once it is stopped.
int on_xfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stopped() ? 1 : 0;
}

// Transfers run on threads of their own and may start together, so the global setup is guarded to
// run once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Blocks until the transfer has ended. curl holds plain pointers to the Transfer, the error buffer
// and the header list, so all three must stay alive until curl_easy_cleanup. The spec's callbacks
// run inside curl's C code on this thread and must not throw.
DownloadResult run_transfer(DownloadSpec spec) {
  global_init();
  auto t = std::make_unique<Transfer>();
  t->spec = std::move(spec);
  t->curl = curl_easy_init();
  if (!t->curl) {
    t->result.kind = DownloadResult::ClientFailed;
    t->result.error = "curl_easy_init failed";
    return t->result;
  }
  CURL* c = t->curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
  CURLcode setup = CURLE_OK;
  // Keeps the first error. The remaining options are still applied, but the transfer is not
  // started.
  auto set = [&](CURLcode rc) {
    if (setup == CURLE_OK) setup = rc;
  };
  set(curl_easy_setopt(c, CURLOPT_URL, t->spec.url.c_str()));
  set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get()));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get()));
  set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_xfer));
  set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, t.get()));
  set(curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));  // a proxy's CONNECT answer is no head of ours
  // Without a CA file curl keeps its default certificates.
  if (!t->spec.ca_file.empty()) set(curl_easy_setopt(c, CURLOPT_CAINFO, t->spec.ca_file.c_str()));
  if (setup != CURLE_OK) {
    t->result.kind = DownloadResult::ClientFailed;
    t->result.error = curl_easy_strerror(setup);
  } else if (!t->stopped()) {
    // A body that ends before its announced length comes back from curl as an error, so a
    // truncated file ends as StreamFailed and gets no digest.
    CURLcode rc = curl_easy_perform(c);
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // When a callback stopped the transfer, curl reports only a general abort; the failure
    // recorded by the callback says more and is kept. Otherwise head_done separates an error
    // before the answer from one during the body.
    if (!t->failed) {
      if (rc != CURLE_OK)
        t->fail(t->head_done ? DownloadResult::StreamFailed : DownloadResult::RequestFailed, text);
      else if (!t->head_done)
        t->head();  // an empty body: the head is all there is
    }
  }
  if (t->fd >= 0) {
    // close can report a write error that was held back, so the download counts as complete only
    // after it.
    if (::close(t->fd) != 0 && !t->failed) t->fail(DownloadResult::FlushFailed, prov::os_error_text(errno));
    t->fd = -1;
  }
  // A body that went past its bounds is not the archive asked for; none of it is kept.
  if (t->result.kind == DownloadResult::TooLarge) ::unlink(t->spec.file.c_str());
  // Both tests are needed: a failed setup changes only the kind and leaves `failed` false. The
  // digest is thus given only for a download that ran to its end.
  if (!t->failed && t->result.kind == DownloadResult::Ok) t->result.sha256_hex = t->sha.hex_final();
  // The handle goes first, because curl uses the header list without copying it.
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  return t->result;
}

}  // namespace

// The spec is moved into the thread, so the caller need not keep anything alive for it. on_started
// and on_progress are called on that thread, not on the coroutine's executor; only the final
// result is posted back to the executor, where the coroutine resumes.
awaitable<DownloadResult> download_to_file(DownloadSpec spec) {
  auto ex = co_await asio::this_coro::executor;
  // A transfer has no time limit, so it gets a thread of its own rather than one of the shared
  // pools. (The initiation is a named object: see the note on co_await in the header.)
  auto initiation = [spec = std::move(spec), ex](auto handler) mutable {
    std::thread([spec = std::move(spec), ex, handler = std::move(handler)]() mutable {
      DownloadResult r = run_transfer(std::move(spec));
      asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
    }).detach();
  };
  co_return co_await asio::async_initiate<decltype(use_awaitable), void(DownloadResult)>(std::move(initiation),
                                                                                         use_awaitable);
}

ojson phase_event(const char* name) {
  ojson e = ojson::object();
  e["phase"] = name;
  return e;
}

// Each callback captures its own copy of the channel pointer. Both send from the transfer's
// thread. The byte limit, stop flag and CA file are not set here and remain for the caller.
DownloadSpec channel_download_spec(std::string url, fs::path file, fw::ChannelPtr channel,
                                   std::function<std::uint64_t(std::optional<std::uint64_t>)> total_for) {
  DownloadSpec spec;
  spec.url = std::move(url);
  spec.file = std::move(file);
  spec.total_for = std::move(total_for);
  spec.on_started = [channel](std::uint64_t total) {
    ojson e = phase_event("started");
    e["total"] = total;
    channel->send(e);
  };
  spec.on_progress = [channel](std::uint64_t received, std::uint64_t total) {
    ojson e = phase_event("progress");
    e["received"] = received;
    e["total"] = total;
    channel->send(e);
  };
  return spec;
}

// Must be applied before the spec is moved into download_to_file. The flag is shared by the spec
// and the hook, so it stays valid whichever of them goes first. Setting it does not interrupt
// anything by itself; the transfer ends the next time it calls stopped().
PageGoneHook stop_when_gone(DownloadSpec& spec, const fw::PagePtr& page) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  spec.stop = stop;
  return PageGoneHook(page, [stop] { stop->store(true); });
}

// The override counts only in a headless app and only when the whole text is a decimal number:
// "1024" gives 1024, while "1024k", "-1" or a number beyond 64 bits falls back to `production`.
// "0" is accepted as a limit of zero.
std::uint64_t install_limit(const fw::App& app, const char* name, std::uint64_t production) {
  if (!app.headless()) return production;
  auto text = app.option(name);
  if (!text) return production;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return production;
  return v;
}

// Outside headless mode the option is ignored, so it cannot change which certificates a normal run
// accepts.
std::string test_ca_file(const fw::App& app) {
  if (!app.headless()) return {};
  return app.option("http-test-ca").value_or("");
}

// The phrase comes from this table and not from the server, since HTTP/2 answers carry none. 404
// gives "404 Not Found"; a code without an entry, such as 299, gives "299 <unknown status code>".
std::string status_with_reason(long code) {
  const char* reason = nullptr;
  switch (code) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return std::to_string(code) + " " + (reason ? reason : "<unknown status code>");
}

}  // namespace kelvro
