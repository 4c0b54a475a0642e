// Hostile input: deeply nested bodies, wrong-typed fields, connections that never finish
// their head, the descriptor limit, and request logs fed with large bodies.
#include "suite_backend.hpp"
#include "wait_util.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kbt {
namespace {

using namespace std::chrono_literals;

std::string nestedArrays(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string nestedObjects(std::size_t depth) {
  std::string out;
  out.reserve(depth * 6 + 2);
  for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
  out += "1";
  out.append(depth, '}');
  return out;
}

class NestingTest : public SignedInSuiteTest<NestingTest> {
 protected:
  void SetUp() override { control(*backend, "POST", "/__control/reset"); }
};

TEST_F(NestingTest, DeepBodiesAreRefusedAndTheLogStaysReadable) {
  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/auth/send-sms", nestedArrays(100000)},
      {"/api/auth/send-sms", "{\"phone\":" + nestedArrays(513) + "}"},
      {"/api/aiproxy/stream", nestedObjects(300000)},
      {"/api/embedding/batch", "{\"texts\":" + nestedArrays(70000, "\"x\"") + "}"},
  };
  for (const auto& c : cases) {
    HttpReply r = postRaw(url() + c.path, c.body, auth());
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.bodyJson()["data"]["errorCode"], "BadJson") << c.path;
    EXPECT_NE(r.bodyJson()["message"].get<std::string>().find("嵌套过深"), std::string::npos) << r.body;
  }
  // Reading them back from the log neither crashes nor recurses: they come back as text.
  HttpReply log = get(url() + "/__control/requests", {std::string("X-Kelvro-Control-Token: ") + kControlToken});
  ASSERT_EQ(log.status, 200);
  json requests = log.bodyJson()["data"]["requests"];
  ASSERT_EQ(requests.size(), cases.size());
  for (const auto& entry : requests) {
    EXPECT_TRUE(entry["body"].is_null());
    EXPECT_TRUE(entry["bodyText"].is_string());
  }
  EXPECT_TRUE(backend->alive());

  // The control API takes the same limit.
  HttpReply script =
      postRaw(url() + "/__control/scripts",
              "{\"path\":\"/api/me\",\"steps\":[{\"status\":200,\"body\":" + nestedArrays(200000) + "}]}",
              {std::string("X-Kelvro-Control-Token: ") + kControlToken});
  EXPECT_EQ(script.status, 400);
  EXPECT_EQ(script.bodyJson()["data"]["errorCode"], "BadJson");
  EXPECT_TRUE(control(*backend, "GET", "/__control/scripts")["scripts"].empty());
}

TEST_F(NestingTest, NestingUpToTheLimitIsStillJson) {
  // 512 levels parse; the handler then judges the value as usual.
  HttpReply r = postRaw(url() + "/api/auth/send-sms", "{\"phone\":" + nestedArrays(511) + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.bodyJson()["data"]["errorCode"], "BadRequest");  // a phone that is no text
  json entry = control(*backend, "GET", "/__control/requests?path=/api/auth/send-sms")["requests"].back();
  EXPECT_TRUE(entry["body"].is_object());
}

TEST_F(NestingTest, WrongTypedStreamFieldsAnswer400InChinese) {
  // A script that reads the last user message must not trip over the wrong type either.
  control(*backend, "POST", "/__control/scripts",
          {{"path", "/api/aiproxy/stream"},
           {"forever", true},
           {"match", {{"lastUserContains", "脚本"}}},
           {"steps", {{{"text", "scripted"}}}}});
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"modelId", 5}, {"messages", json::array()}}, "modelId"},
      {{{"modelId", {{"id", "x"}}}, {"messages", {{{"role", "user"}, {"content", "你好"}}}}}, "modelId"},
      {{{"messages", {{{"role", 7}, {"content", "你好"}}}}}, "role"},
      {{{"messages", {{{"role", "user"}, {"content", "你好"}}, {{"role", json::array()}, {"content", "x"}}}}}, "role"},
  };
  for (const auto& [body, field] : cases) {
    HttpReply r = postJson(url() + "/api/aiproxy/stream", body, auth());
    EXPECT_EQ(r.status, 400) << body.dump();
    json reply = r.bodyJson();
    EXPECT_EQ(reply["data"]["errorCode"], "BadRequest") << r.body;
    std::string message = reply["message"].is_string() ? reply["message"].get<std::string>() : "";
    EXPECT_NE(message.find(field), std::string::npos) << message;
    EXPECT_EQ(message.find("type_error"), std::string::npos) << message;
    EXPECT_EQ(message.find("json"), std::string::npos) << message;
    bool chinese = false;
    for (unsigned char ch : message) chinese |= ch >= 0x80;
    EXPECT_TRUE(chinese) << message;
  }
  // A wrong-typed field no handler checks gets the generic answer, still a 400 in Chinese.
  HttpReply generic = postJson(url() + "/__control/auth/expire-access", {{"all", "yes"}},
                               {std::string("X-Kelvro-Control-Token: ") + kControlToken});
  EXPECT_EQ(generic.status, 400);
  EXPECT_EQ(generic.bodyJson()["data"]["errorCode"], "BadRequest");
  EXPECT_EQ(generic.bodyJson()["message"], "请求体里有字段的类型不正确");
  // A wrong-typed flag that only switches an extra on is read as off.
  StreamReply ok =
      stream(url() + "/api/aiproxy/stream",
             {{"reasoning", {{"enabled", "yes"}}}, {"messages", {{{"role", "user"}, {"content", "你好"}}}}}, auth());
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.events.empty());
}

