/*
 * Gives tests two ways to drive the application: in this process, through a loop thread and a page
 * object that records frames, or as a child process spoken to over WebSocket and HTTP. Both work
 * inside a temporary directory, so the home, config, data, cache and state paths they set stay out
 * of the user's own. In either case a command is handed to another thread or process while the
 * caller blocks until its answer arrives or a limit passes. Channel messages take a separate path:
 * they are stored per channel id for the test to read.
 */
#include "host_harness.hpp"

#include "startup.hpp"

#include "kelvro/json_limits.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

namespace kelvro::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// create_directory returns true only when this call made the directory, so a name already taken
// leads to another draw. The path is made canonical so that it compares equal to paths whose
// symlinks have been resolved.
TempDir::TempDir() {
  std::random_device rd;
  auto base = stdfs::temp_directory_path();
  for (;;) {
    auto p = base / ("kelvro-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (stdfs::create_directory(p, ec)) {
      path_ = stdfs::canonical(p);
      return;
    }
  }
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

// Returns false, recording nothing, once alive_ is false. Parsing runs without exceptions: bad
// JSON gives a discarded value, which is not an object, so it is skipped and still reported as
// sent.
bool RecordingPage::send_frame(std::string frame) {
  if (!alive_) return false;
  auto f = ojson::parse(frame, nullptr, false);
  if (f.is_object() && f.contains("channel")) {
    std::lock_guard lk(mu_);
    channels_[f["channel"].get<std::uint64_t>()].push_back(f["message"]);
    cv_.notify_all();
  }
  return true;
}

std::vector<ojson> RecordingPage::messages(std::uint64_t channel) const {
  std::lock_guard lk(mu_);
  auto it = channels_.find(channel);
  return it == channels_.end() ? std::vector<ojson>{} : it->second;
}

// Returns whatever the channel holds when pred is met or the limit runs out, so a caller must
// check the result to tell the two apart. pred runs with mu_ held and must not call back into this
// page.
std::vector<ojson> RecordingPage::wait_messages(std::uint64_t channel,
                                                const std::function<bool(const std::vector<ojson>&)>& pred,
                                                std::chrono::milliseconds limit) const {
  // Being a const lvalue like the stored vector, this lets the conditional below yield a reference
  // for a channel that has no messages yet.
  static const std::vector<ojson> empty;
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&]() -> bool {
    auto it = channels_.find(channel);
    return pred(it == channels_.end() ? empty : it->second);  // no copy per frame
  });
  auto it = channels_.find(channel);
  return it == channels_.end() ? std::vector<ojson>{} : it->second;
}

// With n = 3 the result can hold four messages if more came in before the wake-up, or two if the
// limit passed first.
std::vector<ojson> RecordingPage::wait_count(std::uint64_t channel, std::size_t n,
                                             std::chrono::milliseconds limit) const {
  return wait_messages(
      channel, [n](const std::vector<ojson>& v) { return v.size() >= n; }, limit);
}

// Member order matters: the thread starts running io while it is being constructed, so io and
// guard must exist before it. The guard keeps run() from returning while nothing is queued.
struct HostHarness::Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    // Stopping drops handlers that have not started; the join then waits for the one that is
    // running.
    io.stop();
    thread.join();
  }
};

HostHarness::HostHarness(std::map<std::string, std::string> options) {
  fw::PathSet ps;
  ps.home = tmp_.path() / "home";
  ps.documents = tmp_.path() / "home/Documents";
  ps.app_local_data = tmp_.path() / "data/com.kelvro.app";
  ps.app_config = tmp_.path() / "config/com.kelvro.app";
  ps.app_cache = tmp_.path() / "cache/com.kelvro.app";
  ps.app_state = tmp_.path() / "state/com.kelvro.app";
  ps.temp = tmp_.path() / "tmp";
  ps.resources = tmp_.path() / "resources";
  // Only the documents directory, with home above it, and the temp directory exist beforehand; the
  // other paths are just names at this point.
  stdfs::create_directories(*ps.documents);
  stdfs::create_directories(ps.temp);
  app_ = build_application(fw::Paths(ps), options);
  loop_ = std::make_unique<Loop>();
  // The poster reaches the loop through loop_, which is therefore created first.
  app_->set_main_poster([this](std::function<void()> fn) { asio::post(loop_->io, std::move(fn)); });
  page_ = std::make_shared<RecordingPage>();
}

// The loop thread is joined before the other members go, since its handlers use app_ and page_.
HostHarness::~HostHarness() { loop_.reset(); }

