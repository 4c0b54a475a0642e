// The listener of kelvro-headless under clients that misbehave: half-open connections at the
// descriptor limit, silent WebSockets, foreign origins, messages in pieces of every size, and
// frames too large for memory.
#include "host_harness.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

namespace kelvro::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A plain socket to the host, for clients that speak only part of HTTP.
class RawClient {
 public:
  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot connect to the host");
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const std::string& s) {
    if (::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size()))
      throw std::runtime_error("cannot send");
  }
  // Reads until the text holds `until` (or the host closes, or the limit passes).
  std::string read_until(const std::string& until, std::chrono::milliseconds limit) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.find(until) == std::string::npos && read_some(got, end) > 0) {
    }
    return got;
  }
  // True once the host has closed the connection; everything it sent before is skipped.
  bool closed_by_host(std::chrono::milliseconds limit) {
    std::string skipped;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      ssize_t n = read_some(skipped, end);
      if (n == 0) return true;
      if (n < 0) return false;
      skipped.clear();
    }
  }
  // Appends what comes next; bytes read, 0 at the end of the stream (or a reset), -1 when the
  // limit passed.
  ssize_t read_some(std::string& out, std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
    return n;
  }

 private:
  int fd_ = -1;
};

std::string upgrade_request(const HeadlessProcess& host, const std::string& host_header, const std::string& origin) {
  std::string r = "GET /ipc?token=" + host.token() + " HTTP/1.1\r\nHost: " + host_header +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) r += "Origin: " + origin + "\r\n";
  return r + "\r\n";
}

// The first byte of a WebSocket frame: the final-fragment bit and the opcode.
constexpr unsigned char kFin = 0x80, kContinuation = 0x0, kText = 0x1, kClose = 0x8, kPing = 0x9, kPong = 0xa;

// A WebSocket spoken frame by frame over a plain socket: it sends frames exactly as given (a
// message in fragments, control frames between them), and answers the host's pings only while
// the test reads from it.
class RawWebSocket {
 public:
  struct Frame {
    unsigned char opcode = 0;
    std::string payload;
  };

  explicit RawWebSocket(const HeadlessProcess& host) : sock_(host.port()) {
    sock_.send(upgrade_request(host, "127.0.0.1:" + std::to_string(host.port()), ""));
    in_ = sock_.read_until("\r\n\r\n", std::chrono::seconds(30));
    auto head_end = in_.find("\r\n\r\n");
    if (in_.rfind("HTTP/1.1 101", 0) != 0 || head_end == std::string::npos)
      throw std::runtime_error("no upgrade: " + in_.substr(0, 200));
    in_.erase(0, head_end + 4);
  }

  // One frame, `first` holding the final-fragment bit and the opcode. Masked as a client's
  // frames must be, with a zero key, so that the payload goes as it is.
  void send(unsigned char first, std::string_view payload) {
    std::string f(1, static_cast<char>(first));
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xffff) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    f.append(4, '\0');
    f += payload;
    sock_.send(f);
  }

  // Reads the host's frames, answering its pings, until one satisfies `want`. None when the
  // host closes first or the limit passes.
  std::optional<Frame> read_until(const std::function<bool(const Frame&)>& want, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto f = take_frame()) {
        if (f->opcode == kPing) {
          ++pings_;
          send(kFin | kPong, f->payload);
        }
        if (want(*f)) return f;
        if (f->opcode == kClose) return std::nullopt;
      }
      if (sock_.read_some(in_, end) <= 0) return std::nullopt;
    }
  }
  int pings() const { return pings_; }
  // Answers nothing from here on: true once the host has closed the connection.
  bool closed_by_host(std::chrono::milliseconds limit) { return sock_.closed_by_host(limit); }

 private:
  // The next whole frame the host sent (never masked), if it has all arrived.
  std::optional<Frame> take_frame() {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
    if (in_.size() < 2) return std::nullopt;
    std::size_t len = byte(1) & 0x7f, head = 2;
    if (len == 126) {
      if (in_.size() < 4) return std::nullopt;
      len = std::size_t{byte(2)} << 8 | byte(3);
      head = 4;
    } else if (len == 127) {
      if (in_.size() < 10) return std::nullopt;
      len = 0;
      for (std::size_t i = 2; i < 10; ++i) len = len << 8 | byte(i);
      head = 10;
    }
    if (in_.size() < head + len) return std::nullopt;
    Frame f{static_cast<unsigned char>(byte(0) & 0x0f), in_.substr(head, len)};
    in_.erase(0, head + len);
    return f;
  }

  RawClient sock_;
  std::string in_;
  int pings_ = 0;
};

