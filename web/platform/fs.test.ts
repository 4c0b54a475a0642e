import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn((_cmd: string, _args?: Record<string, unknown>) => Promise.resolve<unknown>(null));
vi.mock("./ipc", () => ({ invoke }));

const fs = await import("./fs");

describe("fs", () => {
  beforeEach(() => {
    invoke.mockReset();
  });

  it("encodes and decodes bytes as Base64 without losing any value", () => {
    const all = new Uint8Array(256).map((_, i) => i);
    const big = new Uint8Array(70_000).map((_, i) => (i * 7) & 0xff);
    for (const bytes of [new Uint8Array(0), all, big]) {
      const text = fs.bytesToBase64(bytes);
      expect(fs.base64ToBytes(text)).toEqual(bytes);
    }
    expect(fs.bytesToBase64(new Uint8Array([104, 105]))).toBe("aGk=");
  });

  it("readFile answers the host's Base64 text as bytes", async () => {
    invoke.mockResolvedValueOnce("AAEC/w==");
    await expect(fs.readFile("/d/kelvro/a.bin")).resolves.toEqual(new Uint8Array([0, 1, 2, 255]));
    expect(invoke).toHaveBeenCalledWith("plugin:fs|read_file", { path: "/d/kelvro/a.bin" });
  });

  it.each([
    ["exists", () => fs.exists("/p"), "exists", { path: "/p" }],
    ["mkdir", () => fs.mkdir("/p", { recursive: true }), "mkdir", { path: "/p", recursive: true }],
    ["readDir", () => fs.readDir("/p"), "read_dir", { path: "/p" }],
    ["readTextFile", () => fs.readTextFile("/p"), "read_text_file", { path: "/p" }],
    ["writeFile", () => fs.writeFile("/p", new Uint8Array([104, 105])), "write_file", { path: "/p", data: "aGk=", append: false }],
    ["writeTextFile", () => fs.writeTextFile("/p", "文", { append: true }), "write_text_file", { path: "/p", contents: "文", append: true }],
    ["remove", () => fs.remove("/p"), "remove", { path: "/p", recursive: false }],
    ["rename", () => fs.rename("/a", "/b"), "rename", { oldPath: "/a", newPath: "/b" }],
    ["copyFile", () => fs.copyFile("/a", "/b"), "copy_file", { fromPath: "/a", toPath: "/b" }],
    ["copyFile toScope", () => fs.copyFile("/w/a", "/b", { workdir: "/w", noLinks: true, toScope: true }), "copy_file", { fromPath: "/w/a", toPath: "/b", workdir: "/w", noLinks: true, toScope: true }],
    ["copyFileHashed", () => fs.copyFileHashed("/a", "/b"), "copy_file", { fromPath: "/a", toPath: "/b", digest: "sha256" }],
    ["stat", () => fs.stat("/p"), "stat", { path: "/p" }],
  ])("%s sends its arguments", async (_name, call, cmd, args) => {
    await call();
    expect(invoke).toHaveBeenCalledWith(`plugin:fs|${cmd}`, args);
  });

  it("a streamed write sends its chunks one at a time, in order, then closes", async () => {
    const pending: Array<() => void> = [];
    invoke.mockImplementation((cmd: string) =>
      cmd === "plugin:fs|open" ? Promise.resolve(7) : new Promise<unknown>((r) => pending.push(() => r(null))),
    );
    const w = await fs.create("/d/kelvro/x.tmp");
    const a = w.write(new Uint8Array([1]));
    const b = w.write(new Uint8Array([2]));
    const c = w.close();
    await Promise.resolve();
    expect(invoke).toHaveBeenCalledTimes(2); // open, first chunk: the second waits for the first
    while (pending.length > 0 || invoke.mock.calls.length < 4) {
      pending.shift()?.();
      await new Promise((r) => setTimeout(r, 0));
    }
    await Promise.all([a, b, c]);
    expect(invoke.mock.calls.map((call) => call[1])).toEqual([
      { path: "/d/kelvro/x.tmp", append: false },
      { rid: 7, data: "AQ==" },
      { rid: 7, data: "Ag==" },
      { rid: 7, close: true },
    ]);
    await expect(w.write(new Uint8Array([3]))).rejects.toBe("file handle 7 is closed");
  });

  it("after a failed chunk, later chunks fail the same way and close still releases the handle", async () => {
    invoke.mockResolvedValueOnce(3);
    const w = await fs.create("/d/kelvro/x.tmp");
    invoke.mockRejectedValueOnce("failed to write '/d/kelvro/x.tmp': No space left on device (os error 28)");
    invoke.mockResolvedValue(null);
    const first = w.write(new Uint8Array([1]));
    const second = w.write(new Uint8Array([2]));
    await expect(first).rejects.toMatch(/No space left/);
    await expect(second).rejects.toMatch(/No space left/);
    await expect(w.close()).resolves.toBeNull();
    expect(invoke.mock.calls.map((call) => call[0])).toEqual(["plugin:fs|open", "plugin:fs|write", "plugin:fs|write"]);
    expect(invoke.mock.calls[2]?.[1]).toEqual({ rid: 3, close: true });
  });
});