fw::Answer HostHarness::call(const std::string& cmd, ojson args, std::chrono::milliseconds limit) {
  // The reply callback shares ownership of the promise, so an answer that comes after the limit
  // still has somewhere to go. The once_flag ignores a second answer, because setting a promise
  // twice throws.
  auto promise = std::make_shared<std::promise<fw::Answer>>();
  auto future = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  app_->post_main([this, cmd, args = std::move(args), promise, once]() mutable {
    fw::route_call(*app_, page_, cmd, std::move(args),
                   [promise, once](fw::Answer a) { std::call_once(*once, [&] { promise->set_value(std::move(a)); }); });
  });
  if (future.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("no answer from " + cmd + " within the limit");
  return future.get();
}

// The returned object is what goes into a command's arguments: id 7 gives {"__channel__": 7}.
// id_out may be null.
ojson HostHarness::new_channel(std::uint64_t* id_out) {
  std::uint64_t id = next_channel_++;
  if (id_out) *id_out = id;
  return ojson{{"__channel__", id}};
}

struct HeadlessProcess::Ws {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::thread reader;
  // Guards answers, channels, closed and next_id, which the reader thread shares with callers.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::int64_t, fw::Answer> answers;
  std::map<std::uint64_t, std::vector<ojson>> channels;
  bool closed = false;
  std::int64_t next_id = 1;
  // One request is written at a time. The text of a call's request is built in one buffer
  // kept from call to call, whose memory is warm after the first large request.
  std::mutex write_mu;
  std::string request;

  // A large request goes as a binary message of its bytes, as the page sends it (from 16 KiB:
  // the page's `BINARY_FRAME_FROM` characters).
  void write(const std::string& text, Frame kind = Frame::AsThePage) {
    // By default 16,383 bytes go as text and 16,384 as binary; Frame::Text forces text at any
    // size.
    ws.text(kind == Frame::Text || (kind == Frame::AsThePage && text.size() < 16 * 1024));
    ws.write(asio::buffer(text));
  }
  // The answer that carries `id`.
  fw::Answer wait(std::int64_t id, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    // A closed connection ends the wait early instead of using up the limit. The second check
    // still hands over an answer that was stored before the close. An answer is removed when
    // taken, so an id can be collected once.
    if (!cv.wait_for(lk, limit, [&] { return answers.count(id) || closed; }) || !answers.count(id))
      throw std::runtime_error("no answer to the frame with id " + std::to_string(id));
    auto a = std::move(answers[id]);
    answers.erase(id);
    return a;
  }
};

HeadlessProcess::HeadlessProcess(const std::string& binary, std::vector<std::string> extra_args) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies made by dup2 on
  // 0 and 1 lack the flag and survive.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  auto home = tmp_.path() / "home";
  stdfs::create_directories(home / "Documents");
  std::vector<std::string> env_strings = {"HOME=" + home.string(),
                                          "XDG_CONFIG_HOME=" + (tmp_.path() / "config").string(),
                                          "XDG_DATA_HOME=" + (tmp_.path() / "data").string(),
                                          "XDG_CACHE_HOME=" + (tmp_.path() / "cache").string(),
                                          "XDG_STATE_HOME=" + (tmp_.path() / "state").string(),
                                          "TMPDIR=" + stdfs::temp_directory_path().string()};
  // The rest of the environment is passed on, minus the variables set above, which would otherwise
  // appear twice.
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto key = s.substr(0, s.find('='));
    if (key == "HOME" || key == "XDG_CONFIG_HOME" || key == "XDG_DATA_HOME" || key == "XDG_CACHE_HOME" ||
        key == "XDG_STATE_HOME" || key == "TMPDIR")
      continue;
    env_strings.push_back(s);
  }
  std::vector<std::string> args = {binary};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // These pointers refer into args and env_strings, which must not grow from here on. They are
  // built before the fork so that the child only makes system calls, as a fork from a threaded
  // process requires.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // Kept open until the destructor, so the child sees no end of input while it runs.
  stdin_fd_ = in_pipe[1];
  // The ready line.
  std::string line;
  // The parent's copy of the write end is closed by now, so a child that exits early ends this
  // loop and fails the prefix check.
  char c;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out_pipe[0]);
  const std::string prefix = "KELVRO_HEADLESS ";
  if (line.rfind(prefix, 0) != 0) throw std::runtime_error("kelvro-headless did not get ready: " + line);
  url_ = line.substr(prefix.size());
  // A URL ending in ":4100/?token=ab" gives port 4100, as stoi stops at the slash, and token "ab".
  // The last colon must be the one before the port.
  auto colon = url_.rfind(':');
  port_ = static_cast<unsigned short>(std::stoi(url_.substr(colon + 1)));
  token_ = url_.substr(url_.find("token=") + 6);

  ws_ = std::make_unique<Ws>();
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
  ws_->ws.next_layer().connect(ep);
  ws_->ws.handshake("127.0.0.1:" + std::to_string(port_), "/ipc?token=" + token_);
  // A request goes as one WebSocket frame, as a browser sends it, not cut into pieces the size
  // of the client's masking buffer; each piece costs the host a read of its own.
  ws_->ws.auto_fragment(false);
  ws_->ws.write_buffer_bytes(64 * 1024);
  // The thread holds a plain pointer to the Ws, so it must be joined before ws_ is destroyed.
  ws_->reader = std::thread([w = ws_.get()] {
    try {
      for (;;) {
        beast::flat_buffer buf;
        w->ws.read(buf);
        // Read as the host reads a frame, where it lies (room after it for the parser). A frame
        // holds at most what the host accepted, inside an answer and a list of frames.
        buf.prepare(kJsonPadding);
        // Taken after prepare, which may move the bytes.
        const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
        auto f = parse_json_limited(text, kJsonMaxDepth + 2, kJsonPadding);
        // A lone frame is wrapped so that the loop handles both shapes.
        if (!f.is_array()) f = ojson::array({std::move(f)});
        for (auto& fr : f) {
          // Frames are handled in order, so messages sent ahead of an answer are already stored
          // when the call waiting for that answer returns.
          if (auto c = fr.find("channel"); c != fr.end() && fr.contains("message")) {
            std::lock_guard lk(w->mu);
            w->channels[c->get<std::uint64_t>()].push_back(std::move(fr["message"]));
            continue;
          }
          if (!fr.contains("id")) continue;
          ojson value;
          if (auto v = fr.find("value"); v != fr.end()) value = std::move(*v);
          fw::Answer a = fr["ok"].get<bool>() ? fw::Answer::success(std::move(value))
                                              : fw::Answer::failure(fr["error"].get<std::string>());
          std::lock_guard lk(w->mu);
          w->answers[fr["id"].get<std::int64_t>()] = std::move(a);
          w->cv.notify_all();
        }
      }
    } catch (...) {
    }
    // Reached on any read or parse failure, including the socket being shut down; it wakes callers
    // whose answer will not come.
    std::lock_guard lk(w->mu);
    w->closed = true;
    w->cv.notify_all();
  });
}

