// Test helpers: the real kelvro-backend as a child process on a free loopback
// port, and a small libcurl client for JSON, binary and streamed replies.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kbt {

using json = nlohmann::json;

inline constexpr const char* kControlToken = "test-control-token";
inline constexpr const char* kSmsCode = "246810";

class Backend {
 public:
  // Starts kelvro-backend --port 0 with the control token, the fixed SMS code,
  // no chunk delay, and the extra arguments; waits for its ready line. With stderrPath, its
  // standard error goes to that file.
  explicit Backend(std::vector<std::string> extraArgs = {}, bool defaults = true, const std::string& stderrPath = "");
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const std::string& url() const { return url_; }
  pid_t pid() const { return pid_; }
  bool alive() const;
  // Sends SIGTERM and answers the exit status (or -1).
  int stop();

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// Runs kelvro-backend with the arguments and answers its exit code; for start-up failures.
int runBackendExpectingExit(const std::vector<std::string>& args, std::string* stderrText = nullptr);

struct HttpReply {
  long status = 0;
  int curlCode = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  json bodyJson() const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  bool hasBody = false;
  std::vector<std::string> headers;  // "Name: value"
  long timeoutMs = 15000;
};

HttpReply send(const HttpRequest& req);
HttpReply get(const std::string& url, std::vector<std::string> headers = {});
HttpReply postJson(const std::string& url, const json& body, std::vector<std::string> headers = {});
HttpReply postRaw(const std::string& url, const std::string& body, std::vector<std::string> headers = {});
// multipart/form-data with one file part
HttpReply postFile(const std::string& url, const std::string& field, const std::string& filename,
                   const std::string& content, std::vector<std::string> headers = {});

std::string bearer(const std::string& token);

struct SseEvent {
  std::string name;
  std::string data;
  double atMs = 0;  // arrival, from the start of the request
  json dataJson() const;
};

struct StreamReply {
  long status = 0;
  int curlCode = 0;
  std::string body;
  std::vector<SseEvent> events;
  double headAtMs = -1;
  std::string text() const;  // the "text" events joined
};

// POSTs and reads the reply as it arrives. stopAfterEvents > 0: the client
// disconnects once that many events have arrived.
StreamReply stream(const std::string& url, const json& body, std::vector<std::string> headers = {},
                   long timeoutMs = 15000, std::size_t stopAfterEvents = 0);

// Control API: answers the envelope's data, failing the test on a non-200 status.
json control(const Backend& b, const std::string& method, const std::string& path, const json& body = nullptr);

struct Session {
  std::string accessToken;
  std::string refreshToken;
  json user;
};
Session signIn(const Backend& b, const std::string& phone = "13800138000");

// Polls the request log until pred holds for the newest request of the path (or times out).
json waitForRequest(const Backend& b, const std::string& path, const std::function<bool(const json&)>& pred,
                    int timeoutMs = 5000);

std::string sha256Hex(const std::string& data);

// A plain TCP connection to the backend, for requests curl cannot send (partial heads);
// -1 when it cannot connect.
int connectRaw(const std::string& url);
// Writes all of data; false on an error.
bool writeRaw(int fd, const std::string& data);
// Reads until the server closes the connection or timeoutMs pass; answers what arrived, and
// in *closed whether the server closed it.
std::string readUntilClosed(int fd, int timeoutMs, bool* closed);

}  // namespace kbt
