// Request frames through the real WebSocket of kelvro-headless: frames nested too deep and
// frames without a usable command are answered whenever their id can be read, and never take
// the host down.
#include "host_harness.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelvro::test
