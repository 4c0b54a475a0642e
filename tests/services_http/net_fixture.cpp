/*
 * Runs both ends of a network test in one process: calls are routed into an application built on
 * scratch folders, and a loopback server answers the requests that reach it. An answer comes back
 * through a shared future, while channel messages are collected by the page under its mutex. The
 * server has one accepting thread and one worker per connection; they share the handlers, the
 * recorded requests and the open descriptors under one mutex. Handlers run on the workers, so a
 * test can hold a reply back with a gate while it goes on itself.
 */
#include "net_fixture.hpp"

#include "config_data.hpp"
#include "kelvro/fw/context.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include <sys/socket.h>

namespace kelvro::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ScratchDir::ScratchDir() {
  std::random_device rd;
  path = stdfs::temp_directory_path() / ("kelvro-net-" + std::to_string(rd()) + std::to_string(rd()));
  stdfs::create_directories(path);
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  stdfs::remove_all(path, ec);
}

// Frames without a "channel" are accepted but not kept; once the page is set not alive, frames are
// refused before they are parsed.
bool TestPage::send_frame(std::string frame) {
  if (!alive_) return false;
  auto f = ojson::parse(frame);
  if (f.contains("channel")) {
    std::lock_guard lk(mu_);
    channels_[f["channel"].get<std::uint64_t>()].push_back(f["message"]);
    cv_.notify_all();
  }
  return true;
}

std::vector<ojson> TestPage::messages(std::uint64_t channel) const {
  std::lock_guard lk(mu_);
  auto it = channels_.find(channel);
  return it == channels_.end() ? std::vector<ojson>{} : it->second;
}

// On a time-out this returns what has arrived so far, possibly nothing, so the caller has to check
// the size.
std::vector<ojson> TestPage::wait_count(std::uint64_t channel, std::size_t n) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, std::chrono::seconds(30), [&] {
    auto it = channels_.find(channel);
    return it != channels_.end() && it->second.size() >= n;
  });
  auto it = channels_.find(channel);
  return it == channels_.end() ? std::vector<ojson>{} : it->second;
}

// The folder is the first member of the application's holder and so is destroyed last, after the
// application that uses it.
TestApp::TestApp(std::vector<fw::AppBuilder::ServiceFactory> services, std::vector<std::string> extra_http_scope,
                 std::map<std::string, std::string> options) {
  auto cfg = ojson::parse(config::app_config_json());
  auto grants = ojson::parse(config::grants_json());
  // The origins go into the grants before build_context reads them; later additions to this local
  // JSON would have no effect.
  for (const auto& origin : extra_http_scope) grants["scopes"]["4"].push_back(ojson{{"url", origin}});
  fw::Context ctx = fw::build_context(cfg, grants, fw::EmbeddedAssetTable{});
  fw::PathSet ps;
  ps.home = dir.path / "home";
  ps.documents = dir.path / "home/Documents";
  ps.app_local_data = dir.path / "data";
  ps.app_config = dir.path / "config";
  ps.temp = dir.path / "tmp";
  for (const auto& p : {*ps.home, *ps.documents, *ps.app_local_data, *ps.app_config, ps.temp})
    stdfs::create_directories(p);
  fw::AppBuilder builder;
  for (auto& s : services) builder.service(std::move(s));
  // emplace leaves a "headless" value given by the caller as it is.
  options.emplace("headless", "1");
  app = builder.build(std::move(ctx), fw::Paths(ps), options);
}

std::shared_future<fw::Answer> TestApp::call_async(const std::string& cmd, ojson args) {
  // The callback shares ownership of the promise, so an answer that comes after the caller stopped
  // waiting still has a valid place to go.
  auto promise = std::make_shared<std::promise<fw::Answer>>();
  std::shared_future<fw::Answer> future = promise->get_future().share();
  // A second set_value on a promise throws, so only the first answer counts and later ones are
  // dropped.
  auto once = std::make_shared<std::once_flag>();
  fw::route_call(*app, page, cmd, std::move(args),
                 [promise, once](fw::Answer a) { std::call_once(*once, [&] { promise->set_value(std::move(a)); }); });
  return future;
}

fw::Answer TestApp::call(const std::string& cmd, ojson args, std::chrono::milliseconds limit) {
  auto future = call_async(cmd, std::move(args));
  if (future.wait_for(limit) != std::future_status::ready) return fw::Answer::failure("test: no answer in time");
  return future.get();
}

fw::Answer await_answer(const std::shared_future<fw::Answer>& f) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    return fw::Answer::failure("test: no answer in time");
  return f.get();
}