// The status line of a fresh GET of the front end's entry, or "" when none comes.
std::string fresh_get(unsigned short port) {
  RawClient c(port);
  c.send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  auto got = c.read_until("\r\n", std::chrono::seconds(30));
  return got.substr(0, got.find("\r\n"));
}

std::size_t peak_rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

TEST(HeadlessListener, KeepsAcceptingAtTheDescriptorLimitAndTimesOutHalfOpenRequests) {
  HeadlessProcess host("/usr/bin/prlimit", {"--nofile=128:128", KELVRO_HEADLESS_BIN});
  std::vector<std::unique_ptr<RawClient>> half_open;
  for (int i = 0; i < 200; ++i) {
    half_open.push_back(std::make_unique<RawClient>(host.port()));
    half_open.back()->send("GET / HTTP/1.1\r\n");
  }
  int closed = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (auto& c : half_open)
    closed += c->closed_by_host(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(),
                 std::chrono::steady_clock::duration(std::chrono::milliseconds(1)))));
  EXPECT_EQ(closed, 200) << "every connection that never finishes its request is closed";
  half_open.clear();
  EXPECT_EQ(fresh_get(host.port()), "HTTP/1.1 200 OK");
  auto v = host.call("plugin:app|version");
  EXPECT_TRUE(v.ok) << v.error;
}

TEST(HeadlessListener, ConnectionsOverTheCapMakeRoomByClosingTheOldestHalfOpenOne) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN, {"--max-connections", "8"});
  std::vector<std::unique_ptr<RawClient>> half_open;
  for (int i = 0; i < 8; ++i) {
    half_open.push_back(std::make_unique<RawClient>(host.port()));
    half_open.back()->send("GET / HTTP/1.1\r\n");
  }
  // The page's own WebSocket counts too and stays; a new request is served at once.
  EXPECT_EQ(fresh_get(host.port()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(half_open.front()->closed_by_host(std::chrono::seconds(30)));
  EXPECT_TRUE(host.call("plugin:app|version").ok);
}

TEST(HeadlessListener, SilentWebSocketsAreClosedAndAnsweringOnesStay) {
  // Long enough that the test's own client, which answers pings from a thread of its own,
  // answers in time on a loaded machine.
  HeadlessProcess host(KELVRO_HEADLESS_BIN, {"--idle-timeout-ms", "2000"});
  const std::string own = "127.0.0.1:" + std::to_string(host.port());
  RawClient silent(host.port());
  silent.send(upgrade_request(host, own, ""));
  ASSERT_EQ(silent.read_until("\r\n", std::chrono::seconds(30)).substr(0, 12), "HTTP/1.1 101");
  // It receives pings and never answers them.
  EXPECT_TRUE(silent.closed_by_host(std::chrono::seconds(30)));
  // The test's own client answers pings while it waits for answers.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto v = host.call("plugin:app|version");
  EXPECT_TRUE(v.ok) << v.error;
}

TEST(HeadlessListener, WebSocketOnlyForTheHostsOwnPages) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  const std::string port = std::to_string(host.port());
  const std::string other = std::to_string(host.port() == 65535 ? 1 : host.port() + 1);
  struct Case {
    std::string host, origin;
    bool upgraded;
  } cases[] = {
      {"127.0.0.1:" + port, "", true},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, true},
      {"localhost:" + port, "http://localhost:" + port, true},
      {"LocalHost:" + port, "http://127.0.0.1:" + port, true},
      {"127.0.0.1:" + port, "http://evil.example", false},
      {"127.0.0.1:" + port, "null", false},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + other, false},
      {"127.0.0.1:" + port, "https://127.0.0.1:" + port, false},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port + ".evil.example", false},
      {"evil.example:" + port, "", false},
      {"evil.example", "http://evil.example", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1:" + other, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host " + c.host + ", Origin " + c.origin);
    RawClient client(host.port());
    client.send(upgrade_request(host, c.host, c.origin));
    auto status = client.read_until("\r\n", std::chrono::seconds(30));
    EXPECT_EQ(status.substr(0, 12), c.upgraded ? "HTTP/1.1 101" : "HTTP/1.1 403");
  }
}

