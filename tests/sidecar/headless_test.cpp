// The sidecar commands through the real IPC: kelvro-headless and its loopback WebSocket, with
// channel messages and answers as the page receives them.
#include "harness.hpp"
#include "kelvro/fw/json.hpp"
#include "process.hpp"

#include <gtest/gtest.h>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <regex>

namespace kelvro::sidecar_test {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// A blocking client on the test's own thread. Frames are read only while a caller waits for
// something, and whatever else arrives meanwhile is stored by request id or channel id for a later
// call.
class HeadlessClient {
 public:
  explicit HeadlessClient(const stdfs::path& root) {
    SpawnOptions opt;
    opt.program = SIDECAR_HEADLESS;
    for (const char* d : {"home", "data", "config", "cache", "tmp"}) stdfs::create_directories(root / d);
    opt.env = {{"HOME", (root / "home").string()},
               {"XDG_DATA_HOME", (root / "data").string()},
               {"XDG_CONFIG_HOME", (root / "config").string()},
               {"XDG_CACHE_HOME", (root / "cache").string()},
               {"TMPDIR", (root / "tmp").string()},
               {"FAKE_SIDECAR_DIR", (root / "fake").string()}};
    opt.err = Stdio::Inherit;
    child_ = ChildProcess::spawn(io_.get_executor(), opt);
    stdin_ = child_->take_stdin();  // kept open: the host ends when it closes
    auto out = child_->take_stdout();
    // A synchronous read on a pipe in non-blocking mode could fail with would_block instead of
    // waiting for the host's first line.
    out->non_blocking(false);
    std::string buf;
    boost::asio::read_until(*out, boost::asio::dynamic_buffer(buf), '\n');
    std::smatch m;
    // read_until may take in bytes past the newline, so only the part before it is matched. Group
    // 1 is the port and group 2 the token, both needed for the connection.
    std::string first = buf.substr(0, buf.find('\n'));
    if (!std::regex_match(first, m, std::regex(R"(KELVRO_HEADLESS http://127\.0\.0\.1:(\d+)/\?token=(\S+))")))
      throw std::runtime_error("no ready line: " + first);
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), std::stoi(m[1])));
    ws_.handshake("127.0.0.1:" + m[1].str(), "/ipc?token=" + m[2].str());
  }

  // The order matters: closing standard input is what makes the host end, so waiting before the
  // reset would use up the 20 seconds. The error code keeps a failed close from throwing out of
  // the destructor.
  ~HeadlessClient() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    stdin_.reset();
    child_->wait_blocking(std::chrono::seconds(20));
  }

  // Ids are counted up before use, so the first request has id 1; the test's expected answers
  // depend on this.
  std::uint64_t send(const std::string& cmd, ojson args) {
    ojson frame = ojson::object();
    frame["id"] = ++next_id_;
    frame["cmd"] = cmd;
    frame["args"] = std::move(args);
    ws_.write(boost::asio::buffer(fw::dump_compact(frame)));
    return next_id_;
  }

  // Reads frames until the answer to request `id` has come.
  ojson answer(std::uint64_t id) {
    while (!answers_.count(id)) read_frame();
    // The entry stays in the map, so an answer can be fetched again, or long after it came in
    // during another wait.
    return answers_[id];
  }
  ojson call(const std::string& cmd, ojson args) { return answer(send(cmd, std::move(args))); }

  // Returns everything received on the channel so far, which can be more than n messages. There is
  // no time limit: if too few arrive, the read goes on blocking.
  std::vector<ojson> channel(std::uint64_t ch, std::size_t n) {
    while (channels_[ch].size() < n) read_frame();
    return channels_[ch];
  }

 private:
  void read_frame() {
    beast::flat_buffer b;
    ws_.read(b);
    // One frame, or several that were ready together as an array.
    auto parsed = ojson::parse(beast::buffers_to_string(b.data()));
    // A lone frame is wrapped in an array so that one loop serves both forms. Channel messages are
    // appended in order of arrival; a frame without a channel is taken as an answer.
    for (auto& v : parsed.is_array() ? parsed : ojson::array({parsed})) {
      if (v.contains("channel"))
        channels_[v["channel"].get<std::uint64_t>()].push_back(v["message"]);
      else
        answers_[v["id"].get<std::uint64_t>()] = v;
    }
  }

  // Declared first so that it is destroyed last: the child, its pipe and the socket are all built
  // on it.
  boost::asio::io_context io_;
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<Pipe> stdin_;
  websocket::stream<tcp::socket> ws_{io_};
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, ojson> answers_;
  std::map<std::uint64_t, std::vector<ojson>> channels_;
};