// Openings are counted, so they are not lost when nobody waits yet: open(2) lets the next two
// calls of pass() through at once.
void Gate::open(int steps) {
  std::lock_guard lk(mu_);
  open_ += steps;
  cv_.notify_all();
}

bool Gate::pass() {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return open_ > 0; })) return false;
  --open_;
  return true;
}

std::string SeenRequest::header(const std::string& name) const {
  // Header names compare without regard to case, and the first match wins when a name is repeated.
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

void TestServer::Exchange::write(std::string_view raw) {
  // A client that has gone away is an ordinary test case; the error is dropped because an
  // exception leaving a worker thread would end the process.
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(raw.data(), raw.size()), ec);
}

void TestServer::Exchange::reply(int status, const std::string& reason,
                                 std::vector<std::pair<std::string, std::string>> headers, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  write(head + body);
}

void TestServer::Exchange::start_chunked(int status, std::vector<std::pair<std::string, std::string>> headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " OK\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\n\r\n";
  write(head);
}

// The size line is in hexadecimal: a piece of 26 bytes is sent after "1a". An empty piece would
// write the same bytes as end_chunks() and so end the body.
void TestServer::Exchange::chunk(std::string_view piece) {
  std::ostringstream s;
  s << std::hex << piece.size() << "\r\n" << piece << "\r\n";
  write(s.str());
}

void TestServer::Exchange::end_chunks() { write("0\r\n\r\n"); }

bool TestServer::Exchange::wait_client_close() {
  // The loop below takes bytes straight from the socket and discards them, so no further request
  // could be parsed on this connection.
  keep_alive = false;
  struct timeval tv {
    10, 0
  };
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n == 0) return true;                // orderly close
    if (n < 0) return errno == ECONNRESET;  // reset; a time-out is no close
  }
}

// Port 0 lets the system pick a free port. The acceptor already listens here, so clients can
// connect as soon as the constructor returns.
TestServer::TestServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      ++connections_;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  });
}

TestServer::~TestServer() {
  // The order matters: the flag is set before the acceptor is woken, and the accepting thread is
  // joined before the workers are collected, so none can be added afterwards.
  stopping_ = true;
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  accept_thread_.join();
  std::vector<std::thread> ws;
  {
    std::lock_guard lk(mu_);
    ws.swap(workers_);
    // Shutting the sockets down wakes workers blocked in a read. They are joined after the lock is
    // released, because each needs it to remove its descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : ws) t.join();
}

void TestServer::on(const std::string& path, Handler h) {
  std::lock_guard lk(mu_);
  handlers_[path] = std::move(h);
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

void TestServer::serve(tcp::socket s) {
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock as the destructor's shutdown loop: a worker either has its
    // descriptor listed in time or sees the flag and leaves.
    if (stopping_) return;
    open_fds_.push_back(s.native_handle());
  }
  // Destroyed before the socket parameter closes, so the list never holds a number the system may
  // already have given to another file.
  struct Forget {
    TestServer* self;
    int fd;
    ~Forget() {
      std::lock_guard lk(self->mu_);
      std::erase(self->open_fds_, fd);
    }
  } forget{this, s.native_handle()};
  // Kept across requests, since a read may take in bytes of the next one; the parser serves a
  // single message and is made anew.
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    boost::system::error_code ec;
    http::read(s, buf, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    SeenRequest seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    seen.body = req.body();
    Handler h;
    {
      std::lock_guard lk(mu_);
      // Recorded before the handler runs, so a test can see the request while its reply is still
      // held back.
      seen_.push_back(seen);
      // Handlers are found without the query: "/a?x=1" looks up "/a". With no '?', find gives npos
      // and substr keeps the whole target.
      std::string path = seen.target.substr(0, seen.target.find('?'));
      auto it = handlers_.find(path);
      // The handler is copied so that it runs without the lock; a blocked one then holds up
      // neither other connections nor requests().
      if (it != handlers_.end()) h = it->second;
    }
    Exchange ex{s, seen};
    if (h)
      h(ex);
    else
      ex.reply(404, "Not Found", {}, "no handler");
    if (!ex.keep_alive || !req.keep_alive() || stopping_) return;
  }
}

bool eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested before the deadline, so it is tried at least once.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const stdfs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string b64(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing zero byte, dropped here: 3 bytes need 5 characters of room
  // and yield 4.
  out.resize(out.size() - 1);
  return out;
}

std::string unb64(std::string_view text) {
  if (text.size() % 4 != 0) throw std::runtime_error("not Base64");
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("not Base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off: "YQ==" gives n = 3
  // and pad = 2, leaving the one byte "a".
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace kelvro::test