// Connections: heads that never end, the connection cap, the descriptor limit.
class ConnectionTest : public SuiteBackendTest<ConnectionTest> {
 public:
  static std::vector<std::string> backendArgs() { return {"--head-timeout", "1", "--max-connections", "8"}; }

 protected:
  void TearDown() override {
    for (int fd : fds) close(fd);
    fds.clear();
    // Until the server has seen them go, a new connection may still be over the cap.
    ASSERT_TRUE(kelvro::test::eventually([&] { return get(url() + "/api/models").status == 401; }, 20s));
  }
  int open() {
    int fd = connectRaw(url());
    EXPECT_GE(fd, 0);
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
  std::vector<int> fds;
};

TEST_F(ConnectionTest, AnUnfinishedHeadIsCutOff) {
  int fd = open();
  ASSERT_TRUE(writeRaw(fd, "POST /api/auth/send-sms HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: app"));
  bool closed = false;
  readUntilClosed(fd, 30000, &closed);
  EXPECT_TRUE(closed);
  // A head that does arrive in time is answered on a connection of the same kind.
  int fd2 = open();
  ASSERT_TRUE(writeRaw(fd2, "GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string reply = readUntilClosed(fd2, 30000, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply;
}

TEST_F(ConnectionTest, ConnectionsPastTheCapGet503) {
  for (int i = 0; i < 8; ++i) {
    int fd = open();
    ASSERT_TRUE(writeRaw(fd, "GET /api/models HTTP/1.1\r\n"));
  }
  HttpReply r = get(url() + "/api/models");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.bodyJson()["data"]["errorCode"], "TooManyConnections");
  EXPECT_FALSE(r.bodyJson()["message"].get<std::string>().empty());
  // Once one goes, the next connection is served.
  close(fds.back());
  fds.pop_back();
  EXPECT_TRUE(kelvro::test::eventually([&] { return get(url() + "/api/models").status == 401; }, 20s));
}

// CPU time (user + system) of a process in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After the name: state is field 0, utime field 11, stime field 12.
  return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The descriptors a process holds open.
long openDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

TEST(BackendDescriptorLimit, AtTheLimitItWaitsInsteadOfSpinningAndRecovers) {
  Backend b;  // default cap and head time-out
  rlimit lim{32, 32};
  ASSERT_EQ(prlimit(b.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) {
    int fd = connectRaw(b.url());
    ASSERT_GE(fd, 0);
    writeRaw(fd, "GET /api/models HTTP/1.1\r\n");
    fds.push_back(fd);
  }
  // The backend has taken every descriptor the limit allows; the connections left wait.
  EXPECT_TRUE(
      kelvro::test::eventually([&] { return openDescriptors(b.pid()) >= static_cast<long>(lim.rlim_cur); }, 30s));
  auto t0 = std::chrono::steady_clock::now();
  double cpu0 = cpuSeconds(b.pid());
  std::this_thread::sleep_for(3s);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpuSeconds(b.pid()) - cpu0;
  // A busy loop on the listener would use close to all of it.
  EXPECT_LT(cpu, wall * 0.25) << "cpu " << cpu << " s in " << wall << " s";
  for (int fd : fds) close(fd);
  EXPECT_TRUE(kelvro::test::eventually([&] { return get(b.url() + "/api/models").status == 401; }, 30s));
  EXPECT_TRUE(b.alive());
}

// The request log with bodies of 1 MiB: what it keeps stays bounded.
class RequestLogTest : public SuiteBackendTest<RequestLogTest> {};

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(RequestLogTest, LargeBodiesKeepTheLogBounded) {
  control(*backend, "POST", "/__control/reset");
  const std::string mib(1024 * 1024, 'x');
  long before = rssKiB(backend->pid());
  for (int i = 0; i < 200; ++i) {
    std::string body = mib;
    body.replace(0, std::to_string(i).size(), std::to_string(i));
    ASSERT_EQ(postRaw(url() + "/api/auth/send-sms", body).status, 400);
  }
  long after = rssKiB(backend->pid());
  json health = control(*backend, "GET", "/__control/health");
  EXPECT_EQ(health["requests"], 200);
  EXPECT_LE(health["requestLogBytes"].get<long>(), 32L * 1024 * 1024);
  // 200 MiB arrived; far less stays.
  EXPECT_LT(after - before, 120L * 1024) << before << " KiB -> " << after << " KiB";

  json log = control(*backend, "GET", "/__control/requests?path=/api/auth/send-sms")["requests"];
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front()["bodyBytes"], mib.size());
  EXPECT_TRUE(log.front()["bodyTruncated"].get<bool>());  // the oldest bodies went first
  EXPECT_FALSE(log.back()["bodyTruncated"].get<bool>());
  EXPECT_EQ(log.back()["bodyText"].get<std::string>().substr(0, 3), "199");
}

TEST_F(RequestLogTest, ABodyOverOneMiBIsCut) {
  control(*backend, "POST", "/__control/reset");
  std::string body(1536 * 1024, 'y');
  postRaw(url() + "/api/auth/send-sms", body);
  json entry = control(*backend, "GET", "/__control/requests")["requests"].back();
  EXPECT_EQ(entry["bodyBytes"], body.size());
  EXPECT_TRUE(entry["bodyTruncated"].get<bool>());
  EXPECT_LE(control(*backend, "GET", "/__control/health")["requestLogBytes"].get<long>(), 1024L * 1024 + 4096);
}

}  // namespace
}  // namespace kbt