// A WebSocket client of its own, for frames the shared one would not send.
struct WsClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  explicit WsClient(const HeadlessProcess& host) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), host.port()));
    ws.handshake("127.0.0.1:" + std::to_string(host.port()), "/ipc?token=" + host.token());
  }
  // The answer frame to the one frame sent, or the close reason when the host closes instead.
  std::string exchange(const std::string& frame) {
    try {
      ws.text(true);
      ws.write(asio::buffer(frame));
      beast::flat_buffer buf;
      ws.read(buf);
      return beast::buffers_to_string(buf.data());
    } catch (const std::exception&) {
      try {
        beast::flat_buffer buf;
        for (;;) ws.read(buf);
      } catch (const std::exception&) {
      }
      return "closed " + std::to_string(ws.reason().code);
    }
  }
};

std::string big_frame(int id, std::size_t payload) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":"nothing","args":{"s":")" + std::string(payload, 'a') + "\"}}";
}

TEST(HeadlessListener, FramesOverTheCapCloseTheirConnection) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  WsClient client(host);
  auto answer = client.exchange(big_frame(1, (64u << 20) + 1));
  EXPECT_EQ(answer.substr(0, 6), "closed") << answer.substr(0, 200);
  EXPECT_TRUE(host.call("plugin:app|version").ok) << "other connections go on";
}

TEST(HeadlessListener, LargeFramesOfManyConnectionsShareOneMemoryBudget) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  ASSERT_TRUE(host.call("plugin:app|version").ok);
  const std::size_t before = peak_rss_kib(host.pid());
  constexpr int kConnections = 8;
  std::vector<std::string> answers(kConnections);
  {
    // The frames are made before the connections: on a loaded machine, writing 480 MiB of
    // fresh memory took longer than the idle time-out of a connection that had sent nothing.
    std::vector<std::string> frames;
    for (int i = 0; i < kConnections; ++i) frames.push_back(big_frame(i + 1, 60u << 20));
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<WsClient>(host));
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i)
      threads.emplace_back([&, i] { answers[i] = clients[i]->exchange(frames[i]); });
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < kConnections; ++i)
    EXPECT_EQ(answers[i], R"({"id":)" + std::to_string(i + 1) + R"(,"ok":false,"error":"Command nothing not found"})");
  const std::size_t grown_mib = (peak_rss_kib(host.pid()) - before) / 1024;
  std::printf("peak memory of the host grew by %zu MiB for %d frames of 60 MiB\n", grown_mib, kConnections);
  // Read all at once, the frames took well over a gigabyte.
  EXPECT_LT(grown_mib, 600u);
  EXPECT_TRUE(host.call("plugin:app|version").ok);
}

