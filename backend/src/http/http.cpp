/*
 * Serves HTTP on loopback: an accept loop starts one coroutine for each admitted connection, which
 * reads requests in turn and passes them to the handler through an Exchange. A handler answers
 * either with one send(), or with beginStream(), writes and finish(); the session completes what
 * the handler left open. While a reply is delayed or streamed, a second coroutine reads the socket
 * to notice the client leaving. It shares a Watch with the Exchange by shared pointer, so it may
 * outlive the Exchange. Once that reader has started, the connection cannot carry another request.
 */
#include "http/http.hpp"

#include "util/util.hpp"

#include <array>
#include <iostream>

namespace kb {

using net::as_tuple;
using net::use_awaitable;

std::optional<std::string> Request::header(std::string_view name) const {
  // Tested as an optional, not as text: a header that is present but empty gives an empty string,
  // and only a missing one gives nullopt.
  std::optional<std::string> out;
  std::string want = toLowerAscii(name);
  for (const auto& [k, v] : headers) {
    if (toLowerAscii(k) != want) continue;
    if (out) {
      *out += ", ";
      *out += v;
    } else {
      out = v;
    }
  }
  return out;
}

// The watcher reads from the socket while a reply is delayed or streamed; the
// client sends nothing then, so the read only ends when the client goes away.
struct Exchange::Watch {
  explicit Watch(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;
  // Lives here rather than in the Exchange, as a read may still be pending on it after the
  // Exchange is gone.
  std::array<char, 512> buf{};
  bool started = false;
  bool over = false;  // the exchange ended; later read errors mean nothing
  bool disconnected = false;
  std::function<void()> gone;  // told once when the client goes
  void tellGone() {
    if (!gone) return;
    // Moved out before the call, so a callback that leads back here finds nothing left to run.
    auto g = std::move(gone);
    gone = nullptr;
    g();
  }
};

namespace {
// Holds its own references to the stream and the Watch, so both stay valid for as long as the read
// is pending.
awaitable<void> watchLoop(std::shared_ptr<beast::tcp_stream> stream, std::shared_ptr<void> watchHolder,
                          std::function<void()> onGone, std::function<bool()> isOver,
                          std::function<net::mutable_buffer()> buffer) {
  for (;;) {
    auto [ec, n] = co_await stream->socket().async_read_some(buffer(), as_tuple(use_awaitable));
    // Checked before the error: closing the socket after the exchange ended also fails this read,
    // and that is no disconnect.
    if (isOver()) co_return;
    if (ec) {
      onGone();
      co_return;
    }
    (void)n;  // bytes sent during a reply are ignored; the connection closes after it
  }
  (void)watchHolder;
}
}  // namespace

Exchange::Exchange(std::shared_ptr<beast::tcp_stream> stream, Request req, std::shared_ptr<RequestRecord> record,
                   bool keepAlive)
    : stream_(std::move(stream)),
      req_(std::move(req)),
      record_(std::move(record)),
      watch_(std::make_shared<Watch>(stream_->get_executor())),
      keepAlive_(keepAlive) {}

Exchange::~Exchange() {
  // The reader may still be waiting; this makes its next result count for nothing, and dropping
  // the callback keeps it from reaching objects that ended with the handler.
  watch_->over = true;
  watch_->gone = nullptr;
  if (record_ && !record_->finishedAtMs) record_->finishedAtMs = nowMs();
}

bool Exchange::disconnected() const { return watch_->disconnected; }

// Used when a write fails; the reader's onGone does the same work without needing the Exchange.
// Whichever comes first wins, as both test the flag.
void Exchange::markDisconnected() {
  if (watch_->disconnected) return;
  watch_->disconnected = true;
  // Wakes sleep() or hang(). The flag is already set, so the resumed coroutine sees the disconnect
  // rather than a normal timeout.
  watch_->timer.cancel();
  if (record_ && !destroyed_) {
    record_->disconnected = true;
    record_->disconnectedAtMs = nowMs();
  }
  watch_->tellGone();
}

void Exchange::startWatch() {
  if (watch_->started) return;
  watch_->started = true;
  mustClose_ = true;  // the pending read owns the socket's input from now on
  auto w = watch_;
  auto rec = record_;
  // Captures the Watch and the record but not `this`, since the Exchange may be destroyed before
  // the read ends.
  auto onGone = [w, rec]() {
    if (w->disconnected || w->over) return;
    w->disconnected = true;
    w->timer.cancel();
    if (rec && !rec->destroyed) {
      rec->disconnected = true;
      rec->disconnectedAtMs = nowMs();
    }
    w->tellGone();
  };
  net::co_spawn(stream_->get_executor(),
                watchLoop(
                    stream_, w, onGone, [w]() { return w->over; }, [w]() { return net::buffer(w->buf); }),
                net::detached);
}

awaitable<bool> Exchange::send(Response response) {
  if (finished_ || destroyed_) co_return false;
  if (watch_->disconnected) co_return false;
  http::response<http::string_body> res{static_cast<http::status>(response.status), 11};
  bool hasType = false;
  for (const auto& [k, v] : response.headers) {
    if (toLowerAscii(k) == "content-type") hasType = true;
    res.insert(k, v);
  }
  // Only a reply with a body gets the JSON default; a type given by the handler, in any letter
  // case, stays.
  if (!hasType && !response.body.empty()) res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::server, "kelvro-backend");
  res.body() = std::move(response.body);
  // Sets Content-Length from the body, so the body must be in place first.
  res.prepare_payload();
  // False once the watcher has run, which tells the client that this connection will close.
  res.keep_alive(keepAlive());
  if (record_) record_->status = response.status;
  std::size_t bodySize = res.body().size();
  auto [ec, n] = co_await http::async_write(*stream_, res, as_tuple(use_awaitable));
  (void)n;
  // Set even when the write failed, so the session does not try to send a second reply.
  finished_ = true;
  watch_->over = true;
  if (ec) {
    markDisconnected();
    co_return false;
  }
  if (record_) {
    record_->bytesWritten += bodySize;
    record_->completed = true;
  }
  co_return true;
}

awaitable<bool> Exchange::beginStream(unsigned status, HeaderList headers) {
  if (headSent_ || finished_ || destroyed_) co_return false;
  // Started before the head goes out, so a client that leaves between two writes is noticed
  // without waiting for a write to fail.
  startWatch();
  if (watch_->disconnected) co_return false;
  // Each write of a stream is an event the client waits for: no coalescing delay.
  beast::error_code nodelay;
  stream_->socket().set_option(tcp::no_delay(true), nodelay);
  http::response<http::empty_body> res{static_cast<http::status>(status), 11};
  for (const auto& [k, v] : headers) res.insert(k, v);
  res.set(http::field::server, "kelvro-backend");
  res.chunked(true);
  res.keep_alive(false);
  if (record_) record_->status = status;
  // Sends the head alone; the body follows as chunks framed by write() and ended by finish().
  http::response_serializer<http::empty_body> sr{res};
  auto [ec, n] = co_await http::async_write_header(*stream_, sr, as_tuple(use_awaitable));
  (void)n;
  // Set on failure too, as part of the head may be out and a whole reply can no longer follow.
  headSent_ = true;
  if (ec) {
    markDisconnected();
    co_return false;
  }
  co_return true;
}

awaitable<bool> Exchange::write(std::string_view data, unsigned events) {
  if (!headSent_ || finished_ || destroyed_ || watch_->disconnected) co_return false;
  // A chunk of length zero is the end mark of a chunked body, so empty data must not reach the
  // socket.
  if (data.empty()) co_return true;
  auto chunk = http::make_chunk(net::buffer(data.data(), data.size()));
  // A stream's events are small and mostly fit the socket's send buffer: one non-blocking
  // write sends such an event without a round through the event loop; what does not fit
  // follows asynchronously.
  beast::error_code ec;
  auto& socket = stream_->socket();
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  // If the socket could not be made non-blocking, nothing is written here and the error ends the
  // stream below.
  std::size_t sent = ec ? 0 : socket.write_some(chunk, ec);
  // A full send buffer is no failure: `sent` is 0 then and the whole chunk goes out
  // asynchronously.
  if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  if (!ec && sent < net::buffer_size(chunk)) {
    beast::buffers_suffix<decltype(chunk)> rest(chunk);
    // Skips what already went out, framing included. For "hello" the chunk is "5\r\nhello\r\n", 10
    // bytes; if 4 were sent, the remaining 6 follow.
    rest.consume(sent);
    auto [wec, n] = co_await net::async_write(*stream_, rest, as_tuple(use_awaitable));
    (void)n;
    ec = wec;
  }
  if (ec) {
    markDisconnected();
    co_return false;
  }
  if (record_) {
    // Counts the payload only, without the chunk framing.
    record_->bytesWritten += data.size();
    record_->eventsWritten += events;
  }
  co_return true;
}

awaitable<bool> Exchange::finish() {
  if (!headSent_ || finished_ || destroyed_ || watch_->disconnected) co_return false;
  auto [ec, n] = co_await net::async_write(*stream_, http::make_chunk_last(), as_tuple(use_awaitable));
  (void)n;
  finished_ = true;
  watch_->over = true;
  if (ec) {
    markDisconnected();
    co_return false;
  }
  if (record_) record_->completed = true;
  co_return true;
}

awaitable<bool> Exchange::sleep(std::chrono::milliseconds duration) {
  // Even a zero sleep starts the watcher, and so gives up keep-alive for this connection.
  startWatch();
  if (watch_->disconnected) co_return false;
  if (duration.count() <= 0) co_return true;
  watch_->timer.expires_after(duration);
  // Expiry and cancellation both end the wait; the result is ignored because the flag tells them
  // apart.
  co_await watch_->timer.async_wait(as_tuple(use_awaitable));
  co_return !watch_->disconnected;
}

awaitable<bool> Exchange::hang(std::optional<std::chrono::milliseconds> max) {
  startWatch();
  // Without a maximum the limit is 365 days from now.
  auto until = std::chrono::steady_clock::now() + (max ? *max : std::chrono::hours(24 * 365));
  while (!watch_->disconnected && std::chrono::steady_clock::now() < until) {
    // Waits in steps of at most an hour: a maximum of 90 minutes takes one wait of 60 and one of
    // 30.
    watch_->timer.expires_at(std::min(until, std::chrono::steady_clock::now() + std::chrono::hours(1)));
    co_await watch_->timer.async_wait(as_tuple(use_awaitable));
  }
  co_return !watch_->disconnected;
}

void Exchange::onDisconnect(std::function<void()> gone) {
  // An empty function removes the callback without starting the watcher, so keep-alive is not
  // lost.
  if (!gone) {
    watch_->gone = nullptr;
    return;
  }
  startWatch();
  // The disconnect was already reported, so a callback stored now would not be called; it runs
  // here instead.
  if (watch_->disconnected) {
    gone();
    return;
  }
  watch_->gone = std::move(gone);
}

void Exchange::destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // Set before the close, which aborts the watcher's read; otherwise that would be logged as the
  // client leaving.
  watch_->over = true;
  mustClose_ = true;
  if (record_) record_->destroyed = true;
  beast::error_code ec;
  auto& sock = stream_->socket();
  // Lingering with a zero timeout makes close() drop unsent data and send a reset instead of the
  // normal ending.
  sock.set_option(net::socket_base::linger(true, 0), ec);
  sock.close(ec);
}

