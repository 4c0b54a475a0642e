// A small OpenAI-compatible model service on loopback for the stand-in's tests: it records
// every request and answers through a handler the test sets, by hand, byte by byte, so that
// tests can cut, delay or reset the answer and see when the stand-in closes the connection.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kbt {

struct UpstreamRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  nlohmann::json bodyJson() const;
};

// The answering side of one connection.
class UpstreamConn {
 public:
  explicit UpstreamConn(int fd) : fd_(fd) {}
  // A chunked reply's head.
  bool head(int status = 200, const std::string& contentType = "text/event-stream");
  bool chunk(const std::string& data);
  // "data: <json>\n\n" as one chunk.
  bool event(const nlohmann::json& data);
  bool done();  // "data: [DONE]" and the last chunk
  bool endChunks();
  // A whole reply with Content-Length; extraHead: more header lines, each ending in "\r\n".
  bool whole(int status, const std::string& body, const std::string& contentType = "application/json",
             const std::string& extraHead = "");
  // A head announcing a body of `length` bytes (the caller sends it, or not).
  bool headWithLength(int status, std::size_t length, const std::string& contentType = "application/json");
  bool raw(const std::string& data) { return writeAll(data); }
  // Resets the connection (RST) at once.
  void reset();
  // Waits until the other side closes the connection; false when timeoutMs pass first.
  bool waitForClose(int timeoutMs);
  bool isReset() const { return fd_ < 0; }

 private:
  bool writeAll(const std::string& data);
  int fd_;
};

class FakeUpstream {
 public:
  using Handler = std::function<void(const UpstreamRequest&, UpstreamConn&)>;
  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  // "http://127.0.0.1:<port>/v1"
  std::string baseUrl() const;
  // Answers every following request.
  void setHandler(Handler handler);
  std::vector<UpstreamRequest> requests();
  void clear();
  // Waits until `count` requests arrived (or timeoutMs pass); answers how many did.
  std::size_t waitForRequests(std::size_t count, int timeoutMs = 10000);

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  Handler handler_;
  std::vector<UpstreamRequest> requests_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

// One streamed chunk: {"choices":[{"index":0,"delta":delta,"finish_reason":finish}]}.
nlohmann::json deltaChunk(const nlohmann::json& delta, const nlohmann::json& finish = nullptr);

// A local port on which nothing listens.
int closedPort();

}  // namespace kbt
