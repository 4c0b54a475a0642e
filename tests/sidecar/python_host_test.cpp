// The real host script (python-host/main.py, laid out beside the executables) run by the host.
#include "harness.hpp"
#include "kelvro/fw/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace kelvro::sidecar_test {
namespace {

const std::string kPython = SIDECAR_TEST_PYTHON;
const std::string kHostMain = SIDECAR_HOST_MAIN;

// Each test runs a real interpreter through the host's commands. The fixture counts the starts
// that succeeded, and at the end it expects as many end-of-output lines in the log.
class SidecarPythonHostTest : public ::testing::Test {
 protected:
  // Reads host_, so host_ must stay declared before conversations_. The folder c1 is made here
  // because the tests write their input files into it.
  SidecarPythonHostTest() : conversations_(host_.root() / "conversations") {
    stdfs::create_directories(conversations_ / "c1");
  }

  // The answer to the stop is ignored, since it may be a refusal when nothing is running. The
  // members are still alive in this body, so the log can be watched until the script has ended.
  ~SidecarPythonHostTest() override {
    (void)host_.call("sidecar_stop", ojson::object(), 10s);
    // With no successful start the target is zero and the wait is over at once.
    EXPECT_TRUE(wait_until([&] { return logs_.count_prefix("[sidecar] stdout EOF") >= starts_; }))
        << "the host script did not end when its input closed";
  }

  // Only a start that succeeded is counted; a refused one never yields the end-of-output line that
  // the destructor waits for.
  fw::Answer start(const std::string& python = kPython) {
    ojson a = ojson::object();
    a["pythonExe"] = python;
    a["hostMain"] = kHostMain;
    a["conversationsRoot"] = conversations_.string();
    auto answer = host_.call("sidecar_start", a);
    if (answer.ok) ++starts_;
    return answer;
  }

  // One tool run as the front end makes it: a streaming "call" with the conversation's context.
  std::vector<ojson> run_tool(const std::string& tool, ojson args, fw::Answer* answer_out = nullptr) {
    ojson a = ojson::object();
    // Filled in by host_.channel and needed again at the end to fetch the events of this call.
    std::uint64_t ch;
    a["onEvent"] = host_.channel(ch);
    a["method"] = "call";
    a["extra"] = ojson::object();
    a["extra"]["tool"] = tool;
    a["extra"]["args"] = std::move(args);
    // The conversation c1 names the folder made by the constructor, which is what lets a tool find
    // a file given by a bare name.
    a["extra"]["context"] = ojson::parse(R"({"conversation_id":"c1","tool_use_id":"t1"})");
    auto f = host_.call_async("sidecar_call_streaming", a);
    // If no answer comes within a minute, a failure is made up here, so the test reports an error
    // instead of blocking in get().
    auto answer = f.wait_for(60s) == std::future_status::ready ? f.get() : fw::Answer::failure("<no answer>");
    if (answer_out) *answer_out = answer;
    // Read after the command has answered and without a further wait, so the events are expected
    // to be on the page by then.
    return host_.page().messages(ch);
  }

  // Members are destroyed in reverse order, so the log capture outlives the host and still takes
  // what the host writes while it shuts down.
  LogCapture logs_;
  Host host_;
  stdfs::path conversations_;
  std::size_t starts_ = 0;
};

TEST_F(SidecarPythonHostTest, ListsTheNineToolsWithJsonSchemas) {
  ASSERT_TRUE(start().ok);
  auto a = host_.call("sidecar_call", ojson::parse(R"({"method":"list_tools","extra":null})"));
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(a.value.is_array());
  // A set, because the order in which the tools are listed is not part of what is checked.
  std::set<std::string> names;
  for (const auto& t : a.value) {
    names.insert(t.at("name").get<std::string>());
    EXPECT_FALSE(t.at("description").get<std::string>().empty());
    const auto& schema = t.at("schema");
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_TRUE(schema.at("properties").contains("path")) << t.dump();
    auto req = schema.at("required");
    // Each tool must both describe "path" and require it.
    EXPECT_NE(std::find(req.begin(), req.end(), "path"), req.end()) << t.dump();
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"pdf_get_metadata", "pdf_extract_text", "docx_get_outline", "pptx_get_outline",
                                   "data_describe", "data_query", "data_plot", "pptx_modify", "pptx_apply_template"}));
}