// A message is read whole whatever its pieces: one frame longer than what the host reads at
// first, fragments of every size (a character cut between two of them, an empty last one, a
// message of exactly the frame limit). The statement echoes its value, so a byte lost, moved
// or left unwritten shows in the answer; bad UTF-8 and a byte over the limit, far past the
// first piece, still close the connection.
TEST(HeadlessListener, AMessageIsReadWholeWhateverItsPieces) {
  constexpr std::size_t kLimit = 300000;
  HeadlessProcess host(KELVRO_HEADLESS_BIN, {"--frame-limit", std::to_string(kLimit)});
  ASSERT_TRUE(host.call("plugin:sql|load", {{"db", "sqlite:kelvro.db"}}).ok);
  const std::string head = R"({"id":7,"cmd":"plugin:sql|select","args":{"db":"sqlite:kelvro.db",)"
                           R"("query":"SELECT ? AS v","values":[")";
  const std::string tail = R"("]}})";
  // A value of `size` bytes: ASCII with a three-byte character every 100 bytes.
  auto value = [](std::size_t size) {
    std::string v;
    while (v.size() + 3 <= size) v += v.size() % 100 < 97 ? std::string_view("x") : std::string_view("文");
    return v + std::string(size - v.size(), 'y');
  };
  const std::size_t most = kLimit - head.size() - tail.size();
  struct Case {
    const char* name;
    std::size_t value_size;
    std::vector<std::size_t> pieces;  // fragment lengths but the last, which takes the rest
    bool empty_last;                  // an empty final fragment after them
  };
  const Case cases[] = {
      {"one frame", 250000, {}, false},
      {"a first byte, then the rest", 250000, {1}, false},
      {"pieces across the first read", 250000, {65535, 65537, 3, 70000}, false},
      {"a character cut between fragments", 1000, {head.size() + 98}, false},
      {"an empty last fragment", 250000, {200000}, true},
      {"exactly the limit, then an empty fragment", most, {100000, 150000}, true},
      {"exactly the limit in one frame", most, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string v = value(c.value_size);
    const std::string message = head + v + tail;
    RawWebSocket ws(host);
    std::size_t at = 0;
    for (std::size_t n : c.pieces) {
      ws.send(at == 0 ? kText : kContinuation, std::string_view(message).substr(at, n));
      at += n;
    }
    const unsigned char last_op = at == 0 ? kText : kContinuation;
    if (c.empty_last) {
      ws.send(last_op, std::string_view(message).substr(at));
      ws.send(kFin | kContinuation, "");
    } else {
      ws.send(kFin | last_op, std::string_view(message).substr(at));
    }
    auto answer = ws.read_until([](const auto& f) { return f.opcode == kText; }, std::chrono::seconds(30));
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_TRUE(answer->payload == R"({"id":7,"ok":true,"value":[{"v":")" + v + R"("}]})")
        << answer->payload.substr(0, 300);
  }

  // Refusals: bad UTF-8 (1007) and one byte over the limit (1009), each in the last fragment.
  struct Refusal {
    const char* name;
    std::string message;
    int code;
  };
  std::string bad = head + value(250000) + tail;
  bad[bad.size() - 1000] = '\xff';
  const Refusal refusals[] = {{"bad UTF-8", bad, 1007}, {"over the limit", head + value(most + 1) + tail, 1009}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    RawWebSocket ws(host);
    ws.send(kText, std::string_view(r.message).substr(0, 100000));
    ws.send(kFin | kContinuation, std::string_view(r.message).substr(100000));
    auto closing =
        ws.read_until([](const auto& f) { return f.opcode == kClose || f.opcode == kText; }, std::chrono::seconds(30));
    ASSERT_TRUE(closing) << "neither an answer nor a close";
    ASSERT_EQ(closing->opcode, kClose) << closing->payload.substr(0, 200);
    ASSERT_GE(closing->payload.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(closing->payload[0]) << 8 | static_cast<unsigned char>(closing->payload[1]),
              r.code);
  }
  EXPECT_TRUE(host.call("plugin:app|version").ok);
}

// A connection whose frame waits for memory reads nothing meanwhile, not even its client's
// answers to pings; the wait must not count as silence.
TEST(HeadlessListener, AConnectionWaitingForFrameMemoryIsNotIdle) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN,
                       {"--idle-timeout-ms", "3000", "--frame-limit", "65536", "--frame-budget", "65536"});
  auto text = [](const RawWebSocket::Frame& f) { return f.opcode == kText; };
  // A frame begun and not finished takes the memory for a whole frame. Its client answers
  // pings, so it holds that memory as long as the test wants. The host answers the ping only
  // once it has read the fragment before it.
  RawWebSocket holder(host);
  holder.send(kText, R"({"id":1,"cmd":"nothing","args":{"s":")");
  holder.send(kFin | kPing, "read");
  ASSERT_TRUE(holder.read_until([](const auto& f) { return f.opcode == kPong && f.payload == "read"; },
                                std::chrono::seconds(30)));

  // A small frame now waits for that memory.
  RawWebSocket waiting(host);
  waiting.send(kFin | kText, R"({"id":2,"cmd":"nothing"})");
  // Several idle time-outs go by, counted in the host's own pings (one each half time-out).
  const int pings_before = holder.pings();
  ASSERT_TRUE(
      holder.read_until([&](const auto&) { return holder.pings() >= pings_before + 5; }, std::chrono::seconds(90)))
      << "the holding connection stays while it answers pings";

  holder.send(kFin | kContinuation, R"(x"}})");
  auto first = holder.read_until(text, std::chrono::seconds(30));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, R"({"id":1,"ok":false,"error":"Command nothing not found"})");
  auto second = waiting.read_until(text, std::chrono::seconds(30));
  ASSERT_TRUE(second) << "the connection that waited for memory was closed";
  EXPECT_EQ(second->payload, R"({"id":2,"ok":false,"error":"Command nothing not found"})");
  // Reading again, it is closed once its client stops answering pings.
  EXPECT_TRUE(waiting.closed_by_host(std::chrono::seconds(30)));
  EXPECT_TRUE(host.call("plugin:app|version").ok);
}

}  // namespace
}  // namespace kelvro::test