// Comparing text instead of values makes the expectations cover key order as well.
std::string dump(const ojson& v) { return fw::dump_compact(v); }

TEST(SidecarHeadless, CommandsAndChannelsTravelTheWebSocket) {
  TempDir tmp;
  stdfs::create_directories(tmp.path() / "fake");
  HeadlessClient host(tmp.path());

  // Nothing has been started yet, so the call must be refused with an answer rather than left
  // hanging.
  EXPECT_EQ(dump(host.call("sidecar_call", ojson::parse(R"({"method":"list_tools"})"))),
            R"({"id":1,"ok":false,"error":"sidecar 未启动"})");
  ojson start = ojson::object();
  start["pythonExe"] = SIDECAR_TEST_PYTHON;
  start["hostMain"] = SIDECAR_FAKE_SCRIPT;
  EXPECT_EQ(dump(host.call("sidecar_start", start)), R"({"id":2,"ok":true,"value":"ok"})");
  EXPECT_EQ(dump(host.call("sidecar_call", ojson::parse(R"({"method":"list_tools","extra":null})"))),
            R"({"id":3,"ok":true,"value":[]})");

  // Subscribes before the script runs, so its host request has a channel to arrive on. The client
  // picks the channel numbers itself, here 8 and later 7.
  EXPECT_EQ(dump(host.call("sidecar_subscribe_host_requests", ojson::parse(R"({"onEvent":{"__channel__":8}})"))),
            R"({"id":4,"ok":true,"value":null})");
  // Sent without waiting for the answer: the script pauses until the response to r1 comes, and
  // this same thread has to send it. Using call() here would block forever.
  auto call = host.send("sidecar_call_streaming",
                        ojson::parse(R"({"onEvent":{"__channel__":7},"method":"script","extra":{"steps":[
      {"progress":{"phase":"exec_start"}},{"host_request":{"kind":"net_grant","req_id":"r1","payload":{"url":"https://例子.cn"}}},
      {"wait_host_response":"r1"},{"result_from_response":true}]}})"));
  // Progress frames for channel 7 that arrive during this wait are kept for the check further
  // down.
  auto requests = host.channel(8, 1);
  EXPECT_EQ(dump(requests[0]), R"({"kind":"net_grant","req_id":"r1","payload":{"url":"https://例子.cn"}})");
  auto resp =
      host.send("sidecar_send_host_response", ojson::parse(R"({"input":["r1",{"granted":true,"reason":"公网"}]})"));
  EXPECT_EQ(dump(host.answer(resp)["value"]), "null");
  // The answer carries null because the result travels as the last event on channel 7.
  EXPECT_EQ(dump(host.answer(call)), R"({"id":5,"ok":true,"value":null})");
  auto events = host.channel(7, 3);
  std::vector<std::string> got;
  for (const auto& e : events) got.push_back(dump(e));
  // The started event has id 2 although the request was number 5, so the two numberings are
  // separate. The host request is absent since it went to channel 8.
  EXPECT_EQ(got, (std::vector<std::string>{R"({"type":"started","id":2})",
                                           R"({"type":"progress","progress":{"phase":"exec_start"}})",
                                           R"({"type":"result","result":{"granted":true,"reason":"公网"}})"}));

  // A fractional target id must be refused; the error's wording is left open.
  EXPECT_EQ(dump(host.call("sidecar_send_cancel", ojson::parse(R"({"targetId":1.5})"))["ok"]), "false");
  EXPECT_EQ(dump(host.call("sidecar_stop", ojson::object())["value"]), R"("stopped")");
  // A second stop finds no sidecar and gives the same error as the call made before the start.
  EXPECT_EQ(dump(host.call("sidecar_stop", ojson::object())["error"]), R"("sidecar 未启动")");
}

}  // namespace
}  // namespace kelvro::sidecar_test
