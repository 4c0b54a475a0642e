// MCP servers that misbehave, and what real servers answer, through the real host and the
// Python test server: every start ends "connected" or "failed" with its reason within a
// bounded time, a crashed server's last stderr lines stay readable, and embedded resources
// reach the model with their text and type.
import { afterEach, describe, expect, it } from "vitest";
import type { ToolEvent } from "../../engine/tool";
import { integrationHosts, skipReason } from "../../test/hosts";
import type { McpServerConfig } from "./config";
import { fakeServer } from "./fake_server";
import { McpServerHandle } from "./handle";
import { McpCallSlots, McpToolWrapper } from "./tools";

const enabled = integrationHosts() !== null;

const server = (name: string, ...args: string[]): McpServerConfig => ({ name, ...fakeServer(...args), disabled: false });

async function run(tool: McpToolWrapper, input: Record<string, unknown>) {
  const events: ToolEvent[] = [];
  for await (const e of tool.call(input, { signal: new AbortController().signal })) events.push(e);
  return events.at(-1) as Extract<ToolEvent, { type: "final" }>;
}

describe.skipIf(!enabled)(`MCP servers that misbehave${skipReason()}`, () => {
  const handles: McpServerHandle[] = [];
  afterEach(async () => {
    await Promise.all(handles.splice(0).map((h) => h.stop()));
  });
  // The initialize time-out lowered to 3 s; in production it is 90 s.
  const handle = (config: McpServerConfig) => {
    const h = new McpServerHandle({ config, clientOptions: { initializeTimeoutMs: 3000, callTimeoutMs: 10_000 } });
    handles.push(h);
    return h;
  };

  it.each<[string, string[], RegExp]>([
    ["exits at once", ["--stderr", "fatal: no config file", "--exit-at-start", "3"], /^MCP server 进程意外退出\(exit code 3\)\nstderr 尾部:\nfatal: no config file$/],
    ["never answers initialize", ["--silent"], /^initialize 超时\(3s\)\nstderr 尾部:\n\(无 stderr 输出\)$/],
    ["floods standard output", ["--flood-stdout"], /^initialize 超时\(3s\)/],
  ])("a server that %s ends failed with its reason", async (_name, args, reason) => {
    const h = handle(server("hostile", ...args));
    const started = Date.now();
    await h.start();
    expect(h.status).toBe("failed");
    expect(h.errorMessage).toMatch(reason);
    expect(h.client).toBeNull();
    // Bounded by the lowered time-out and the host's clean-up, not by the 90 s of production.
    expect(Date.now() - started).toBeLessThan(25_000);
  });

  it("keeps the last stderr lines of a server that crashed while connected", async () => {
    const h = handle(server("crashy", "--tools", "crash", "--stderr", "booting"));
    await h.start();
    expect(h.status).toBe("connected");
    const final = await run(new McpToolWrapper(h, h.tools[0]!, new McpCallSlots()), {});
    expect(final.isError).toBe(true);
    expect(h.status).toBe("failed");
    expect(h.errorMessage).toBe("MCP server 进程意外退出(exit code 2)");
    // The words written after the server itself had ended are there too.
    expect(h.stderrLog).toBe("booting\ncrashing\nlast words before the crash\n");
  });

  it("hands embedded resources and links to the model with their text, type and address", async () => {
    const h = handle(server("docs", "--tools", "embed"));
    await h.start();
    expect(h.status).toBe("connected");
    const final = await run(new McpToolWrapper(h, h.tools[0]!, new McpCallSlots()), {});
    expect(final.isError).toBe(false);
    const lines = final.content.split("\n");
    expect(lines.slice(0, 3)).toEqual(["[resource: text/markdown file:///notes/today.md]", "# 今日", "- 买菜"]);
    expect(lines[3]).toMatch(/^\[resource: image\/png file:\/\/\/logo\.png, \d+ bytes base64\]$/);
    expect(lines[4]).toBe("[resource_link: plan.md file:///notes/plan.md, text/markdown]");
    expect(final.content).not.toContain("unknown");
  });
});
