#pragma once
// One libcurl multi handle driven by a thread of its own. The HTTP service and the updater
// hand it transfers; it tells each transfer's sink about the reply head, every piece of the
// body as the network delivers it, and the end. A sink can hold the body back (pause) until
// its reader wants more, so nothing is buffered beyond what the sink keeps.
//
// Redirects are followed here rather than inside libcurl, so that every hop can be checked
// (the HTTP scope) before a connection to it is made.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvro::fw::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class RedirectMode { Follow, Manual };

struct RequestSpec {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  RedirectMode redirect = RedirectMode::Follow;
  int max_redirects = 20;
  // Checked before each redirect hop is requested; answers an error text to refuse it.
  std::function<std::optional<std::string>(const std::string& url)> check_url;
  // Extra trust roots (a PEM file) in place of the system bundle; empty: the system bundle.
  std::string ca_file;
  // Fixed addresses for host names, in libcurl's resolve form "NAME:PORT:ADDRESS".
  std::vector<std::string> resolve;
};

struct ResponseHead {
  long status = 0;
  std::string status_text;
  HeaderList headers;
  std::string url;  // the URL that answered (after followed redirects)
};

// Receives the events of one transfer, all on the engine thread, in this order: head once,
// data any number of times, finished once. After abort() none of them is called again.
class TransferSink {
 public:
  virtual ~TransferSink() = default;
  virtual void head(const ResponseHead& head) = 0;
  // One piece of the body. Answer false to hold the body back: the piece is not taken and
  // is delivered again after Engine::resume.
  virtual bool data(std::string_view piece) = 0;
  // The end of the transfer: nullopt when the whole body arrived, else the error text.
  virtual void finished(std::optional<std::string> error) = 0;
  // Asked about once a second: true ends the transfer silently (its reader is gone).
  virtual bool abandoned() const { return false; }
};

class Engine {
 public:
  using Id = std::uint64_t;

  // The process-wide engine; its thread starts on the first call.
  static Engine& instance();

  // Runs `fn` on the engine thread (thread-safe, in order).
  void post(std::function<void()> fn);

  // The following run on the engine thread only.
  // Starts a transfer; a request that cannot even be set up is finished at once with the error.
  Id start(RequestSpec spec, std::shared_ptr<TransferSink> sink);
  // Lets a held-back body flow again.
  void resume(Id id);
  // Ends a transfer and closes its connection; no further sink calls.
  void abort(Id id);
  // Number of transfers running (for tests).
  std::size_t running() const;

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  struct Impl;

 private:
  Engine();
  Impl* impl_;
};

// Checks a header name and value for what can be sent: a token name, no CR, LF or NUL.
// Answers the error text, or nullopt when the header is fine.
std::optional<std::string> check_header(const std::string& name, const std::string& value);

}  // namespace kelvro::fw::net
