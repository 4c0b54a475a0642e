// The client's bookkeeping with the host commands replaced: what it invokes, and events that
// come at awkward moments.
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LspEvent } from "../../platform/lsp";

const host = vi.hoisted(() => ({
  lspStart: vi.fn(),
  lspSend: vi.fn(),
  lspStop: vi.fn(),
}));
vi.mock("../../platform/lsp", () => host);

const { LspClient } = await import("./client");

describe("LspClient bookkeeping", () => {
  let onEvent: (e: LspEvent) => void = () => {};
  beforeEach(() => {
    host.lspStart.mockReset().mockImplementation((_args: unknown, handler: (e: LspEvent) => void) => {
      onEvent = handler;
      return Promise.resolve({ id: 7 });
    });
    host.lspSend.mockReset().mockResolvedValue(undefined);
    host.lspStop.mockReset().mockRejectedValue("gone");
  });

  it("stop before start or a second time invokes nothing; a failing lsp_stop is swallowed", async () => {
    const c = new LspClient({ program: "p", args: [], cwd: "/w" });
    await c.stop();
    expect(host.lspStop).not.toHaveBeenCalled();
    await c.start();
    await c.stop();
    await c.stop();
    expect(host.lspStop).toHaveBeenCalledExactlyOnceWith(7);
  });

  it("sends the start record without env when none is given, with it otherwise", async () => {
    await new LspClient({ program: "p", args: ["a"], cwd: "/w" }).start();
    await new LspClient({ program: "p", args: [], cwd: "/w", env: { A: "1" } }).start();
    expect(host.lspStart.mock.calls.map((call) => call[0] as unknown)).toEqual([
      { program: "p", args: ["a"], cwd: "/w" },
      { program: "p", args: [], cwd: "/w", env: { A: "1" } },
    ]);
  });

  it("writes requests and notifications with their keys in order", async () => {
    const c = new LspClient({ program: "p", args: [], cwd: "/w" });
    await c.start();
    const answer = c.request("m", { a: 1 });
    await c.notify("n", {});
    onEvent({ type: "message", json: '{"jsonrpc":"2.0","id":1,"result":null}' });
    await expect(answer).resolves.toBeNull();
    expect(host.lspSend.mock.calls).toEqual([
      [7, '{"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1}}'],
      [7, '{"jsonrpc":"2.0","method":"n","params":{}}'],
    ]);
  });

  it("a request whose send fails rejects with the host's text and leaves nothing pending", async () => {
    host.lspSend.mockRejectedValueOnce("写 header 失败: Broken pipe");
    const c = new LspClient({ program: "p", args: [], cwd: "/w" });
    await c.start();
    await expect(c.request("m", {})).rejects.toBe("写 header 失败: Broken pipe");
    expect(c.pending.size).toBe(0);
  });

  it("drops an unparsable or empty message with a warning and keeps going", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const notes = vi.fn();
    const c = new LspClient({ program: "p", args: [], cwd: "/w", onNotification: notes });
    await c.start();
    onEvent({ type: "message", json: "{not json" + "x".repeat(300) });
    onEvent({ type: "message", json: "" });
    onEvent({ type: "message", json: '{"jsonrpc":"2.0","method":"note","params":[1]}' });
    expect(warn).toHaveBeenCalledOnce();
    expect(warn.mock.calls[0]![0]).toBe("[LspClient] 解析失败");
    expect((warn.mock.calls[0]![2] as string).length).toBe(200);
    expect(notes).toHaveBeenCalledExactlyOnceWith("note", [1]);
  });

  it("an exit that arrives before the start's answer leaves the client stopped", async () => {
    host.lspStart.mockImplementationOnce((_args: unknown, handler: (e: LspEvent) => void) => {
      handler({ type: "exit", code: 3 });
      return Promise.resolve({ id: 9 });
    });
    const onExit = vi.fn();
    const c = new LspClient({ program: "p", args: [], cwd: "/w", onExit });
    await c.start();
    expect(onExit).toHaveBeenCalledExactlyOnceWith(3);
    expect(c.serverId).toBeNull();
    await expect(c.request("m", {})).rejects.toThrow("LspClient 未启动");
  });

  it("a stopped client refuses with its own text while the id is still set", async () => {
    const c = new LspClient({ program: "p", args: [], cwd: "/w" });
    await c.start();
    c.stopped = true;
    await expect(c.request("m", {})).rejects.toThrow("LspClient 已停止");
  });
});
