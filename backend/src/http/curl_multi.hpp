// Outgoing HTTP requests on the server's own io_context: one libcurl multi handle whose
// sockets and timer are watched by Asio, so a request to a model service streams into the
// same single thread that answers the page, and closing it is one call.
#pragma once

#include "http/http.hpp"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <string>

namespace kb {

class CurlMulti;

// One request. The handler's coroutine owns it; what arrives is appended to `body` and
// wakes the coroutine waiting in next().
class Transfer {
 public:
  struct Options {
    std::string method = "POST";
    std::string url;
    std::string body;
    HeaderList headers;
    // Bytes of a 2xx answer held at once (not yet taken); past it the transfer ends as too large.
    std::size_t maxBody = 64 << 20;
    // Without a byte for this long the transfer ends (0: no limit).
    long idleSeconds = 0;
    // The whole transfer ends after this long (0: no limit).
    long totalSeconds = 0;
  };
  // The part of a failure reply's body that is read; the rest is not waited for.
  static constexpr std::size_t kMaxErrorBody = 64 << 10;
  Transfer(CurlMulti& multi, const Options& options);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Waits until something new happened: the head arrived, more body, the end, a cancel.
  awaitable<void> next();
  // Closes the request at once (the service sees its connection go); later waits return at once.
  void cancel();

  bool headDone() const { return headDone_; }
  long status() const { return status_; }
  bool done() const { return done_; }
  bool cancelled() const { return cancelled_; }
  bool failed() const { return done_ && result_ != CURLE_OK; }
  CURLcode result() const { return result_; }
  // The answer passed its size limit (the transfer ended there; a failure reply keeps its start).
  bool tooLarge() const { return tooLarge_; }
  // A connection to the service was made (false when it was refused or never resolved).
  bool connected() const { return connected_; }
  // The final head's Retry-After value, empty when it had none.
  const std::string& retryAfter() const { return retryAfter_; }
  // curl's text for a failed transfer.
  std::string errorText() const;
  // Received body bytes not yet taken.
  std::string& body() { return body_; }

 private:
  friend class CurlMulti;
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onBody(char* data, size_t size, size_t n, void* self);
  void wake();
  void finished(CURLcode result);

  CurlMulti& multi_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string requestBody_;
  net::steady_timer timer_;
  bool signalled_ = false;
  bool attached_ = false;
  bool headDone_ = false;
  bool done_ = false;
  bool cancelled_ = false;
  bool tooLarge_ = false;
  bool connected_ = false;
  std::size_t maxBody_ = 0;
  long status_ = 0;
  std::string retryAfter_;
  CURLcode result_ = CURLE_OK;
  char error_[CURL_ERROR_SIZE] = {};
  std::string body_;
};

class CurlMulti {
 public:
  // Made once per process and never destroyed: requests still open when the io_context goes
  // away are simply dropped (see shutdown()).
  explicit CurlMulti(net::io_context& ioc);
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;
  net::io_context& context() { return ioc_; }
  // After this, transfers that are destroyed no longer touch curl (the io_context is going away).
  void shutdown() { closed_ = true; }

 private:
  friend class Transfer;
  struct Socket;
  void attach(Transfer& t);
  void detach(Transfer& t);
  static int onSocket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
  static int onTimer(CURLM* multi, long ms, void* self);
  void arm(curl_socket_t s, const std::shared_ptr<Socket>& sock);
  void action(curl_socket_t s, int events);
  void collect();

  net::io_context& ioc_;
  CURLM* multi_ = nullptr;
  net::steady_timer timer_;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  bool closed_ = false;
};

}  // namespace kb
