#include "http/curl_multi.hpp"

#include "util/util.hpp"

#include <cstring>

namespace kb {

using net::as_tuple;
using net::use_awaitable;

struct CurlMulti::Socket {
  explicit Socket(net::io_context& ioc, curl_socket_t fd) : sd(ioc) { sd.assign(fd); }
  net::posix::stream_descriptor sd;
  int what = 0;  // CURL_POLL_IN / OUT / INOUT
  bool reading = false, writing = false;
  bool outWatched = false;  // a write wait was ever registered on this descriptor
};

namespace {
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
}  // namespace

CurlMulti::CurlMulti(net::io_context& ioc) : ioc_(ioc), timer_(ioc) {
  static CurlGlobal global;
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

int CurlMulti::onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
  auto* m = static_cast<CurlMulti*>(self);
  if (what == CURL_POLL_REMOVE) {
    auto it = m->sockets_.find(s);
    if (it != m->sockets_.end()) {
      // The descriptor stays curl's to close; pending waits end as cancelled.
      it->second->what = 0;
      it->second->sd.release();
      m->sockets_.erase(it);
    }
    return 0;
  }
  auto& sock = m->sockets_[s];
  if (sock && sock->outWatched && !(what & CURL_POLL_OUT)) {
    // The request is sent. Asio keeps a descriptor watched for writing once it was, and re-arms
    // every wait with that interest: each delta of the answer would then wake the loop twice
    // (readable, and writable again). A fresh registration watches for reading only; the old
    // object's pending wait ends as no longer current.
    sock->what = 0;
    sock->sd.release();
    sock.reset();
  }
  if (!sock) sock = std::make_shared<Socket>(m->ioc_, s);
  sock->what = what;
  if (what & CURL_POLL_OUT) sock->outWatched = true;
  m->arm(s, sock);
  return 0;
}

int CurlMulti::onTimer(CURLM*, long ms, void* self) {
  auto* m = static_cast<CurlMulti*>(self);
  m->timer_.cancel();
  if (ms < 0) return 0;
  // Never calls back into curl from here: the expiry runs from the io_context.
  m->timer_.expires_after(std::chrono::milliseconds(ms));
  m->timer_.async_wait([m](const beast::error_code& ec) {
    if (!ec && !m->closed_) m->action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlMulti::arm(curl_socket_t s, const std::shared_ptr<Socket>& sock) {
  auto current = [this, s](const std::shared_ptr<Socket>& p) {
    auto it = sockets_.find(s);
    return !closed_ && it != sockets_.end() && it->second == p;
  };
  if ((sock->what & CURL_POLL_IN) && !sock->reading) {
    sock->reading = true;
    sock->sd.async_wait(net::posix::descriptor_base::wait_read, [this, s, sock, current](const beast::error_code& ec) {
      sock->reading = false;
      if (ec || !current(sock)) return;
      action(s, CURL_CSELECT_IN);
      if (current(sock)) arm(s, sock);
    });
  }
  if ((sock->what & CURL_POLL_OUT) && !sock->writing) {
    sock->writing = true;
    sock->sd.async_wait(net::posix::descriptor_base::wait_write, [this, s, sock, current](const beast::error_code& ec) {
      sock->writing = false;
      if (ec || !current(sock)) return;
      action(s, CURL_CSELECT_OUT);
      if (current(sock)) arm(s, sock);
    });
  }
}

void CurlMulti::action(curl_socket_t s, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, s, events, &running);
  collect();
}

void CurlMulti::collect() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    CURLcode result = msg->data.result;
    if (t) t->finished(result);  // detaches: msg is not used after this
  }
}

void CurlMulti::attach(Transfer& t) {
  curl_multi_add_handle(multi_, t.easy_);
  t.attached_ = true;
}

void CurlMulti::detach(Transfer& t) {
  if (!t.attached_) return;
  t.attached_ = false;
  if (!closed_) curl_multi_remove_handle(multi_, t.easy_);
}

Transfer::Transfer(CurlMulti& multi, const Options& o) : multi_(multi), requestBody_(o.body), timer_(multi.context()) {
  easy_ = curl_easy_init();
  curl_easy_setopt(easy_, CURLOPT_URL, o.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  if (o.idleSeconds > 0) {
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, o.idleSeconds);
  }
  if (o.totalSeconds > 0) curl_easy_setopt(easy_, CURLOPT_TIMEOUT, o.totalSeconds);
  maxBody_ = o.maxBody;
  curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, "kelvro-backend");
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  if (o.method == "POST") {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, requestBody_.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody_.size()));
  } else if (o.method != "GET") {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  headers_ = curl_slist_append(headers_, "Expect:");
  for (const auto& [name, value] : o.headers) headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  multi_.attach(*this);
}

Transfer::~Transfer() {
  if (multi_.closed_) return;  // the process is ending: nothing of curl is touched any more
  multi_.detach(*this);
  curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  std::string_view line(data, len);
  if (startsWith(line, "HTTP/")) t->retryAfter_.clear();  // a new head (after a 1xx or a redirect)
  if (line.size() > 12 && toLowerAscii(line.substr(0, 12)) == "retry-after:") t->retryAfter_ = trim(line.substr(12));
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // an interim 1xx head is followed by the real one
      t->status_ = code;
      t->headDone_ = true;
      t->wake();
    }
  }
  return len;
}

size_t Transfer::onBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t len = size * n;
  const bool answer = t->status_ >= 200 && t->status_ <= 299;
  const std::size_t cap = answer ? t->maxBody_ : kMaxErrorBody;
  if (t->body_.size() + len > cap) {
    // Ends the transfer (curl reports a write error); a failure reply keeps what fits.
    if (!answer) t->body_.append(data, cap - std::min(cap, t->body_.size()));
    t->tooLarge_ = true;
    t->wake();
    return 0;
  }
  t->body_.append(data, len);
  t->wake();
  return len;
}

void Transfer::wake() {
  signalled_ = true;
  timer_.cancel();
}

void Transfer::finished(CURLcode result) {
  curl_off_t connect = 0;
  curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect);
  connected_ = headDone_ || connect > 0;
  multi_.detach(*this);
  done_ = true;
  result_ = result;
  wake();
}

void Transfer::cancel() {
  if (done_) return;
  multi_.detach(*this);
  cancelled_ = true;
  done_ = true;
  result_ = CURLE_ABORTED_BY_CALLBACK;
  wake();
}

awaitable<void> Transfer::next() {
  if (!signalled_ && !done_) {
    timer_.expires_at(net::steady_timer::time_point::max());
    co_await timer_.async_wait(as_tuple(use_awaitable));
  }
  signalled_ = false;
}

std::string Transfer::errorText() const {
  if (cancelled_) return "已取消";
  if (tooLarge_) return "回答超过了 " + std::to_string(maxBody_ >> 10) + " KiB 的上限，已停止读取";
  if (error_[0] != '\0') return error_;
  return curl_easy_strerror(result_);
}

}  // namespace kb
