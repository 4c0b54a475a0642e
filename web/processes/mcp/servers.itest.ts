// "mcp.json" on the real file, the server handles and the registry, the tool wrappers and the
// install tools against the real host and the Python test server.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { ToolEvent } from "../../engine/tool";
import { mcpWrite } from "../../platform/mcp";
import { path } from "../../platform";
import { integrationHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { platformMcpHost, type McpHost } from "./client";
import { McpConfig, platformFiles, type McpServerConfig } from "./config";
import { fakeServer } from "./fake_server";
import { McpServerHandle } from "./handle";
import { loadUserAndPluginServers, McpRegistry } from "./registry";
import { createInstallMcpServerTool, createUninstallMcpServerTool, McpCallSlots, McpToolWrapper } from "./tools";

const enabled = integrationHosts() !== null;

let dataRoot = "";

/** A configuration in a folder of its own below the host's local data folder (which the page may reach). */
function configIn(): { config: McpConfig; file: string } {
  const dir = join(dataRoot, uniqueId("cfg"));
  return { config: new McpConfig({ ...platformFiles, dataDir: () => Promise.resolve(dir) }), file: join(dir, "mcp.json") };
}

function freshFile(text?: string): { config: McpConfig; file: string } {
  const made = configIn();
  mkdirSync(dirname(made.file), { recursive: true });
  if (text !== undefined) writeFileSync(made.file, text);
  return made;
}

const server = (name: string, ...args: string[]): McpServerConfig => ({ name, ...fakeServer(...args), disabled: false });

async function run(tool: { call(i: Record<string, unknown>, c: never): AsyncIterable<ToolEvent> }, input: Record<string, unknown>, signal?: AbortSignal) {
  const events: ToolEvent[] = [];
  for await (const e of tool.call(input, { signal: signal ?? new AbortController().signal } as never)) events.push(e);
  return events;
}

describe.skipIf(!enabled)(`MCP servers through the host${skipReason()}`, () => {
  beforeAll(async () => {
    dataRoot = join(await path.appLocalDataDir(), "mcp-it");
  });
  const registries: McpRegistry[] = [];
  const handles: McpServerHandle[] = [];
  afterEach(async () => {
    await Promise.all([...registries.splice(0).map((r) => r.stopAll()), ...handles.splice(0).map((h) => h.stop())]);
  });
  const registry = (options = {}) => {
    const r = new McpRegistry(options);
    registries.push(r);
    return r;
  };
  const handle = (config: McpServerConfig, onChanged?: () => void, callTimeoutMs = 20_000, initializeTimeoutMs = 60_000) => {
    const h = new McpServerHandle({ config, clientOptions: { callTimeoutMs, initializeTimeoutMs }, ...(onChanged ? { onChanged } : {}) });
    handles.push(h);
    return h;
  };

  describe("mcp.json", () => {
    it("reads entries leniently and leaves out those without a command", async () => {
      const { config } = freshFile(
        JSON.stringify({
          mcpServers: {
            a: { command: "" },
            b: { command: "uvx", args: [1, true], env: { N: 5 }, disabled: "yes" },
            c: "not an entry",
            d: { command: "node", args: "x", env: [1], disabled: true },
          },
        }),
      );
      expect(await config.load()).toEqual([
        { name: "b", command: "uvx", args: ["1", "true"], env: { N: "5" }, disabled: false },
        { name: "d", command: "node", args: [], disabled: true },
      ]);
    });

    it.each([
      ["no file", undefined, false],
      ["text that is not JSON", "{nope", false],
      ["a top-level array", "[]", false],
      ["a top-level null", "null", true],
      ["a null entry", '{"mcpServers":{"x":null,"y":{"command":"a"}}}', true],
    ])("loads nothing from %s", async (_name, text, logged) => {
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      const { config } = freshFile(text);
      expect(await config.load()).toEqual([]);
      expect(warn.mock.calls.some((c) => c[0] === "[McpConfig] 解析 mcp.json 失败:")).toBe(logged);
    });

    it("upserts into the file, keeping other keys, two-space indented, without empty env or disabled false", async () => {
      const { config, file } = freshFile(JSON.stringify({ theme: "dark", mcpServers: { old: { command: "x", args: [], extra: 1 } } }));
      expect(await config.upsert({ name: "new", command: "uvx", args: ["a"], env: {}, disabled: false })).toEqual({ saved: true, replaced: false });
      expect(readFileSync(file, "utf8")).toBe(
        JSON.stringify({ theme: "dark", mcpServers: { old: { command: "x", args: [], extra: 1 }, new: { command: "uvx", args: ["a"] } } }, null, 2),
      );
      expect(await config.upsert({ name: "old", command: "y", args: [], env: { K: "v" }, disabled: true })).toEqual({ saved: true, replaced: true });
      const text = readFileSync(file, "utf8");
      expect(text.endsWith("\n")).toBe(false);
      expect(JSON.parse(text)).toEqual({
        theme: "dark",
        mcpServers: { old: { command: "y", args: [], env: { K: "v" }, disabled: true }, new: { command: "uvx", args: ["a"] } },
      });
    });

    it("makes the folder and the file for the first server", async () => {
      const { config, file } = configIn();
      expect(await config.upsert({ name: "s", command: "c", args: [], disabled: false })).toEqual({ saved: true, replaced: false });
      expect(JSON.parse(readFileSync(file, "utf8"))).toEqual({ mcpServers: { s: { command: "c", args: [] } } });
      expect(await config.configFilePath()).toBe(file);
    });

    it("removes an entry, and writes nothing for a name that is not there", async () => {
      const original = '{"mcpServers":{"a":{"command":"x"},"b":{"command":"y"}}}';
      const { config, file } = freshFile(original);
      expect(await config.remove("zzz")).toEqual({ deleted: true });
      expect(readFileSync(file, "utf8")).toBe(original);
      expect(await config.remove("a")).toEqual({ deleted: true });
      expect(JSON.parse(readFileSync(file, "utf8"))).toEqual({ mcpServers: { b: { command: "y" } } });
      expect(await configIn().config.remove("a")).toEqual({ deleted: true });
    });

    it.each(["{nope", "[1]", '{"mcpServers":[]}'])("leaves a broken file %s untouched", async (text) => {
      const { config, file } = freshFile(text);
      const up = await config.upsert({ name: "s", command: "c", args: [], disabled: false });
      expect(up).toMatchObject({ saved: false, replaced: false });
      expect(up.error).toMatch(/^原 mcp\.json 解析失败:/);
      const rm = await config.remove("s");
      expect(rm.deleted).toBe(false);
      expect(rm.error).toMatch(/^原 mcp\.json 解析失败:/);
      expect(readFileSync(file, "utf8")).toBe(text);
    });
  });

  describe("handles and the registry", () => {
    it("lets a user server hide the plugin server of the same name at the first load", async () => {
      const info = vi.spyOn(console, "info").mockImplementation(() => {});
      const { config } = freshFile(JSON.stringify({ mcpServers: { "p:s": { command: "x", disabled: true }, u: { command: "y", disabled: true } } }));
      const r = registry();
      const plugin = [
        { name: "p:s", command: "kelvro-no-such-program", args: [], disabled: false },
        { name: "p:t", command: "kelvro-no-such-program", args: [], disabled: false },
      ];
      await loadUserAndPluginServers(r, config, () => Promise.resolve(plugin));
      expect(r.list().map((h) => [h.config.name, h.config.command])).toEqual([
        ["p:s", "x"],
        ["u", "y"],
        ["p:t", "kelvro-no-such-program"],
      ]);
      expect(info).toHaveBeenCalledWith("[chat] 加载 3 个 MCP server (user: 2, plugin: 2):", "p:s, u, p:t");
      await vi.waitFor(() => expect(r.findByName("p:t")?.status).toBe("failed"), { timeout: 20_000 });
      expect(r.findByName("p:t")?.errorMessage).toMatch(/^spawn 失败:/);
    });

    it("keeps every handle of an equal list and replaces only a changed one", async () => {
      const spawn = vi.fn(platformMcpHost.spawn);
      const host: McpHost = { ...platformMcpHost, spawn };
      const r = registry({ host });
      const changes = vi.fn();
      r.subscribe(changes);
      const list = [server("one"), server("two", "--tools", "echo")];
      await r.reload(list);
      await vi.waitFor(() => expect(r.list().map((h) => h.status)).toEqual(["connected", "connected"]), { timeout: 30_000 });
      const [one, two] = r.list();
      expect(r.listForPrompt()).toEqual([
        { name: "one", toolCount: 3 },
        { name: "two", toolCount: 1 },
      ]);
      expect(r.listAllTools().map((t) => `${t.handle.config.name}::${t.tool.name}`)).toEqual(["one::echo", "one::shot", "one::fail", "two::echo"]);

      await r.reload(list.map((c) => ({ ...c, args: [...c.args] })));
      expect(r.list()[0]).toBe(one);
      expect(r.list()[1]).toBe(two);
      expect(spawn).toHaveBeenCalledTimes(2);

      await r.reload([list[0]!, server("two", "--tools", "echo,shot")]);
      expect(r.list()[0]).toBe(one);
      expect(r.list()[1]).not.toBe(two);
      expect(two!.status).toBe("pending");
      expect(two!.client).toBeNull();
      await vi.waitFor(() => expect(r.list()[1]!.tools.map((t) => t.name)).toEqual(["echo", "shot"]), { timeout: 30_000 });
      expect(spawn).toHaveBeenCalledTimes(3);
      expect(changes).toHaveBeenCalled();
    });

    it("fails a connected server that exits with code 1 and keeps its stderr", async () => {
      const changes = vi.fn();
      const h = handle(server("dies", "--tools", "exit", "--stderr", "booting"), changes, 1000);
      await h.start();
      expect(h.status).toBe("connected");
      const w = new McpToolWrapper(h, h.tools[0]!, new McpCallSlots());
      await run(w, {});
      await vi.waitFor(() => expect(h.status).toBe("failed"), { timeout: 20_000 });
      expect(h.errorMessage).toBe("MCP server 进程意外退出(exit code 1)");
      expect(h.client).toBeNull();
      await vi.waitFor(() => expect(h.stderrLog).toContain("booting\nexiting on request\n"), { timeout: 10_000 });
      expect(h.tools.map((t) => t.name)).toEqual(["exit"]);
    });

    it("writes each notification into the stderr log and refreshes the tools on list_changed", async () => {
      const h = handle(server("chatty", "--tools", "notify,grow,echo"));
      await h.start();
      const slots = new McpCallSlots();
      await run(new McpToolWrapper(h, h.tools[0]!, slots), {});
      await run(new McpToolWrapper(h, h.tools[1]!, slots), {});
      await vi.waitFor(() => expect(h.tools.map((t) => t.name)).toEqual(["notify", "grow", "echo", "extra"]), { timeout: 20_000 });
      expect(h.stderrLog.split("\n").filter(Boolean)).toEqual([
        "[warning] disk low",
        '[info] {"n":1}',
        "[progress] token=t1 2/5",
        "[progress] token=7 1/?",
        '[cancelled] {"requestId":4}',
        '[notif:notifications/custom] {"a":1}',
        "[tools] list 变更,已刷新(共 4 个)",
      ]);
    });

    it("disables and enables a server; a server disabled in the file stays disabled", async () => {
      const h = handle(server("toggle"));
      await h.start();
      const w = new McpToolWrapper(h, h.tools[0]!, new McpCallSlots());
      const id = h.client!.transport.id!;
      await h.setDisabled(true);
      expect(h.status).toBe("disabled");
      await expect(mcpWrite(id, "{}")).rejects.toBe(`McpServer id=${id} 不存在`);
      expect(await run(w, { text: "x" })).toEqual([
        expect.objectContaining({ type: "progress" }),
        {
          type: "final",
          content: '无法启动 MCP server "toggle":MCP server "toggle" 已被停用,到「设置 → MCP 扩展」启用后再调用\n\n到「设置 → MCP 扩展」可以看 stderr 日志辅助排查。',
          isError: true,
        },
      ]);
      await h.setDisabled(false);
      expect(h.status).toBe("pending");
      await h.start();
      expect(h.status).toBe("connected");

      const off = handle({ ...server("off"), disabled: true });
      expect(off.status).toBe("disabled");
      await off.setDisabled(false);
      expect(off.status).toBe("pending");
      await off.start();
      expect(off.status).toBe("disabled");
      expect(off.client).toBeNull();
    });

    it("lets a stop during a start stand", async () => {
      const changes = vi.fn();
      const h = handle(server("slowstart", "--silent"), changes);
      const starting = h.start();
      await vi.waitFor(() => expect(h.client?.transport.id).toBeTypeOf("number"), { timeout: 20_000 });
      await h.stop();
      const noticesAfterStop = changes.mock.calls.length;
      await starting;
      expect(h.status).toBe("pending");
      expect(h.errorMessage).toBeNull();
      expect(changes.mock.calls.length).toBe(noticesAfterStop);
    });
  });

  describe("tool wrappers", () => {
    it("starts a stopped server on demand and passes images on as blocks", async () => {
      const h = handle(server("pics"));
      await h.start();
      await h.stop();
      const w = new McpToolWrapper(h, h.tools.find((t) => t.name === "shot")!, new McpCallSlots());
      const events = await run(w, {});
      expect(events[0]).toEqual({ type: "progress", data: { phase: "auto_start", server: "pics", note: 'MCP server "pics" 未运行,正在自动启动…' } });
      const last = events.at(-1) as Extract<ToolEvent, { type: "final" }>;
      expect(last.content).toMatch(/^\[image: image\/png, \d+B base64\]\na red dot$/);
      expect(last.contentBlocks?.map((b) => b.type)).toEqual(["image", "text"]);
      expect(last.isError).toBe(false);
    });

    it("reports a failed start, a server error and a time-out as error results", async () => {
      const broken = handle({ name: "broken", command: "python3", args: ["-c", "import sys; sys.stderr.write('bad\\n'); sys.exit(3)"], disabled: false }, undefined, 20_000, 8000);
      const w0 = new McpToolWrapper(broken, { name: "t", description: "", inputSchema: {}, annotations: {} }, new McpCallSlots());
      broken.handleNotification({ jsonrpc: "2.0", method: "x" });
      const failed = (await run(w0, {})).at(-1) as Extract<ToolEvent, { type: "final" }>;
      expect(failed.isError).toBe(true);
      expect(failed.content).toBe(
        'MCP server "broken" 启动失败:MCP server 进程意外退出(exit code 3)\nstderr 尾部:\nbad\n\n到「设置 → MCP 扩展」可以看 stderr 日志辅助排查。',
      );
      expect(broken.status).toBe("failed");
      expect(broken.stderrLog).toBe("bad\n");

      const h = handle(server("errs", "--tools", "boom,slow"), undefined, 500);
      await h.start();
      const slots = new McpCallSlots();
      const [boom, slow] = h.tools.map((t) => new McpToolWrapper(h, t, slots));
      expect((await run(boom!, {})).at(-1)).toEqual({ type: "final", content: "MCP 调用失败:boom happened(code=-32000)", isError: true });
      expect((await run(slow!, { seconds: 3 })).at(-1)).toEqual({
        type: "final",
        content: 'MCP 调用异常:tools/call("slow") 超时(0.5s)',
        isError: true,
      });
      const abort = new AbortController();
      const running = run(slow!, { seconds: 3 }, abort.signal);
      setTimeout(() => abort.abort(), 50);
      expect((await running).at(-1)).toEqual({ type: "final", content: "MCP 调用异常:已取消(用户中断)", isError: true });
      expect(slots.running).toBe(0);
    });
  });

  describe("install and uninstall", () => {
    // Two servers start one after the other, each waited for up to 30 s.
    it("installs, updates, and uninstalls a server whose process then ends", async () => {
      const { config, file } = freshFile();
      const r = registry();
      const install = createInstallMcpServerTool(r, config);
      const uninstall = createUninstallMcpServerTool(r, config);
      const { command, args } = fakeServer("--tools", "echo");
      const done = (await run(install, { name: " fake ", command, args })).at(-1);
      expect(done).toEqual({
        type: "final",
        content: `已安装 MCP server "fake":python3 ${args.join(" ")}\n\nserver 正在后台启动,稍后可在「设置 → MCP 扩展」看连接状态;若 30s 内未 connected,看 stderr 日志辅助排查(常见:命令找不到 / pip 包未装)。`,
        isError: false,
      });
      await vi.waitFor(() => expect(r.findByName("fake")?.status).toBe("connected"), { timeout: 30_000 });
      const first = r.findByName("fake")!;
      const again = (await run(install, { name: "fake", command, args: [...args, "--ping"] })).at(-1) as { content: string };
      expect(again.content.startsWith('已更新 MCP server "fake":python3 ')).toBe(true);
      expect(r.findByName("fake")).not.toBe(first);
      await vi.waitFor(() => expect(r.findByName("fake")?.status).toBe("connected"), { timeout: 30_000 });

      const id = r.findByName("fake")!.client!.transport.id!;
      expect((await run(uninstall, { name: "fake" })).at(-1)).toEqual({ type: "final", content: '已卸载 MCP server "fake"。', isError: false });
      expect(r.list()).toEqual([]);
      await expect(mcpWrite(id, "{}")).rejects.toBe(`McpServer id=${id} 不存在`);
      expect(JSON.parse(readFileSync(file, "utf8"))).toEqual({ mcpServers: {} });
      expect((await run(uninstall, { name: "never" })).at(-1)).toEqual({ type: "final", content: '已卸载 MCP server "never"。', isError: false });
    }, 90_000);

    it.each<[string, Record<string, unknown>, string]>([
      ["an empty name", { name: "  ", command: "uvx" }, "name 不能为空"],
      ["an empty command", { name: "s", command: " " }, "command 不能为空"],
      ["a path in the command", { name: "s", command: "/usr/bin/python3" }, "mcp_server.command 不安全:/usr/bin/python3"],
      ["a drive letter", { name: "s", command: "C:\\tools\\x.exe" }, "mcp_server.command 不安全:C:\\tools\\x.exe"],
      ["a ; in an argument", { name: "s", command: "uvx", args: ["a;rm -rf ~"] }, "mcp_server.args[0] 含 shell 元字符:a;rm -rf ~"],
      ["a lower-case env key", { name: "s", command: "uvx", env: { key: "v" } }, "mcp_server.env key 非法:key"],
    ])("refuses %s before anything is written", async (_name, input, reason) => {
      const { config, file } = freshFile();
      const tool = createInstallMcpServerTool(registry(), config);
      expect(await tool.checkPermissions!(input, {} as never)).toEqual({ allowed: false, denyReason: reason });
      expect(existsSync(file)).toBe(false);
    });

    it("reports a broken mcp.json and leaves it", async () => {
      const { config, file } = freshFile("{broken");
      const r = registry();
      const out = (await run(createInstallMcpServerTool(r, config), { name: "s", command: "uvx" })).at(-1) as { content: string; isError: boolean };
      expect(out.isError).toBe(true);
      expect(out.content).toMatch(/^❌ 写 mcp\.json 失败:原 mcp\.json 解析失败:/);
      const rm = (await run(createUninstallMcpServerTool(r, config), { name: "s" })).at(-1) as { content: string };
      expect(rm.content).toMatch(/^❌ 删 mcp\.json 失败:原 mcp\.json 解析失败:/);
      expect(readFileSync(file, "utf8")).toBe("{broken");
    });
  });
});
