// MCP servers from the user's mcp.json in the chat page and the settings, against the
// Python test server: the first turn starts them, a scripted turn loads a tool with
// tool_search and calls it, and "MCP 扩展" shows and switches each server.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "@playwright/test";
import { newConversation, say } from "./chat_helpers";
import { expect, test } from "./fixtures";

const SERVER = fileURLToPath(new URL("../../tests/mcp/fake_mcp_server.py", import.meta.url));

function serverRow(page: Page, name: string) {
  return page.locator(`[data-testid="mcp-server"][data-server="${name}"]`);
}

async function openSettings(page: Page) {
  await page.getByRole("button", { name: "设置" }).last().click();
  await expect(page.locator('main[data-view="settings"]')).toBeVisible();
  const heading = page.getByRole("heading", { name: "MCP 扩展" });
  await heading.scrollIntoViewIfNeeded();
  await expect(heading).toBeVisible();
}

test("a server of mcp.json answers in chat and is switched in the settings", async ({ signedIn: app, host, script, backend, phone, shot }) => {
  const { page } = app;
  const dataDir = join(host.dataDir, "com.kelvro.app");
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(
    join(dataDir, "mcp.json"),
    JSON.stringify({
      mcpServers: {
        kit: { command: "python3", args: [SERVER, "--tools", "echo,shot,fail"] },
        broken: { command: "python3", args: [SERVER, "--init-error", "--stderr", "config file missing: ~/.kit.toml"] },
      },
    }),
  );

  // The first turn loads the servers.
  await newConversation(page);
  await say(page, "你好");
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });

  await openSettings(page);
  const kit = serverRow(page, "kit");
  await expect(kit.getByText("connected", { exact: true })).toBeVisible({ timeout: 60_000 });
  await expect(kit.getByText("3 tools", { exact: true })).toBeVisible();
  const broken = serverRow(page, "broken");
  await expect(broken.getByText("failed", { exact: true })).toBeVisible({ timeout: 60_000 });
  await expect(broken.getByText("McpRpcException(-32001: not today)")).toBeVisible();
  await broken.getByText("stderr", { exact: true }).click();
  await expect(broken.locator("pre")).toHaveText("config file missing: ~/.kit.toml\n");
  await shot("mcp-settings");

  await kit.getByRole("button", { name: "停用" }).click();
  await expect(kit.getByText("disabled", { exact: true })).toBeVisible({ timeout: 30_000 });
  await expect(kit.getByRole("button", { name: "启用" })).toBeVisible();
  await kit.getByRole("button", { name: "启用" }).click();
  await expect(kit.getByText("connected", { exact: true })).toBeVisible({ timeout: 60_000 });
  await expect(kit.getByRole("button", { name: "停用" })).toBeVisible();

  // Back in the chat: the model loads the tools with tool_search, then calls them.
  const stream = { path: "/api/aiproxy/stream", kind: "main" };
  await script([
    {
      ...stream,
      steps: [
        { tool_call: { id: "call_ts", name: "tool_search", argumentsPartial: JSON.stringify({ query: "select:mcp__kit__echo,mcp__kit__shot" }) } },
        { stop: "tool_calls" },
      ],
    },
    {
      ...stream,
      steps: [
        { tool_call: { id: "call_echo", name: "mcp__kit__echo", argumentsPartial: JSON.stringify({ text: "来自 MCP" }) } },
        { tool_call: { id: "call_shot", name: "mcp__kit__shot", argumentsPartial: "{}" } },
        { stop: "tool_calls" },
      ],
    },
    { ...stream, steps: [{ text: "两个 MCP 工具都答了。" }, { stop: "stop" }] },
  ]);
  await page.getByRole("button", { name: "新对话" }).first().click();
  await say(page, "用 kit 的工具试试");
  await expect(page.getByText("两个 MCP 工具都答了。")).toBeVisible({ timeout: 60_000 });
  const group = page.getByTestId("tool-group").last();
  await expect(group.locator('[data-mark="ok"]')).toBeVisible({ timeout: 60_000 });
  await group.getByRole("button", { expanded: false }).first().click();
  await expect(group.locator('[data-tool="mcp__kit__shot"] img').first()).toBeVisible({ timeout: 30_000 });
  await expect(group.getByText("来自 MCP").first()).toBeVisible();
  const sent = await backend.requests({ path: "/api/aiproxy/stream", phone, kind: "main" });
  const messages = (sent.at(-1)?.body as { messages?: Array<{ role: string; content?: unknown }> })?.messages ?? [];
  const results = messages.filter((m) => m.role === "tool").map((m) => m.content);
  expect(results.some((c) => c === "echo: 来自 MCP")).toBe(true);
  await shot("mcp-chat-cards");
});