HeadlessProcess::~HeadlessProcess() {
  disconnect();
  stop();
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

std::vector<ojson> HeadlessProcess::channel_messages(std::uint64_t id) {
  std::lock_guard lk(ws_->mu);
  auto it = ws_->channels.find(id);
  return it == ws_->channels.end() ? std::vector<ojson>{} : it->second;
}

// Shutting the socket down makes the reader's blocking read fail, which lets the join finish. A
// second call finds no joinable thread and returns.
void HeadlessProcess::disconnect() {
  if (!ws_ || !ws_->reader.joinable()) return;
  beast::error_code ec;
  ws_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  ws_->ws.next_layer().close(ec);
  ws_->reader.join();
}

// Returns the raw wait status, not the exit code: exit code 3 reads as 768, death by SIGTERM as
// 15. Resetting pid_ makes a repeated call return 0 and keeps kill from ever receiving -1, which
// would signal every process it may reach.
int HeadlessProcess::stop() {
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGTERM);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  return st;
}

fw::Answer HeadlessProcess::call(const std::string& cmd, ojson args, std::chrono::milliseconds limit) {
  std::int64_t id;
  {
    std::lock_guard lk(ws_->mu);
    id = ws_->next_id++;
  }
  try {
    {
      // Written as the host writes its frames.
      std::lock_guard wl(ws_->write_mu);
      std::string& req = ws_->request;
      // Gives {"id":1,"cmd":"name","args":{}}. assign keeps the buffer's capacity, and cmd goes
      // through ojson to be quoted and escaped.
      req.assign("{\"id\":").append(std::to_string(id)).append(",\"cmd\":");
      fw::dump_compact_to(req, ojson(cmd));
      req += ",\"args\":";
      fw::dump_compact_to(req, args);
      req += '}';
      ws_->write(req);
    }
    // The arguments go once they are sent, as a page's do, not after the answer: a batch's
    // value of 10,000 statements took milliseconds to free.
    ojson().swap(args);
    return ws_->wait(id, limit);
  } catch (const std::runtime_error&) {
    // Timeouts, closed connections and Boost's socket errors all derive from runtime_error and end
    // up here, renamed after the command.
    throw std::runtime_error("no answer from " + cmd);
  }
}

// Sends the text untouched, so it need not be valid. id must match the one the answer will carry
// and differ from those that call hands out, counting from 1.
fw::Answer HeadlessProcess::send_raw(const std::string& text, std::int64_t id, std::chrono::milliseconds limit,
                                     Frame kind) {
  {
    std::lock_guard wl(ws_->write_mu);
    ws_->write(text, kind);
  }
  return ws_->wait(id, limit);
}

// Uses its own connection for one request, apart from the WebSocket. An error status is returned
// like any other; a body over 64 MiB throws.
HeadlessProcess::HttpReply HeadlessProcess::get(const std::string& target) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(false);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(s, buf, parser);
  auto& res = parser.get();
  HttpReply r;
  r.status = static_cast<int>(res.result_int());
  // A header sent twice keeps its last value.
  for (const auto& h : res) r.headers[std::string(h.name_string())] = std::string(h.value());
  r.body = res.body();
  return r;
}

}  // namespace kelvro::test
