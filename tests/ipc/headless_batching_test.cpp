// Channel messages through the real WebSocket of kelvro-headless: frames that are ready
// together travel as one JSON array in one WebSocket message, and every channel still gets
// each of its messages exactly once and in order.
#include "host_harness.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <map>

namespace kelvro::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A page of its own that unpacks each WebSocket message as the page's client does and keeps,
// per channel, the messages with the number of the WebSocket message that carried them.
class Page {
 public:
  explicit Page(const HeadlessProcess& host) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), host.port()));
    ws_.handshake("127.0.0.1:" + std::to_string(host.port()), "/ipc?token=" + host.token());
    ws_.text(true);
  }
  void send(std::int64_t id, const std::string& cmd, ojson args) {
    ws_.write(asio::buffer(ojson{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump()));
  }
  // Reads until `done` holds.
  template <class Pred>
  void read_until(Pred done) {
    while (!done()) {
      beast::flat_buffer buf;
      ws_.read(buf);
      auto v = ojson::parse(beast::buffers_to_string(buf.data()));
      ++messages_;
      if (v.is_array()) ++arrays_;
      for (auto& f : v.is_array() ? v : ojson::array({v})) {
        if (f.contains("channel"))
          channels_[f["channel"].get<std::uint64_t>()].push_back({f["message"], messages_});
        else
          answers_[f["id"].get<std::int64_t>()] = f;
      }
    }
  }
  struct Delivered {
    ojson message;
    std::size_t carried_by;  // the number of the WebSocket message
  };
  std::map<std::uint64_t, std::vector<Delivered>> channels_;
  std::map<std::int64_t, ojson> answers_;
  std::size_t messages_ = 0, arrays_ = 0;

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

TEST(HeadlessBatching, LinesOfTwoCommandsArriveCompleteAndInOrderOnEachChannel) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  Page page(host);
  constexpr int kLines = 5000;
  // Two children write at once; their readers send from the runtime's threads.
  for (std::uint64_t ch : {1, 2})
    page.send(static_cast<std::int64_t>(ch), "shell_exec",
              {{"args",
                {{"program", "seq"},
                 {"args", {std::to_string(ch), "2", std::to_string(2 * kLines)}},
                 {"cwd", host.root().string()}}},
               {"onEvent", {{"__channel__", ch}}}});
  auto exited = [&](std::uint64_t ch) {
    auto it = page.channels_.find(ch);
    return it != page.channels_.end() && !it->second.empty() && it->second.back().message["type"] == "exit";
  };
  page.read_until([&] { return exited(1) && exited(2); });
  for (std::uint64_t ch : {1, 2}) {
    SCOPED_TRACE(ch);
    const auto& got = page.channels_[ch];
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kLines + 1));
    for (int i = 0; i < kLines; ++i) {
      ASSERT_EQ(got[i].message["type"], "stdout");
      ASSERT_EQ(got[i].message["line"], std::to_string(ch + 2 * i)) << i;
    }
    EXPECT_EQ(got.back().message["code"], 0);
  }
  EXPECT_EQ(page.answers_.size(), 2u);
  // 10,002 messages in far fewer WebSocket messages.
  EXPECT_GT(page.arrays_, 0u);
  EXPECT_LT(page.messages_, 2u * kLines);
}

TEST(HeadlessBatching, MessagesSentInOneTurnOfTheLoopShareOneWebSocketMessage) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  Page page(host);
  for (std::uint64_t ch : {1, 2})
    page.send(static_cast<std::int64_t>(ch), "plugin:event|listen",
              {{"event", "burst"}, {"target", {{"kind", "Any"}}}, {"handler", {{"__channel__", ch}}}});
  page.read_until([&] { return page.answers_.size() == 2; });
  // Each emit reaches both listeners while the host routes it.
  constexpr int kEmits = 5000;
  for (int i = 0; i < kEmits; ++i) page.send(100 + i, "plugin:event|emit", {{"event", "burst"}, {"payload", i}});
  page.read_until([&] { return page.answers_.size() == 2 + kEmits; });
  const auto& one = page.channels_[1];
  const auto& two = page.channels_[2];
  ASSERT_EQ(one.size(), static_cast<std::size_t>(kEmits));
  ASSERT_EQ(two.size(), static_cast<std::size_t>(kEmits));
  for (int i = 0; i < kEmits; ++i) {
    ASSERT_EQ(one[i].message["payload"], i);
    ASSERT_EQ(two[i].message["payload"], i);
    ASSERT_EQ(one[i].carried_by, two[i].carried_by) << "emit " << i;
  }
  for (int i = 0; i < kEmits; ++i) EXPECT_EQ(page.answers_[100 + i]["ok"], true);
}

}  // namespace
}  // namespace kelvro::test
