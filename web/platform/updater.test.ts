import { describe, expect, it, vi } from "vitest";

const invoke = vi.fn((_cmd: string, _args?: Record<string, unknown>) => Promise.resolve<unknown>(null));
vi.mock("./ipc", () => ({ invoke }));

const { updater, secrets } = await import("./index");
const { deliverChannelMessage } = await import("./channel");

describe("updater", () => {
  it("check answers null without an update", async () => {
    invoke.mockResolvedValueOnce(null);
    await expect(updater.check()).resolves.toBeNull();
    expect(invoke).toHaveBeenLastCalledWith("plugin:updater|check", {});
  });

  it("downloads with progress events on a channel, then installs", async () => {
    invoke.mockResolvedValueOnce({ version: "0.1.17", currentVersion: "0.1.16", date: null, body: "notes", rid: 3 });
    const update = (await updater.check())!;
    expect(update.version).toBe("0.1.17");
    expect(update.body).toBe("notes");

    const events: unknown[] = [];
    invoke.mockImplementationOnce((_cmd, args) => {
      const channel = (args!.onEvent as { id: number }).id;
      deliverChannelMessage(channel, { event: "Started", data: { contentLength: 10 } });
      deliverChannelMessage(channel, { event: "Progress", data: { chunkLength: 10 } });
      deliverChannelMessage(channel, { event: "Finished" });
      return Promise.resolve(null);
    });
    await update.download((e) => events.push(e));
    expect(invoke.mock.lastCall![0]).toBe("plugin:updater|download");
    expect(invoke.mock.lastCall![1]).toMatchObject({ rid: 3 });
    expect(events).toEqual([
      { event: "Started", data: { contentLength: 10 } },
      { event: "Progress", data: { chunkLength: 10 } },
      { event: "Finished" },
    ]);

    invoke.mockRejectedValueOnce("更新包签名校验失败:the signature does not match the data");
    await expect(update.install()).rejects.toBe("更新包签名校验失败:the signature does not match the data");
    expect(invoke).toHaveBeenLastCalledWith("plugin:updater|install", { rid: 3 });
  });
});

describe("secrets", () => {
  it.each([
    ["get", () => secrets.get("weather", "apiKey"), "plugin:secrets|get", { service: "weather", key: "apiKey" }],
    ["set", () => secrets.set("weather", "apiKey", "v"), "plugin:secrets|set", { service: "weather", key: "apiKey", value: "v" }],
    ["remove", () => secrets.remove("weather", "apiKey"), "plugin:secrets|delete", { service: "weather", key: "apiKey" }],
  ])("%s calls %s", async (_n, call, cmd, args) => {
    await call();
    expect(invoke).toHaveBeenLastCalledWith(cmd, args);
  });
});
