// The command dispatcher: exact names, argument errors, modes.
#include "dispatcher.hpp"
#include "host_harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <future>
#include <set>
#include <thread>

using kelvro::fw::ojson;
using kelvro::test::HostHarness;

TEST(Dispatcher, TableHasThirtyCommandsSixOfThemSynchronous) {
  const auto& t = kelvro::command_table();
  EXPECT_EQ(t.size(), 30u);
  std::set<std::string> sync;
  std::set<std::string_view> names;
  for (const auto& c : t) {
    names.insert(c.name);
    EXPECT_LE(c.name.size(), 31u);
    if (c.mode == kelvro::CommandMode::Sync) sync.insert(std::string(c.name));
  }
  EXPECT_EQ(names.size(), 30u);
  EXPECT_EQ(sync, (std::set<std::string>{"greet", "open_path", "reveal_in_folder", "workdir_allow_path",
                                         "check_uv_version", "resolve_runtime_locations"}));
}

TEST(Dispatcher, OnlyExactNamesDispatch) {
  HostHarness h;
  auto ok = h.call("greet", {{"name", "云雀"}});
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_NE(ok.value.get<std::string>().find("云雀"), std::string::npos);
  for (std::string bad :
       {"GREET", "Greet", "greet ", " greet", "gree", "plugin_greet", "a_name_that_is_far_longer_than_thirty_one"}) {
    auto a = h.call(bad, {{"name", "x"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "Command " + bad + " not found");
  }
}

TEST(Dispatcher, ArgumentErrorsNameTheKeyAndCommand) {
  HostHarness h;
  auto missing = h.call("open_path", ojson::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "invalid args `path` for command `open_path`: command open_path missing required key path");

  auto wrong = h.call("greet", {{"name", 5}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error, "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string");

  // Extra keys are ignored.
  auto extra = h.call("greet", {{"name", "x"}, {"unused", true}, {"another", {1, 2}}});
  EXPECT_TRUE(extra.ok);
}

TEST(Dispatcher, StrictUnsignedIntegers) {
  HostHarness h;
  struct Case {
    ojson value;
    bool arg_error;
  };
  const Case cases[] = {
      {"7", true},
      {-1, true},
      {1.5, true},
      {ojson::parse("1e3"), true},
      {nullptr, true},
      {7, false},
      {ojson::parse("18446744073709551615"), false},
  };
  for (const auto& c : cases) {
    auto a = h.call("sidecar_send_cancel", {{"targetId", c.value}});
    ASSERT_FALSE(a.ok);  // every outcome without a sidecar is an error; only its kind differs
    bool is_arg_error = a.error.rfind("invalid args `targetId` for command `sidecar_send_cancel`: ", 0) == 0;
    EXPECT_EQ(is_arg_error, c.arg_error) << c.value.dump() << " -> " << a.error;
  }
}

TEST(Dispatcher, SlowAsynchronousCommandDoesNotDelaySynchronousOne) {
  HostHarness h;
  // A server that accepts and never answers keeps a download waiting; greet must still answer.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  auto chan = h.new_channel();
  auto slow = std::async(std::launch::async, [&] {
    return h.call("download_runtime",
                  {{"url", "http://127.0.0.1:" + std::to_string(port) + "/runtime.zip"},
                   {"sha256", std::string(64, '0')},
                   {"expectedSizeBytes", 1},
                   {"onEvent", chan}},
                  std::chrono::seconds(60));
  });
  boost::asio::ip::tcp::socket peer(io);
  boost::system::error_code ec;
  acc.non_blocking(true);
  // Until the download has connected (the connection stays open, the download waits).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!peer.is_open() && std::chrono::steady_clock::now() < deadline) {
    acc.accept(peer, ec);
    if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(peer.is_open()) << "the download never connected";
  // Behind the download it would wait for as long as the download does.
  auto quick = h.call("greet", {{"name", "fast"}}, std::chrono::seconds(30));
  EXPECT_TRUE(quick.ok);
  peer.close();
  acc.close();
  slow.wait();
}

TEST(Dispatcher, ArgumentsAreReadBeforeTheBodyRuns) {
  HostHarness h;
  // No sidecar runs, yet the missing argument is what the call reports.
  auto a = h.call("sidecar_send_cancel", ojson::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error,
            "invalid args `targetId` for command `sidecar_send_cancel`: command sidecar_send_cancel missing required "
            "key targetId");
}
