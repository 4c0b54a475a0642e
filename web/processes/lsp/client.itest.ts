// The language-server client against the real host and the test server: ids, answers,
// error answers, the exit of a server and the client's own refusals.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it, vi } from "vitest";
import { integrationHosts, skipReason } from "../../test/hosts";
import { LspClient, type LspClientOptions } from "./client";
import { fakeServerArgs, PYTHON, readServerLog } from "./testdata/fake_server";

/** Waits for what a server does in its own time; generous for a loaded machine. */
const WAIT = { timeout: 30_000, interval: 50 };

const enabled = integrationHosts() !== null;

describe.skipIf(!enabled)(`LspClient through the host${skipReason()}`, () => {
  const dir = mkdtempSync(join(tmpdir(), "lsp-client-"));
  const clients: LspClient[] = [];
  const client = (flags: string[] = [], over: Partial<LspClientOptions> = {}) => {
    const c = new LspClient({ program: PYTHON, args: fakeServerArgs(...flags), cwd: dir, ...over });
    clients.push(c);
    return c;
  };
  const exited = (c: LspClient) => vi.waitFor(() => expect(c.stopped).toBe(true), { timeout: 15_000 });

  it("numbers every client's requests from 1 and answers each", async () => {
    const a = client();
    const b = client();
    await a.start();
    await b.start();
    expect(await a.request("test/echo", { n: 1 })).toMatchObject({ id: 1, method: "test/echo", params: { n: 1 } });
    expect(await a.request("test/echo", null)).toMatchObject({ id: 2 });
    expect(await b.request("test/echo", [])).toMatchObject({ id: 1, jsonrpc: "2.0" });
    await Promise.all([a.stop(), b.stop()]);
  });

  it("completes nothing with a string id or an id nobody asked for; the request times out", async () => {
    const c = client();
    await c.start();
    await expect(c.request("test/wrongIds", {}, 1500)).rejects.toThrow("LSP request test/wrongIds 超时（1500ms）");
    expect(c.pending.size).toBe(0);
    // The server is still there for the next request.
    expect(await c.request("test/echo", {})).toMatchObject({ id: 2 });
    await c.stop();
  });

  it("fails a request that gets an error answer with its method, message and code", async () => {
    const c = client();
    await c.start();
    await expect(c.request("nope/method", {})).rejects.toThrow("LSP nope/method: Unhandled method nope/method (code -32601)");
    await c.stop();
  });

  it("hands the server's own requests and notifications to the owner, never as an answer", async () => {
    const seen: [string, unknown][] = [];
    const c = client(["--request-first"], { onNotification: (m, p) => seen.push([m, p]) });
    await c.start();
    // The server sends a request with id 1 and a message with id 1, a result and a method
    // before its answer to our request 1.
    expect(await c.request("initialize", {})).toEqual({ capabilities: { hoverProvider: true } });
    expect(seen.map(([m]) => m)).toEqual(["workspace/configuration", "window/logMessage"]);
    await c.stop();
  });

  it("fails pending requests when the server exits without a code, and then refuses", async () => {
    const onExit = vi.fn();
    const c = client([], { onExit });
    await c.start();
    const silent = expect(c.request("test/silent", {})).rejects.toThrow("LSP server 退出（code null）");
    await expect(c.request("test/kill", {})).rejects.toThrow("LSP server 退出（code null）");
    await silent;
    expect(onExit).toHaveBeenCalledExactlyOnceWith(null);
    expect(c.serverId).toBeNull();
    await expect(c.request("test/echo", {})).rejects.toThrow("LspClient 未启动");
    await expect(c.notify("x", {})).rejects.toThrow("LspClient 未启动");
    await c.stop();
    expect(onExit).toHaveBeenCalledTimes(1);
  });

  it("stop fails what is pending, ends the server's input and still reports the exit", async () => {
    const onExit = vi.fn();
    const c = client([], { onExit });
    await c.start();
    const silent = expect(c.request("test/silent", {})).rejects.toThrow("LspClient 停止，pending request test/silent 取消");
    await c.stop();
    await silent;
    await vi.waitFor(() => expect(onExit).toHaveBeenCalledTimes(1), { timeout: 15_000 });
    await expect(c.request("test/echo", {})).rejects.toThrow("LspClient 未启动");
    expect(c.stopped).toBe(true);
  });

  it("a server that ignores the end of its input is killed after the grace", async () => {
    const onExit = vi.fn();
    const c = client(["--ignore-eof"], { onExit });
    await c.start();
    await c.stop();
    await vi.waitFor(() => expect(onExit).toHaveBeenCalledExactlyOnceWith(null), { timeout: 15_000 });
  });

  it("start refuses a second start and passes the host's spawn text on unchanged", async () => {
    const c = client();
    await c.start();
    await expect(c.start()).rejects.toThrow("LspClient 已启动");
    await c.stop();
    const missing = client([], { program: "kelvro-no-such-server" });
    const err: unknown = await missing.start().catch((e: unknown) => e);
    expect(typeof err).toBe("string");
    expect(err).toMatch(/^LSP server spawn 失败\(kelvro-no-such-server\): /);
    expect(missing.serverId).toBeNull();
  });

  it("passes the environment and the stderr output on", async () => {
    const chunks: string[] = [];
    const log = join(dir, "env.log");
    const c = new LspClient({
      program: "sh",
      args: ["-c", 'echo "from $LSP_TEST_MARK" >&2; exec python3 "$@"', "sh", ...fakeServerArgs("--log", log)],
      cwd: dir,
      env: { LSP_TEST_MARK: "env-ok" },
      onStderr: (chunk) => chunks.push(chunk),
    });
    clients.push(c);
    await c.start();
    await c.notify("initialized", {});
    expect(await c.request("test/echo", {})).toMatchObject({ id: 1 });
    await vi.waitFor(() => expect(chunks.join("")).toContain("from env-ok"), WAIT);
    expect(readServerLog(log).map((m) => m.method)).toEqual(["initialized", "test/echo"]);
    await c.stop();
    await exited(c);
  });

  it("stop on a client that never started, or a second stop, does nothing", async () => {
    const c = client();
    await c.stop();
    expect(c.stopped).toBe(false);
    await c.start();
    await c.stop();
    await c.stop();
    expect(c.stopped).toBe(true);
  });
});