// Binds and listens at once and throws if any step fails, for example on a port in use.
Server::Server(net::io_context& ioc, unsigned short port, Handler handler, RecordFactory records, ServerLimits limits)
    : ioc_(ioc), acceptor_(ioc), handler_(std::move(handler)), records_(std::move(records)), limits_(limits) {
  tcp::endpoint ep{net::ip::make_address("127.0.0.1"), port};
  acceptor_.open(ep.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(net::socket_base::max_listen_connections);
  // Read back from the socket, as port 0 lets the system choose one.
  port_ = acceptor_.local_endpoint().port();
}

// Both coroutines use the server's members, so the server must outlive them while the io_context
// runs.
void Server::start() { net::co_spawn(ioc_, acceptLoop(), net::detached); }

void Server::stop() {
  beast::error_code ec;
  // Ends the pending accept and with it the loop; sessions already running carry on.
  acceptor_.close(ec);
}

namespace {
// Message and code go into the JSON unescaped, so they must hold no quotes, backslashes or control
// characters. Content-Length counts bytes, which matters for the Chinese texts.
std::string errorReply(unsigned status, const std::string& message, const std::string& code) {
  std::string body = std::string("{\"message\":\"") + message + "\",\"data\":{\"errorCode\":\"" + code + "\"}}";
  std::string reason = status == 413 ? "Payload Too Large" : status == 503 ? "Service Unavailable" : "Bad Request";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Out of descriptors (or memory) for the moment: accepting again at once would fail again
// at once, as the pending connection keeps the listener readable.
bool isResourceShortage(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == beast::error_code(ENFILE, beast::system_category());
}
}  // namespace

awaitable<void> Server::acceptLoop() {
  net::steady_timer backoff(ioc_);
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
    if (!acceptor_.is_open() || ec == net::error::operation_aborted) co_return;
    if (ec) {
      if (isResourceShortage(ec)) {
        backoff.expires_after(limits_.acceptBackoff);
        co_await backoff.async_wait(as_tuple(use_awaitable));
      }
      // Other accept errors concern one connection, so the loop tries the next without a pause.
      continue;
    }
    // With a limit of 512, the connection arriving while 512 are open is refused.
    if (*open_ >= limits_.maxConnections) {
      refuseBusy(socket);
      continue;
    }
    ++*open_;  // counted here, before the session's first step runs
    net::co_spawn(ioc_, session(std::move(socket)), net::detached);
  }
}

// The reply is small enough for a fresh socket's send buffer, so one non-blocking write
// sends it without holding the accept loop.
void Server::refuseBusy(tcp::socket& socket) {
  static const std::string reply = errorReply(503, "连接数已达上限，请稍后再试", "TooManyConnections");
  beast::error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(net::buffer(reply), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

awaitable<void> Server::session(tcp::socket socket) {
  // Gives back the place the accept loop counted. Shared, as the frames of unfinished
  // sessions may outlive the server at exit.
  struct Release {
    std::shared_ptr<std::size_t> n;
    ~Release() { --*n; }
  } release{open_};
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  // Kept across requests: bytes read beyond one request are the start of the next.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser takes one message only, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    parser.header_limit(256 * 1024);
    // The deadline also covers the short replies written before the body is read.
    stream->expires_after(limits_.headTimeout);
    // Reads the head alone first, so an oversized declared body can be refused, and an Expect
    // header answered, before the body arrives.
    auto [ec, n] = co_await http::async_read_header(*stream, buffer, parser, as_tuple(use_awaitable));
    (void)n;
    if (ec == http::error::body_limit) {
      std::string reply = errorReply(413, "请求体过大", "PayloadTooLarge");
      co_await net::async_write(*stream, net::buffer(reply), as_tuple(use_awaitable));
      break;
    }
    if (ec) {
      // A close, reset or timeout, which is also how an idle kept-alive connection ends, gets no
      // reply; 400 is for malformed requests.
      if (ec != http::error::end_of_stream && ec != net::error::eof && ec != beast::error::timeout &&
          ec != net::error::connection_reset && ec != net::error::operation_aborted) {
        std::string reply = errorReply(400, "请求格式不正确", "BadRequest");
        co_await net::async_write(*stream, net::buffer(reply), as_tuple(use_awaitable));
      }
      break;
    }
    auto expect = parser.get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await net::async_write(*stream, net::buffer(cont), as_tuple(use_awaitable));
      (void)wn;
      if (wec) break;
    }
    // Skipped when the head already completed the message, as with a request that has no body.
    if (!parser.is_done()) {
      stream->expires_after(limits_.bodyTimeout);
      auto [bec, bn] = co_await http::async_read(*stream, buffer, parser, as_tuple(use_awaitable));
      (void)bn;
      // A chunked body declares no length ahead, so its limit can only be hit here.
      if (bec == http::error::body_limit) {
        std::string reply = errorReply(413, "请求体过大", "PayloadTooLarge");
        co_await net::async_write(*stream, net::buffer(reply), as_tuple(use_awaitable));
        break;
      }
      if (bec) break;
    }
    // The handler may wait or stream for longer than either deadline, so none applies from here
    // on.
    stream->expires_never();
    auto msg = parser.release();

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    // For "/a?x=1&y=2" the path is "/a" and the raw query "x=1&y=2"; without a question mark the
    // path is the whole target.
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) {
      req.rawQuery = req.target.substr(q + 1);
      req.query = parseQuery(req.rawQuery);
    }
    for (const auto& field : msg)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());

    // Made before the request is moved into the Exchange, as the factory still needs to read it.
    std::shared_ptr<RequestRecord> record = records_ ? records_(req) : nullptr;
    bool keepAlive = msg.keep_alive();
    bool close = false;
    {
      Exchange ex(stream, std::move(req), record, keepAlive);
      try {
        co_await handler_(ex);
      } catch (const std::exception& e) {
        // The exception stops here, so a failed handler still gets its reply completed below and
        // the server keeps running.
        std::cerr << "[backend] handler failed: " << e.what() << "\n";
      }
      if (!ex.finished() && !ex.destroyed()) {
        // A status can no longer be sent once the head is out, so an open stream just gets its
        // last chunk.
        if (ex.headSent()) {
          co_await ex.finish();
        } else if (!ex.disconnected()) {
          Response r;
          r.status = 500;
          r.body = R"({"message":"服务内部错误","data":{"errorCode":"InternalError"}})";
          co_await ex.send(std::move(r));
        }
      }
      // Taken while the Exchange still exists. A watched connection closes because its pending
      // read would take the bytes of the next request.
      close = ex.destroyed() || !ex.keepAlive() || ex.disconnected();
      // destroy() has already closed the socket.
      if (ex.destroyed()) co_return;
    }
    if (close) break;
  }
  beast::error_code ec;
  // Ends the sending side first, so the client sees a normal end after the reply; errors no longer
  // matter here.
  stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  stream->socket().close(ec);
}

}  // namespace kb
