// The HTTP layer: one listener on loopback, one coroutine per connection, and the
// Exchange through which a handler answers a request (whole replies or chunked streams).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kb {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
template <class T>
using awaitable = net::awaitable<T>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;
  std::string path;  // still percent-encoded; the router decodes segments
  std::string rawQuery;
  std::map<std::string, std::string> query;
  HeaderList headers;
  std::string body;

  // Case-insensitive header lookup; several values are joined with ", ".
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  HeaderList headers;  // Content-Type among them
  std::string body;
};

// What the request log keeps of one exchange; updated while the reply is written.
struct RequestRecord {
  std::uint64_t id = 0;
  std::int64_t receivedAtMs = 0;
  std::string method, target, path;
  std::map<std::string, std::string> query;
  HeaderList headers;
  std::string body;             // as much of it as the log keeps
  std::uint64_t bodyBytes = 0;  // as received
  bool bodyTruncated = false;   // body holds less than was received
  std::optional<std::string> kind;
  std::string phone;  // the account the request comes from, empty when none
  std::optional<std::uint64_t> scriptId;
  unsigned status = 0;
  std::uint64_t bytesWritten = 0;
  unsigned eventsWritten = 0;
  bool completed = false;     // the whole reply went out
  bool disconnected = false;  // the client went away before the reply ended
  std::optional<std::int64_t> disconnectedAtMs;
  bool destroyed = false;  // the server reset the connection on purpose
  std::optional<std::int64_t> finishedAtMs;
};

class Exchange {
 public:
  Exchange(std::shared_ptr<beast::tcp_stream> stream, Request req, std::shared_ptr<RequestRecord> record,
           bool keepAlive);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const Request& request() const { return req_; }
  RequestRecord* record() { return record_.get(); }

  // A whole reply. Answers false when the client was gone.
  awaitable<bool> send(Response response);
  // Chunked reply: the head, then any number of writes, then finish().
  awaitable<bool> beginStream(unsigned status, HeaderList headers);
  awaitable<bool> write(std::string_view data, unsigned events = 0);
  awaitable<bool> finish();
  // Waits; answers false (early) when the client disconnects meanwhile.
  awaitable<bool> sleep(std::chrono::milliseconds duration);
  // Waits until the client disconnects, or max passes (answers true then).
  awaitable<bool> hang(std::optional<std::chrono::milliseconds> max);
  // Resets the connection (TCP RST) at once.
  void destroy();
  // Watches the client from now on and calls `gone` once if it disconnects before the
  // exchange ends (a reply that is still being prepared can then be dropped at once).
  void onDisconnect(std::function<void()> gone);

  bool headSent() const { return headSent_; }
  bool finished() const { return finished_; }
  bool destroyed() const { return destroyed_; }
  bool disconnected() const;
  bool keepAlive() const { return keepAlive_ && !mustClose_; }

 private:
  struct Watch;
  void startWatch();
  void markDisconnected();

  std::shared_ptr<beast::tcp_stream> stream_;
  Request req_;
  std::shared_ptr<RequestRecord> record_;
  std::shared_ptr<Watch> watch_;
  bool keepAlive_;
  bool mustClose_ = false;
  bool headSent_ = false;
  bool finished_ = false;
  bool destroyed_ = false;
};

struct ServerLimits {
  // A request head (or the next one on a kept-alive connection) must arrive within this.
  std::chrono::milliseconds headTimeout{std::chrono::seconds(30)};
  // Its body within this, once the head is in.
  std::chrono::milliseconds bodyTimeout{std::chrono::minutes(10)};
  // Connections open at once; one more is answered 503 and closed.
  std::size_t maxConnections = 512;
  // Pause before accepting again when the process is out of descriptors (or memory).
  std::chrono::milliseconds acceptBackoff{100};
};

class Server {
 public:
  using Handler = std::function<awaitable<void>(Exchange&)>;
  // Makes the log record of a request, or null for requests that are not logged.
  using RecordFactory = std::function<std::shared_ptr<RequestRecord>(const Request&)>;

  Server(net::io_context& ioc, unsigned short port, Handler handler, RecordFactory records, ServerLimits limits = {});
  unsigned short port() const { return port_; }
  void start();
  void stop();

  static constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

 private:
  awaitable<void> acceptLoop();
  awaitable<void> session(tcp::socket socket);
  void refuseBusy(tcp::socket& socket);

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  Handler handler_;
  RecordFactory records_;
  ServerLimits limits_;
  std::shared_ptr<std::size_t> open_ = std::make_shared<std::size_t>(0);  // sessions running
};

}  // namespace kb
