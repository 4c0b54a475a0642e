// The limits of the tool processes' output, through the real kelvro-headless with the limits
// lowered by its test flags: a command's output file is capped and the cut marked, an MCP
// server's over-long line is dropped and the server stopped, and a crashed server's last
// standard-error lines come before its exit.
#include "child_test_support.hpp"

#include <gmock/gmock.h>

namespace kelvro::test {
namespace {

using ::testing::HasSubstr;

const std::string kCut = "[输出已截断:落盘文件达到 100000 字节上限,之后的输出未保存]";

TEST(OutputLimits, TheOutputFileIsCappedAndTheCutMarked) {
  HeadlessProcess host(KELVRO_HEADLESS_BINARY, {"--shell-output-cap", "100000"});
  TempDir tmp;
  struct Case {
    const char* name;
    std::string script;
    std::string kept;            // what the file holds before the mark
    std::uint64_t bytes, lines;  // what the command wrote
  };
  const std::string line = "0123456789abcdef";  // 17 bytes a line with its end
  std::string lines;
  while (lines.size() + line.size() + 1 <= 100000) lines += line + "\n";
  const std::vector<Case> cases = {
      // 58,823 lines of 17 bytes, then "012345678tail".
      {"short lines", "yes " + line + " | head -c 1000000; echo tail", lines, 1000005, 58824},
      {"one long line", "head -c 1000000 /dev/zero | tr '\\0' x; echo; echo after", "", 1000007, 2},
      {"a long line that never ends", "head -c 300000 /dev/zero | tr '\\0' x", "", 300000, 1},
      {"within the cap", "echo small; printf end", "small\nend\n", 9, 2},
  };
  std::uint64_t ch = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = tmp / (std::string("out") + std::to_string(++ch));
    ojson args = {{"program", "bash"},
                  {"args", ojson::array({"-c", c.script})},
                  {"cwd", tmp.path().string()},
                  {"outputFilePath", file.string()}};
    auto a = host.call("shell_exec", ojson{{"args", args}, {"onEvent", channel_ref(ch)}});
    ASSERT_TRUE(a.ok) << a.error;
    auto exit = exit_event(host, ch);
    ASSERT_TRUE(exit);
    // The command was not held back: it ran to its end.
    EXPECT_EQ((*exit)["code"], 0);
    const std::string text = read_text(file);
    const bool within = c.kept == "small\nend\n";
    EXPECT_EQ(text, within ? c.kept : c.kept + kCut + "\n");
    EXPECT_EQ((*exit)["totalBytes"].get<std::uint64_t>(), text.size());
    EXPECT_EQ((*exit)["outputBytes"], c.bytes);
    EXPECT_EQ((*exit)["outputLines"], c.lines);
    EXPECT_EQ((*exit)["outputCut"], !within);
    // The page got no more of the output than the file kept.
    std::size_t sent = 0;
    for (const auto& m : host.channel_messages(ch))
      if (m.value("type", "") == "stdout") sent += m.value("line", "").size() + 1;
    EXPECT_LE(sent, 100000u);
  }
}

TEST(OutputLimits, AnMcpLineOverTheCapStopsTheServer) {
  HeadlessProcess host(KELVRO_HEADLESS_BINARY, {"--mcp-line-cap", "65536"});
  struct Case {
    const char* name;
    std::string script;
    const char* stream;
  };
  const std::vector<Case> cases = {
      {"stdout", "head -c 3000000 /dev/zero | tr '\\0' x; sleep 999", "stdout"},
      {"stderr", "head -c 3000000 /dev/zero | tr '\\0' x >&2; sleep 999", "stderr"},
  };
  std::uint64_t ch = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++ch;
    auto a =
        host.call("mcp_spawn", ojson{{"args", ojson{{"command", "bash"}, {"args", ojson::array({"-c", c.script})}}},
                                     {"onEvent", channel_ref(ch)}});
    ASSERT_TRUE(a.ok) << a.error;
    const auto id = a.value["id"].get<std::uint64_t>();
    auto exit = exit_event(host, ch);
    ASSERT_TRUE(exit) << "the server was not stopped";
    const std::string reason =
        std::string("[mcp] server 的 ") + c.stream + " 一行超过 65536 字节上限,已丢弃该行并停止 server";
    std::vector<std::string> stderr_lines;
    bool long_line_sent = false;
    for (const auto& m : host.channel_messages(ch)) {
      if (m.value("type", "") == "stderr") stderr_lines.push_back(m.value("line", ""));
      if (m.value("line", "").size() > 65536) long_line_sent = true;
    }
    EXPECT_FALSE(long_line_sent);
    EXPECT_THAT(stderr_lines, ::testing::Contains(reason));
    EXPECT_THAT(host.call("mcp_get_stderr", ojson{{"id", id}}).value.get<std::string>(), HasSubstr(reason));
    EXPECT_EQ(host.call("mcp_close", ojson{{"id", id}}).value, nullptr);
  }
}

TEST(OutputLimits, ACrashedServersLastStderrLinesComeBeforeItsExit) {
  HeadlessProcess host(KELVRO_HEADLESS_BINARY);
  // The last words come from a process the server left behind, a moment after the server ended.
  auto a = host.call(
      "mcp_spawn",
      ojson{
          {"args", ojson{{"command", "bash"},
                         {"args", ojson::array({"-c", "echo first >&2; (sleep 0.3; echo last words >&2) & exit 3"})}}},
          {"onEvent", channel_ref(1)}});
  ASSERT_TRUE(a.ok) << a.error;
  auto exit = exit_event(host, 1);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["code"], 3);
  std::vector<std::string> before_exit;
  for (const auto& m : host.channel_messages(1)) {
    if (m.value("type", "") == "exit") break;
    before_exit.push_back(m.value("line", ""));
  }
  EXPECT_THAT(before_exit, ::testing::ElementsAre("first", "last words"));
}

}  // namespace
}  // namespace kelvro::test