TEST_F(SidecarPythonHostTest, DescribesAndQueriesATableInTheWorkingFolder) {
  ASSERT_TRUE(start().ok);
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the tool opens it.
  std::ofstream(conversations_ / "c1/人口.csv") << "城市,人口\n北京,21\n上海,24\n广州,18\n";
  fw::Answer answer;
  // A relative path is taken in the conversation's working folder.
  auto ev = run_tool("data_describe", ojson::parse(R"({"path":"人口.csv"})"), &answer);
  ASSERT_TRUE(answer.ok) << answer.error;
  // The first and last events are read next, which needs at least one.
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front()["type"], "started");
  ASSERT_EQ(ev.back()["type"], "result") << fw::dump_compact(ev.back());
  const auto& r = ev.back()["result"];
  // The file has four lines; the first gives the column names and is not counted as a row.
  EXPECT_EQ(r["rows"], 3);
  EXPECT_EQ(r["columns"][0]["name"], "城市");
  EXPECT_EQ(r["columns"][1]["dtype"], "int64");
  EXPECT_EQ(r["head"][1]["城市"], "上海");

  // This time the path is absolute. The filter keeps 21 and 24 and drops 18, and the descending
  // sort puts 24 first.
  ev = run_tool(
      "data_query",
      ojson::parse(R"({"path":")" + (conversations_ / "c1/人口.csv").string() +
                   R"(","filters":[{"column":"人口","op":">","value":20}],"sort_by":"人口","descending":true})"));
  ASSERT_EQ(ev.back()["type"], "result") << fw::dump_compact(ev.back());
  // The keys of each row arrive sorted, so 人口 stands before 城市 although the file has them the
  // other way round.
  EXPECT_EQ(fw::dump_compact(ev.back()["result"]["rows"]), R"([{"人口":24,"城市":"上海"},{"人口":21,"城市":"北京"}])");
}

TEST_F(SidecarPythonHostTest, AMissingLibraryAnswersMissingDependency) {
  // The same interpreter without its site packages: the Debian libraries are out of reach.
  auto wrapper = host_.root() / "python-without-site";
  // The -S switch keeps the interpreter from setting up its site packages. With exec the
  // interpreter takes over the shell's process, so the host's child is the interpreter itself, and
  // the quoted "$@" passes the arguments on unchanged.
  std::ofstream(wrapper) << "#!/bin/sh\nexec " << kPython << " -S \"$@\"\n";
  // A newly written file is not executable, and the host has to be able to start it.
  stdfs::permissions(wrapper, stdfs::perms::owner_all);
  ASSERT_TRUE(start(wrapper.string()).ok);
  std::ofstream(conversations_ / "c1/a.pdf") << "%PDF-1.4\n";
  fw::Answer answer;
  auto ev = run_tool("pdf_extract_text", ojson::parse(R"({"path":"a.pdf"})"), &answer);
  ASSERT_TRUE(answer.ok) << answer.error;
  // The last two events are read below.
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(
      fw::dump_compact(ev.back()),
      R"({"type":"error","code":"MISSING_DEPENDENCY","message":"缺少 Python 包: pypdf","data":{"missing":{"pip":["pypdf"]}}})");
  // The missing package is named in a progress event directly before the error that ends the call.
  EXPECT_EQ(fw::dump_compact(ev[ev.size() - 2]),
            R"({"type":"progress","progress":{"phase":"missing_pip","pip_name":"pypdf"}})");
  // The plain call reports the same as a business error.
  auto a = host_.call("sidecar_call",
                      ojson::parse(R"({"method":"call","extra":{"tool":"data_describe","args":{"path":"/x.csv"}}})"));
  // The test creates no /x.csv, yet the answer names the package: the missing library is reported
  // ahead of any trouble with the file.
  EXPECT_EQ(a.error, "sidecar 返回业务错误 [MISSING_DEPENDENCY]: 缺少 Python 包: pandas");
}

// A URL as path makes the tool ask for a net_grant first. The test answers no, and the call must
// end with that refusal and its reason, not with a connection error.
TEST_F(SidecarPythonHostTest, AsksTheFrontEndBeforeTouchingTheNetwork) {
  ASSERT_TRUE(start().ok);
  std::uint64_t ch;
  ojson sub = ojson::object();
  sub["onEvent"] = host_.channel(ch);
  ASSERT_TRUE(host_.call("sidecar_subscribe_host_requests", sub).ok);
  // run_tool returns only when the tool has ended, and the tool waits for the answer given below,
  // so it needs its own thread.
  auto f = std::async(std::launch::async, [&] {
    return run_tool("data_describe", ojson::parse(R"({"path":"http://127.0.0.1:9/t.csv"})"));
  });
  auto req = host_.page().wait_count(ch, 1);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["kind"], "net_grant");
  EXPECT_EQ(fw::dump_compact(req[0]["payload"]), R"({"url":"http://127.0.0.1:9/t.csv"})");
  ojson resp = ojson::object();
  // The array form of the answer, carrying back the req_id that came with the request.
  resp["input"] = ojson::array({req[0]["req_id"], ojson::parse(R"({"granted":false,"reason":"仅允许 https"})")});
  ASSERT_TRUE(host_.call("sidecar_send_host_response", resp).ok);
  auto ev = f.get();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["type"], "error");
  EXPECT_EQ(ev.back()["code"], "NET_DENIED");
  EXPECT_EQ(ev.back()["message"], "网络访问未获准许: 仅允许 https");
}

}  // namespace
}  // namespace kelvro::sidecar_test
