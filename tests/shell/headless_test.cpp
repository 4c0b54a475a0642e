// The ten commands of the three child-process modules through the real IPC of kelvro-headless.
#include "child_test_support.hpp"

#include <gmock/gmock.h>

namespace kelvro::test {
namespace {

TEST(ToolProcessesOverHeadless, AllTenCommandsAnswer) {
  HeadlessProcess host(KELVRO_HEADLESS_BINARY);
  TempDir tmp;

  // Shell: the spill file shows the output went through.
  auto spill = tmp / "out.txt";
  ojson shell = {{"program", "/bin/sh"},
                 {"args", ojson::array({"-c", "printf 'a\\r\\nb\\n'"})},
                 {"cwd", "/"},
                 {"outputFilePath", spill.string()}};
  auto a = host.call("shell_exec", ojson{{"args", shell}, {"onEvent", channel_ref(1)}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value.dump(), R"({"id":1})");
  EXPECT_TRUE(eventually([&] { return read_text(spill) == "a\nb\n"; }));
  EXPECT_EQ(host.call("shell_cancel", id_args(1)).value, nullptr);
  EXPECT_EQ(host.call("shell_cleanup", id_args(1)).value, nullptr);
  shell["cwd"] = (tmp / "missing").string();
  EXPECT_EQ(host.call("shell_exec", ojson{{"args", shell}, {"onEvent", channel_ref(2)}}).error,
            "spawn 失败(/bin/sh): No such file or directory (os error 2)");

  // MCP: a server that echoes its input to standard error.
  ojson mcp = {{"command", "/bin/sh"}, {"args", ojson::array({"-c", "while read l; do echo \"$l\" >&2; done"})}};
  a = host.call("mcp_spawn", ojson{{"args", mcp}, {"onEvent", channel_ref(3)}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value.dump(), R"({"id":1})");
  EXPECT_EQ(host.call("mcp_write", ojson{{"id", 1}, {"line", "你好"}}).value, nullptr);
  EXPECT_TRUE(eventually([&] { return host.call("mcp_get_stderr", id_args(1)).value == "你好\n"; }));
  EXPECT_EQ(host.call("mcp_close", id_args(1)).value, nullptr);
  EXPECT_EQ(host.call("mcp_write", ojson{{"id", 1}, {"line", "x"}}).error, "McpServer id=1 不存在");

  // Language server: one that copies its input to a file.
  auto record = tmp / "lsp.bin";
  ojson lsp = {{"program", "/bin/sh"}, {"args", ojson::array({"-c", "cat > '" + record.string() + "'"})}, {"cwd", "/"}};
  a = host.call("lsp_start", ojson{{"args", lsp}, {"onEvent", channel_ref(4)}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value.dump(), R"({"id":1})");
  EXPECT_EQ(host.call("lsp_send", ojson{{"id", 1}, {"json", "{}"}}).value, nullptr);
  // The frame is in the file before the stop, whose grace a slow machine could outlast.
  EXPECT_TRUE(eventually([&] { return read_text(record) == "Content-Length: 2\r\n\r\n{}"; }));
  EXPECT_EQ(host.call("lsp_stop", id_args(1)).value, nullptr);
  EXPECT_EQ(host.call("lsp_send", ojson{{"id", 1}, {"json", "{}"}}).error, "LSP server 1 不存在");
}

}  // namespace
}  // namespace kelvro::test
