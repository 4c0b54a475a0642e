/*
 * Runs a small HTTP server on a loopback port. One thread accepts connections and gives each its
 * own worker, which reads a single request, records it, wakes waiting tests and lets the current
 * handler write the answer before the connection is closed. The handler, the recorded requests,
 * the worker list and the stop flag are shared between threads and guarded by one mutex, which is
 * not held while a handler runs. The destructor ends the acceptor first and then waits for the
 * workers, so a handler that never returns would block it.
 */
#include "fake_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace kbt {

using json = nlohmann::json;

// Parses without exceptions: a body that is not valid JSON comes back as null, so a handler can
// look at it without a try block.
json UpstreamRequest::bodyJson() const {
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

bool UpstreamConn::writeAll(const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; without it SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The body that follows must go through chunk() or event() and finish with endChunks() or done().
// The reason phrase "X" is mere filler.
bool UpstreamConn::head(int status, const std::string& contentType) {
  return writeAll("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + contentType +
                  "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}

bool UpstreamConn::chunk(const std::string& data) {
  // A chunk of size zero marks the end of the body, so empty data must send nothing.
  if (data.empty()) return true;
  char size[32];
  // The size line is hexadecimal: 26 bytes of data give "1a".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return writeAll(size + data + "\r\n");
}

bool UpstreamConn::event(const json& data) { return chunk("data: " + data.dump() + "\n\n"); }

bool UpstreamConn::done() { return chunk("data: [DONE]\n\n") && endChunks(); }

bool UpstreamConn::endChunks() { return writeAll("0\r\n\r\n"); }

bool UpstreamConn::whole(int status, const std::string& body, const std::string& contentType,
                         const std::string& extraHead) {
  return writeAll("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHead + "\r\n" + body);
}

// Returning from the handler with fewer than `length` bytes sent gives the client a body that is
// cut short, because serve() then closes the connection.
bool UpstreamConn::headWithLength(int status, std::size_t length, const std::string& contentType) {
  return writeAll("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + contentType +
                  "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n");
}

void UpstreamConn::reset() {
  // Lingering switched on with a time of zero makes close() drop unsent data and send RST instead
  // of the usual FIN.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Tells serve() through isReset() that the descriptor is gone. Closing it again could hit a
  // descriptor another thread has just been given.
  fd_ = -1;
}

bool UpstreamConn::waitForClose(int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[512];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    // Waits in slices of 50 ms so that the deadline is checked even when the peer stays silent.
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Data that still arrives is read and dropped; end of stream and a reset both count as closed.
    if (n <= 0) return true;
  }
  return false;
}

FakeUpstream::FakeUpstream() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 64) != 0)
    throw std::runtime_error("fake upstream cannot listen");
  // The address was bound with port 0, so the system chose a free one, and only getsockname can
  // tell which.
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeUpstream::~FakeUpstream() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  // The shutdown above wakes the blocked accept. Once the acceptor is joined nothing adds to
  // workers_, so the loop below can walk it without the lock.
  acceptor_.join();
  ::close(listenFd_);
  for (auto& w : workers_) w.join();
}

std::string FakeUpstream::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void FakeUpstream::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Hands out a copy, so a test can go through it while workers record more.
std::vector<UpstreamRequest> FakeUpstream::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeUpstream::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::size_t FakeUpstream::waitForRequests(std::size_t count, int timeoutMs) {
  std::unique_lock lock(mutex_);
  // The condition is checked before waiting, so requests that came earlier count. After a time-out
  // the result is below `count`; with later arrivals it may be above.
  arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= count; });
  return requests_.size();
}

void FakeUpstream::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The stop flag is checked and the worker added under one lock. A connection accepted while
    // stopping is closed unserved.
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {
// Reads one request (head and Content-Length body); false when the connection ends first.
bool readRequest(int fd, UpstreamRequest& req) {
  std::string data;
  char buf[8192];
  std::size_t headEnd = std::string::npos;
  // Searches all data received so far, so a blank line split between two reads is still found.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // Takes what lies between the first and last space: in "POST /v1/embeddings HTTP/1.1" these are
  // at 4 and 19, which gives the 14 characters of the path.
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // A request line without headers has no line break left in `head`; starting at its end skips the
  // loop.
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A header sent twice keeps its last value.
      req.headers[name] = value;
    }
    pos = e + 2;
  }
  // Without Content-Length the body is taken as complete with whatever arrived alongside the head;
  // chunked request bodies are not decoded.
  std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
  req.body = data.substr(headEnd + 4);
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

void FakeUpstream::serve(int fd) {
  UpstreamRequest req;
  if (readRequest(fd, req)) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      // The copy lets the handler run without the lock, and a later setHandler() affects only
      // requests not yet recorded.
      handler = handler_;
    }
    // Comes before the handler runs, so waitForRequests() can return while the answer is still
    // being written.
    arrived_.notify_all();
    UpstreamConn conn(fd);
    if (handler) {
      handler(req, conn);
    } else {
      conn.whole(404, R"({"error":{"message":"no handler"}})");
    }
    if (conn.isReset()) return;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

json deltaChunk(const json& delta, const json& finish) {
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion.chunk"},
          {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binds without listening to learn a free port, then releases it. Nothing reserves the port
  // afterwards.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace kbt
