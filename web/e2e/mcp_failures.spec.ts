// MCP servers that end during their start, as the user sees them in "MCP 扩展": each row ends
// "failed" with the exit code and the server's last stderr lines, within the time of a start
// rather than the initialize time-out.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { newConversation, say } from "./chat_helpers";
import { expect, test } from "./fixtures";

const SERVER = fileURLToPath(new URL("../../tests/mcp/fake_mcp_server.py", import.meta.url));

test("a server that ends during its start shows failed with its reason and its stderr", async ({ signedIn: app, host, shot }) => {
  const { page } = app;
  const dataDir = join(host.dataDir, "com.kelvro.app");
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(
    join(dataDir, "mcp.json"),
    JSON.stringify({
      mcpServers: {
        gone: { command: "python3", args: [SERVER, "--stderr", "fatal: port 8080 already in use", "--exit-at-start", "4"] },
      },
    }),
  );

  // The first turn loads the servers.
  await newConversation(page);
  await say(page, "你好");
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });

  await page.getByRole("button", { name: "设置" }).last().click();
  await expect(page.locator('main[data-view="settings"]')).toBeVisible();
  const heading = page.getByRole("heading", { name: "MCP 扩展" });
  await heading.scrollIntoViewIfNeeded();
  const row = page.locator('[data-testid="mcp-server"][data-server="gone"]');
  // Well within the 90 s that the initialize time-out would take.
  await expect(row.getByText("failed", { exact: true })).toBeVisible({ timeout: 45_000 });
  await expect(row.getByText(/MCP server 进程意外退出\(exit code 4\)/)).toBeVisible();
  await row.getByText("stderr", { exact: true }).click();
  await expect(row.locator("pre")).toHaveText("fatal: port 8080 already in use\n");
  await row.scrollIntoViewIfNeeded();
  await shot("mcp-server-ended-at-start");
});
