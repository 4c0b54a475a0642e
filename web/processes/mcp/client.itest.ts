// The MCP client and its transport against the real host and the Python test server.
import { afterEach, describe, expect, it, vi } from "vitest";
import { integrationHosts, skipReason } from "../../test/hosts";
import { McpClient, McpStdio, platformMcpHost, type McpClientOptions, type McpHost } from "./client";
import { fakeServer, freshLogPath, receivedLines, receivedMethods } from "./fake_server";
import { McpException, McpRpcException } from "./protocol";

const enabled = integrationHosts() !== null;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe.skipIf(!enabled)(`the MCP client through the host${skipReason()}`, () => {
  const open: McpClient[] = [];
  afterEach(async () => {
    await Promise.all(open.splice(0).map((c) => c.close()));
  });

  function client(args: string[], options: McpClientOptions = {}, host: McpHost = platformMcpHost) {
    const log = freshLogPath();
    const transport = new McpStdio(fakeServer("--log", log, ...args), host);
    const c = new McpClient(transport, options);
    open.push(c);
    return { client: c, transport, log };
  }

  it("numbers initialize 1 and tools/list 2, sends the handshake in order and reads one page", async () => {
    const { client: c, log } = client(["--tools", "doc2048,doc2049,odd", "--instructions", "i".repeat(2049)]);
    await c.connect();
    const tools = await c.listTools();
    const lines = receivedLines(log);
    expect(lines).toEqual([
      {
        jsonrpc: "2.0",
        id: 1,
        method: "initialize",
        params: { protocolVersion: "2024-11-05", capabilities: {}, clientInfo: { name: "云雀阁AI", version: "0.1.0" } },
      },
      { jsonrpc: "2.0", method: "notifications/initialized" },
      { jsonrpc: "2.0", id: 2, method: "tools/list" },
    ]);
    expect(c.serverInfo).toEqual({ name: "fake", version: "1.2" });
    expect(c.capabilities).toEqual({ tools: { listChanged: true } });
    expect(c.instructions).toBe(`${"i".repeat(2048)}… [truncated]`);
    expect(tools).toEqual([
      { name: "doc2048", description: "d".repeat(2048), inputSchema: expect.any(Object), annotations: {} },
      { name: "doc2049", description: `${"e".repeat(2048)}… [truncated]`, inputSchema: expect.any(Object), annotations: {} },
      // Values of the wrong type read as absent.
      { name: "odd", description: "", inputSchema: { type: "object" }, annotations: {} },
    ]);
  });

  it("asks no tools/list of a server without the tools capability", async () => {
    const { client: c, log } = client(["--no-tools"]);
    await c.connect();
    expect(await c.listTools()).toEqual([]);
    expect(c.capabilities).toEqual({});
    expect(c.instructions).toBeNull();
    // A request after it still gets the next id: nothing was sent in between.
    await expect(c.sendRequest("nope", undefined, 10_000)).resolves.toMatchObject({ id: 2, error: { code: -32601 } });
    expect(receivedMethods(log)).toEqual(["initialize", "notifications/initialized", "nope"]);
  });

  it("takes only numeric-id responses and id-less notifications from the server's lines", async () => {
    const { client: c, log } = client(["--no-tools"]);
    await c.connect();
    const notes: unknown[] = [];
    c.subscribeNotification((n) => notes.push(n));
    // This request is id 2; the server writes the lines as they are and no answer of its own.
    const lines = [
      "",
      "   ",
      "not json",
      "[1,2]",
      "null",
      '{"jsonrpc":"2.0","id":2}',
      '{"jsonrpc":"2.0","id":"2","result":{"wrong":"string id"}}',
      '{"jsonrpc":"2.0","id":9,"method":"ping"}',
      '{"jsonrpc":"2.0","method":"notifications/x","params":[1]}',
      '{"jsonrpc":"2.0","method":"notifications/y","params":{"a":1}}',
      '{"jsonrpc":"2.0","id":2,"result":{}}',
    ];
    const answer = await c.sendRequest("test/raw", { lines }, 10_000);
    expect(answer).toEqual({ jsonrpc: "2.0", id: 2, result: {} });
    expect(notes).toEqual([
      { jsonrpc: "2.0", method: "notifications/x" },
      { jsonrpc: "2.0", method: "notifications/y", params: { a: 1 } },
    ]);
    // The server's ping got no answer: nothing but the requests reached it.
    await c.sendRequest("nope", undefined, 10_000);
    expect(receivedMethods(log)).toEqual(["initialize", "notifications/initialized", "test/raw", "nope"]);
  });

  it("turns a server error into McpRpcException and keeps going", async () => {
    const { client: c } = client(["--tools", "boom,echo"]);
    await c.connect();
    const err = await c.callTool({ name: "boom", arguments: {} }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(McpRpcException);
    expect(err).toMatchObject({ name: "McpRpcException", message: "McpRpcException(-32000: boom happened)", mcpError: { code: -32000 } });
    expect(await c.callTool({ name: "echo", arguments: { text: "hi" } })).toEqual({
      content: [{ type: "text", text: "echo: hi" }],
      isError: false,
    });
    // Content elements that are not objects are dropped; types and fields are kept as given.
    expect(await c.callTool({ name: "res", arguments: {} })).toEqual({
      content: [{ type: "resource", resource: { uri: "file:///x", mimeType: "text/plain" } }, { type: "audio" }],
      isError: false,
    });
  });

  it.each([
    ["an empty log", [] as string[], 0, "(无 stderr 输出)"],
    ["a 5000-character log", ["--stderr-chars", "5000"], 5000, `...${Array.from({ length: 50 }, () => "x".repeat(99)).join("\n").slice(-800)}`],
  ])("a silent server's initialize times out with the stderr tail of %s", async (_name, extra, written, tail) => {
    // The limit can be short: the server is running and its log has arrived before the
    // handshake starts, and it never answers.
    const { client: c, transport } = client(["--silent", ...extra], { initializeTimeoutMs: 500 });
    await transport.start();
    await vi.waitFor(() => expect(transport.stderrLog).toHaveLength(written), { timeout: 10_000 });
    const err = await c.connect().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(McpException);
    expect((err as Error).message).toBe(`initialize 超时(0.5s)\nstderr 尾部:\n${tail}`);
    expect(transport.id).toBeNull();
    expect(transport.isAlive).toBe(false);
  });

  it("fails connect with the server's initialize error and closes the transport", async () => {
    const { client: c, transport } = client(["--init-error"]);
    await expect(c.connect()).rejects.toThrow("McpRpcException(-32001: not today)");
    expect(transport.id).toBeNull();
  });

  it("passes the host's spawn failure on unchanged", async () => {
    const c = new McpClient(new McpStdio({ command: "kelvro-no-such-program", args: [] }));
    await expect(c.connect()).rejects.toMatch(/^spawn 失败:/);
  });

  it("writes nothing for a call aborted before it starts, and ends a running call on abort", async () => {
    const { client: c, log } = client(["--tools", "slow,echo"]);
    await c.connect();
    const aborted = new AbortController();
    aborted.abort();
    await expect(c.callTool({ name: "echo", arguments: {}, signal: aborted.signal })).rejects.toThrow("已取消(用户中断)");

    const running = new AbortController();
    const slow = c.callTool({ name: "slow", arguments: { seconds: 30 }, signal: running.signal });
    await vi.waitFor(() => expect(receivedMethods(log)).toContain("tools/call"), { timeout: 10_000 });
    running.abort();
    await expect(slow).rejects.toThrow("已取消(用户中断)");
    // Only the slow call reached the server.
    expect(receivedLines(log).filter((l) => (l as { method?: string }).method === "tools/call")).toEqual([
      { jsonrpc: "2.0", id: 3, method: "tools/call", params: { name: "slow", arguments: { seconds: 30 } } },
    ]);
  });

  it("times a call out with the tool's name and drops its late answer", async () => {
    const { client: c } = client(["--tools", "slow"], { callTimeoutMs: 300 });
    await c.connect();
    await expect(c.callTool({ name: "slow", arguments: { seconds: 1, text: "a" } })).rejects.toThrow('tools/call("slow") 超时(0.3s)');
    // The next call's answer comes after the late one; it must get its own.
    const next = c.sendRequest("tools/call", { name: "slow", arguments: { seconds: 1.5, text: "b" } }, 20_000);
    const answer = await next;
    expect(answer.result).toEqual({ content: [{ type: "text", text: "slow done b" }] });
  });

  it("closes once however often close is called, and fails waiting requests", async () => {
    const close = vi.fn(platformMcpHost.close);
    const { client: c, transport } = client(["--tools", "slow"], {}, { ...platformMcpHost, close });
    await c.connect();
    const pending = c.callTool({ name: "slow", arguments: { seconds: 30 } }).catch((e: unknown) => e);
    await c.close();
    await c.close();
    await transport.close();
    expect(await pending).toMatchObject({ name: "McpException", message: "client closed" });
    expect(close).toHaveBeenCalledTimes(1);
    await expect(transport.send({})).rejects.toThrow("Transport 未 start");
  });

  it("reports the exit of the server to exit listeners, stderr kept", async () => {
    const { client: c, transport } = client(["--tools", "exit", "--stderr", "hello from the server"], { callTimeoutMs: 1000 });
    await c.connect();
    const codes: (number | null)[] = [];
    transport.subscribeExit((code) => codes.push(code));
    // A call waiting on the server fails with its end, not with the time-out.
    await expect(c.callTool({ name: "exit", arguments: {} })).rejects.toThrow(
      "MCP server 进程意外退出(exit code 1)\nstderr 尾部:\nhello from the server\nexiting on request",
    );
    await vi.waitFor(() => expect(codes).toEqual([1]), { timeout: 10_000 });
    expect(transport.isAlive).toBe(false);
    await vi.waitFor(() => expect(transport.stderrLog).toBe("hello from the server\nexiting on request\n"), { timeout: 10_000 });
  });

  it("stops a server that ignores the end of its input", async () => {
    const { client: c, transport } = client(["--ignore-eof"]);
    await c.connect();
    const codes: (number | null)[] = [];
    transport.subscribeExit((code) => codes.push(code));
    await c.close();
    // Ended by a signal: no exit code.
    await vi.waitFor(() => expect(codes).toEqual([null]), { timeout: 10_000 });
  });

  it("stops a server that was closed while the host was still starting it", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const started: number[] = [];
    const host: McpHost = {
      ...platformMcpHost,
      async spawn(options, onEvent) {
        const out = await platformMcpHost.spawn(options, onEvent);
        started.push(out.id);
        await gate;
        return out;
      },
    };
    const codes: (number | null)[] = [];
    const { client: c, transport } = client(["--ignore-eof"], {}, host);
    transport.subscribeExit((code) => codes.push(code));
    const connecting = c.connect();
    await vi.waitFor(() => expect(started).toHaveLength(1), { timeout: 10_000 });
    await c.close();
    release();
    await expect(connecting).rejects.toThrow("Transport 已关闭");
    await vi.waitFor(() => expect(codes).toEqual([null]), { timeout: 10_000 });
    await sleep(0);
  });
});
