#pragma once
// Test support of the network services: an application with only the services under test, a
// page that records what the host sends it, and a loopback HTTP server whose handlers the
// tests write (request parsing by Beast, replies written by hand).
#include "kelvro/fw/app.hpp"
#include "kelvro/fw/app_builder.hpp"

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvro::test {

using fw::ojson;
namespace stdfs = std::filesystem;

// A fresh folder removed at the end of the test.
struct ScratchDir {
  stdfs::path path;
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// A page that keeps every channel message it is sent.
class TestPage : public fw::PageLink {
 public:
  bool send_frame(std::string frame) override;
  bool alive() const override { return alive_; }
  void set_alive(bool a) { alive_ = a; }
  std::vector<ojson> messages(std::uint64_t channel) const;
  // Waits until the channel has at least n messages (10 s at most); answers them.
  std::vector<ojson> wait_count(std::uint64_t channel, std::size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::uint64_t, std::vector<ojson>> channels_;
  std::atomic<bool> alive_{true};
};

// An application built from the compiled-in configuration, with `extra_http_scope` added to
// the URL scope of http fetch (the test server's origin), the given options and services.
struct TestApp {
  ScratchDir dir;
  std::unique_ptr<fw::App> app;
  std::shared_ptr<TestPage> page = std::make_shared<TestPage>();

  TestApp(std::vector<fw::AppBuilder::ServiceFactory> services, std::vector<std::string> extra_http_scope = {},
          std::map<std::string, std::string> options = {});

  // Calls "plugin:<service>|<cmd>" as the page would and waits for the answer (20 s at most).
  fw::Answer call(const std::string& cmd, ojson args = ojson::object(),
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The same without waiting.
  std::shared_future<fw::Answer> call_async(const std::string& cmd, ojson args = ojson::object());
};

// The answer of a call started with call_async (20 s at most).
fw::Answer await_answer(const std::shared_future<fw::Answer>& f);

// Lets a server handler go on one step at a time.
class Gate {
 public:
  void open(int steps = 1);
  // Waits for one opening (10 s at most); false when none came.
  bool pass();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
};

namespace http = boost::beast::http;

// One request as the server read it.
struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // "" when absent
};

class TestServer {
 public:
  struct Exchange {
    boost::asio::ip::tcp::socket& socket;
    const SeenRequest& request;
    bool keep_alive = true;
    void write(std::string_view raw);
    // Writes a whole reply with Content-Length.
    void reply(int status, const std::string& reason, std::vector<std::pair<std::string, std::string>> headers,
               const std::string& body);
    // Writes the head of a chunked reply; then chunk() per piece and end_chunks().
    void start_chunked(int status, std::vector<std::pair<std::string, std::string>> headers);
    void chunk(std::string_view piece);
    void end_chunks();
    // Blocks until the client closes the connection (or 10 s pass); true when it did.
    bool wait_client_close();
  };
  using Handler = std::function<void(Exchange&)>;

  TestServer();
  ~TestServer();
  void on(const std::string& path, Handler h);
  unsigned short port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }
  int connections() const { return connections_; }
  std::vector<SeenRequest> requests() const;

 private:
  void serve(boost::asio::ip::tcp::socket s);
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<SeenRequest> seen_;
  std::vector<int> open_fds_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
};

// Polls `pred` until it holds or 30 s have passed.
bool eventually(const std::function<bool()>& pred);

// Reads / writes a whole file.
std::string read_file(const stdfs::path& p);
void write_file(const stdfs::path& p, const std::string& bytes);

// Base64 of bytes / bytes of Base64 (the wire form of bodies).
std::string b64(std::string_view bytes);
std::string unb64(std::string_view text);

}  // namespace kelvro::test
