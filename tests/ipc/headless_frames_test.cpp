// Request frames through the real WebSocket of kelvro-headless: frames nested too deep and
// frames without a usable command are answered whenever their id can be read, and never take
// the host down.
#include "host_harness.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace kelvro::test {
namespace {

std::string nested(const std::string& open, const std::string& inner, const std::string& close, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < n; ++i) s += close;
  return s;
}

void expect_serving(HeadlessProcess& host) {
  auto v = host.call("plugin:app|version");
  ASSERT_TRUE(v.ok) << v.error;
  EXPECT_EQ(v.value, "0.1.16");
}

TEST(HeadlessFrames, DeepNestingIsRefusedWithAnAnswer) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  const std::string too_deep = "invalid request frame: JSON nests deeper than 512 levels";
  // About 140 KB of arrays, then 300,000 objects.
  auto arrays =
      host.send_raw(R"({"id":900001,"cmd":"plugin:app|version","args":)" + nested("[", "", "]", 70000) + "}", 900001);
  EXPECT_FALSE(arrays.ok);
  EXPECT_EQ(arrays.error, too_deep);
  auto objects =
      host.send_raw(nested(R"({"a":)", "1", "}", 300000).insert(0, R"({"id":900002,"cmd":"x","args":)") + "}", 900002);
  EXPECT_EQ(objects.error, too_deep);
  // The id itself nested too deep cannot be answered; the frame is dropped.
  const std::string deep_id = R"({"cmd":"x","id":)" + nested("[", "", "]", 70000) + "}";
  EXPECT_THROW(host.send_raw(deep_id, 900003, std::chrono::seconds(2)), std::runtime_error);
  // 512 levels are still a request.
  auto at_limit =
      host.send_raw(R"({"id":900004,"cmd":"nothing","args":{"a":)" + nested("[", "", "]", 510) + "}}", 900004);
  EXPECT_EQ(at_limit.error, "Command nothing not found");
  expect_serving(host);
}

TEST(HeadlessFrames, EveryRequestWhoseIdCanBeReadIsAnswered) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  struct Case {
    std::int64_t id;
    std::string frame;
    std::string error;  // the start of the error
  } cases[] = {
      {900010, R"({"id":900010,"cmd":7})", "invalid request frame: `cmd` must be a string"},
      {900011, R"({"id":900011})", "invalid request frame: `cmd` must be a string"},
      {900012, R"({"args":{"id":3},"id":900012,"cmd":null})", "invalid request frame: `cmd` must be a string"},
      {900013, R"({"id":900013,"cmd":"plugin:app|version","args":)",
       "invalid request frame: [json.exception.parse_error"},
      {900014, R"({"args":[[[[1]]]],"id":900014,"cmd":"x",})", "invalid request frame: [json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto a = host.send_raw(c.frame, c.id);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error.substr(0, c.error.size()), c.error);
  }
  // Without a readable id there is nobody to answer: dropped, and the connection stays.
  for (const char* frame : {"not json", "[1,2]", R"("x")", R"({"cmd":"x"})", R"({"args":[1,],"id":900020})"}) {
    SCOPED_TRACE(frame);
    EXPECT_THROW(host.send_raw(frame, 900020, std::chrono::milliseconds(500)), std::runtime_error);
  }
  expect_serving(host);
}

// A request may come as a binary message of its UTF-8 bytes (the page sends its large requests
// so): it is read as a text message is, and bytes that are not UTF-8 are refused by the JSON
// parser with an answer, in a frame read by either parser (below 16 KiB and above), where a
// text message with them closes the connection.
TEST(HeadlessFrames, BinaryFramesAreReadAsTextAndTheirBadBytesAnswered) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  using Frame = HeadlessProcess::Frame;
  const auto request = [](std::int64_t id, const std::string& pad) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"plugin:app|version","args":{"pad":")" + pad + "\"}}";
  };
  const std::string large = std::string(20 * 1024, 'x') + "第 1 条消息。";
  for (const auto& [id, pad] : {std::pair{900200, std::string("第 1 条消息。")}, std::pair{900201, large}}) {
    auto a = host.send_raw(request(id, pad), id, std::chrono::seconds(30), Frame::Binary);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, "0.1.16");
  }
  struct Case {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"a byte that begins nothing", "\xff"},
      {"a sequence cut short", "\xe6\xb6"},
      {"an over-long form of '/'", "\xc0\xaf"},
      {"a surrogate", "\xed\xa0\x80"},
      {"a code point past U+10FFFF", "\xf4\x90\x80\x80"},
  };
  std::int64_t id = 900210;
  for (const auto& c : bad) {
    for (const auto& around : {std::string("ab"), large}) {
      SCOPED_TRACE(std::string(c.what) + (around.size() > 2 ? " in a large frame" : " in a small frame"));
      ++id;
      auto a = host.send_raw(request(id, around + c.bytes + around), id, std::chrono::seconds(30), Frame::Binary);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error.rfind("invalid request frame: [json.exception.parse_error", 0), 0u) << a.error;
    }
  }
  // Outside a string.
  auto after = host.send_raw(request(900300, "ab") + "\xff", 900300, std::chrono::seconds(30), Frame::Binary);
  EXPECT_EQ(after.error.rfind("invalid request frame: [json.exception.parse_error", 0), 0u) << after.error;
  expect_serving(host);
}

// One object of a million keys (about 14 MB) is read in time linear in its keys: the call is
// answered, and so is the next one. Read linearly it takes seconds, quadratically (an
// insertion-ordered object searched key by key) about half an hour: the limit lies far from both, so a loaded
// machine does not reach it.
TEST(HeadlessFrames, AnObjectOfAMillionKeysIsReadAndAnswered) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  std::string frame = R"({"id":900100,"cmd":"plugin:path|resolve_directory","args":{"directory":"Home",)";
  frame.reserve(16u << 20);
  for (int i = 0; i < 1'000'000; ++i) frame += "\"k" + std::to_string(i) + "\":0,";
  frame += R"("path":"x"}})";
  auto a = host.send_raw(frame, 900100, std::chrono::minutes(4));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, (host.root() / "home/x").string());
  expect_serving(host);
}

// SIGTERM ends the host even while its main thread is busy with something that does not
// return soon.
TEST(HeadlessFrames, ASignalEndsTheHostWhateverItsMainThreadDoes) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  const auto marker = host.root() / "holding";
  std::thread hold([&] {
    try {
      (void)host.call("headless_hold_main_thread", {{"ms", 600'000}, {"file", marker.string()}},
                      std::chrono::minutes(2));
    } catch (const std::exception&) {
      // No answer: the host ended meanwhile.
    }
  });
  for (int i = 0; i < 600 && !stdfs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(stdfs::exists(marker)) << "the hold did not start";
  const int pid = host.pid();
  std::atomic<bool> ended{false};
  std::thread stop([&] {
    host.stop();
    ended = true;
  });
  // Waits at most a minute for the end (the hold lasts ten).
  for (int i = 0; i < 600 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool in_time = ended;
  if (!in_time) ::kill(pid, SIGKILL);
  stop.join();
  hold.join();
  EXPECT_TRUE(in_time) << "the host still ran a minute after SIGTERM";
}

}  // namespace
}  // namespace kelvro::test
