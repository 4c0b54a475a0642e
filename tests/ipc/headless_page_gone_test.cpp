// A page of kelvro-headless that goes away takes the children it started with it: its
// WebSocket is closed (with a close frame, or dropped as a crashed or reloaded page drops it)
// and the host ends its shell commands, MCP servers and language servers.
#include "host_harness.hpp"
#include "wait_util.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

namespace kelvro::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Processes whose command line is exactly `argv`.
int count_processes(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  int n = 0;
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    if (read_proc_file(e.path() / "cmdline") == want) ++n;
  }
  return n;
}

// A page of its own on the host: one WebSocket, answers read as they come.
class Page {
 public:
  explicit Page(const HeadlessProcess& host) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), host.port()));
    ws_.handshake("127.0.0.1:" + std::to_string(host.port()), "/ipc?token=" + host.token());
  }
  // Sends one start command ({args, onEvent} with a channel of its own) and waits for its answer.
  ojson start(std::int64_t id, const std::string& cmd, ojson args) {
    ojson payload{{"args", std::move(args)}, {"onEvent", {{"__channel__", id}}}};
    ws_.text(true);
    ws_.write(asio::buffer(ojson{{"id", id}, {"cmd", cmd}, {"args", std::move(payload)}}.dump()));
    for (;;) {
      beast::flat_buffer buf;
      ws_.read(buf);
      auto f = ojson::parse(beast::buffers_to_string(buf.data()));
      for (auto& fr : f.is_array() ? f : ojson::array({f}))
        if (fr.contains("id") && fr["id"] == id) return fr;
    }
  }
  void close_cleanly() { ws_.close(websocket::close_code::going_away); }
  void drop() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

TEST(HeadlessPageGone, ClosingTheWebSocketEndsTheChildrenOfThatPage) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  const std::string cwd = host.root().string();
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "close frame" : "connection dropped");
    // Seconds that no other process on the machine sleeps for, one per child.
    auto secs = [&](int k) {
      return std::to_string(1000 + k) + "." + std::to_string(::getpid()) + (clean ? "1" : "2");
    };
    const std::vector<std::pair<std::string, ojson>> starts = {
        {"shell_exec", {{"program", "sleep"}, {"args", {secs(1)}}, {"cwd", cwd}}},
        {"mcp_spawn", {{"command", "sleep"}, {"args", {secs(2)}}}},
        {"lsp_start", {{"program", "sleep"}, {"args", {secs(3)}}, {"cwd", cwd}}},
    };
    Page page(host);
    // A second page whose child must outlive the first page.
    Page other(host);
    const std::string stays = "1000." + std::to_string(::getpid()) + (clean ? "3" : "4");
    auto kept = other.start(9, "shell_exec", {{"program", "sleep"}, {"args", {stays}}, {"cwd", cwd}});
    ASSERT_EQ(kept["ok"], true) << kept.dump();
    for (std::size_t i = 0; i < starts.size(); ++i) {
      auto a = page.start(static_cast<std::int64_t>(i + 1), starts[i].first, starts[i].second);
      ASSERT_EQ(a["ok"], true) << a.dump();
    }
    for (int k = 1; k <= 3; ++k)
      EXPECT_TRUE(eventually([&] { return count_processes({"sleep", secs(k)}) == 1; }, std::chrono::seconds(30)));

    clean ? page.close_cleanly() : page.drop();
    for (int k = 1; k <= 3; ++k)
      EXPECT_TRUE(eventually(
          [&] {
            return count_processes({"sleep", secs(k)}) == 0;
          },
          std::chrono::seconds(30)))
          << starts[static_cast<std::size_t>(k - 1)].first << " outlived its page";
    EXPECT_EQ(count_processes({"sleep", stays}), 1) << "another page's child stays";
    other.drop();
    EXPECT_TRUE(eventually([&] { return count_processes({"sleep", stays}) == 0; }, std::chrono::seconds(30)));
  }
  // The host goes on serving.
  auto v = host.call("plugin:app|version");
  EXPECT_TRUE(v.ok) << v.error;
}

}  // namespace
}  // namespace kelvro::test
