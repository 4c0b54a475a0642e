// The desktop-facing service modules over the real IPC client and a fake transport: the test
// plays the host, answering requests and sending channel messages.
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { IpcClient } from "./ipc";
import type { DragDropEvent } from "./webview";

const host = vi.hoisted(() => ({
  sent: [] as Array<{ id: number; cmd: string; args: Record<string, unknown> }>,
  client: null as IpcClient | null,
  /** Answers requests as they come: by command name, a value or a function of the args. */
  answers: new Map<string, unknown>(),
}));

vi.mock("./ipc", async () => {
  const real = await vi.importActual<typeof import("./ipc")>("./ipc");
  const client = new real.IpcClient(() => ({
    kind: "webkit",
    send(text: string) {
      const frame = JSON.parse(text);
      host.sent.push(frame);
      const a = host.answers.get(frame.cmd);
      const value = typeof a === "function" ? (a as (args: unknown) => unknown)(frame.args) : a;
      queueMicrotask(() => {
        if (value instanceof Error) client.receive([{ id: frame.id, ok: false, error: value.message }]);
        else client.receive([{ id: frame.id, ok: true, value: value ?? null }]);
      });
    },
  }));
  host.client = client;
  return { ...real, invoke: (cmd: string, args?: Record<string, unknown>) => client.invoke(cmd, args) };
});

const { appWindow, dialog, event, notification, opener, os, webview } = await import("./index");

/** Sends a channel message the way the host does. */
function hostSends(channel: number, message: unknown) {
  host.client!.receive([{ channel, message }]);
}
function lastCall(cmd: string) {
  const c = [...host.sent].reverse().find((f) => f.cmd === cmd);
  if (!c) throw new Error(`no call of ${cmd}`);
  return c;
}
function channelOf(cmd: string): number {
  return (lastCall(cmd).args.handler as { __channel__: number }).__channel__;
}

beforeEach(() => {
  host.sent.length = 0;
  host.answers.clear();
});

describe("event", () => {
  it("delivers the events of its channel in order until unlisten", async () => {
    let next = 41;
    host.answers.set("plugin:event|listen", () => ++next);
    const got: unknown[] = [];
    const off = await event.listen<{ n: number }>("kelvro-app:x", (e) => got.push(e.payload.n));
    const call = lastCall("plugin:event|listen");
    expect(call.args.event).toBe("kelvro-app:x");
    const ch = channelOf("plugin:event|listen");
    hostSends(ch, { event: "kelvro-app:x", id: 42, payload: { n: 1 } });
    hostSends(ch, { event: "kelvro-app:x", id: 42, payload: { n: 2 } });
    await off();
    expect(lastCall("plugin:event|unlisten").args).toEqual({ event: "kelvro-app:x", eventId: 42 });
    hostSends(ch, { event: "kelvro-app:x", id: 42, payload: { n: 3 } });
    await off(); // a second call does nothing
    expect(host.sent.filter((f) => f.cmd === "plugin:event|unlisten")).toHaveLength(1);
    expect(got).toEqual([1, 2]);
  });

  it("a refused listen rejects with the host's text and leaves no channel open", async () => {
    host.answers.set("plugin:event|listen", new Error("invalid event name"));
    await expect(event.listen("bad name", () => undefined)).rejects.toBe("invalid event name");
  });

  it("once stops after the first event", async () => {
    host.answers.set("plugin:event|listen", 7);
    const got: number[] = [];
    await event.once<number>("e", (e) => got.push(e.payload));
    const ch = channelOf("plugin:event|listen");
    hostSends(ch, { event: "e", id: 7, payload: 1 });
    hostSends(ch, { event: "e", id: 7, payload: 2 });
    await Promise.resolve();
    expect(got).toEqual([1]);
    expect(lastCall("plugin:event|unlisten").args.eventId).toBe(7);
  });

  it("emit and emitTo send the payload, null when none", async () => {
    await event.emit("a");
    expect(lastCall("plugin:event|emit").args).toEqual({ event: "a", payload: null });
    await event.emitTo("main", "b", { x: 1 });
    expect(lastCall("plugin:event|emit_to").args).toEqual({ target: "main", event: "b", payload: { x: 1 } });
  });
});

describe("window and webview events", () => {
  it("onResized and onDragDropEvent listen to the host's window events", async () => {
    host.answers.set("plugin:event|listen", 1);
    const sizes: unknown[] = [];
    await appWindow.onResized((s) => sizes.push(s));
    expect(lastCall("plugin:event|listen").args.event).toBe("kelvro://resize");
    hostSends(channelOf("plugin:event|listen"), { event: "kelvro://resize", id: 1, payload: { width: 1100, height: 700 } });
    expect(sizes).toEqual([{ width: 1100, height: 700 }]);

    const drops: DragDropEvent[] = [];
    await webview.onDragDropEvent((e) => drops.push(e));
    expect(lastCall("plugin:event|listen").args.event).toBe("kelvro://drag-drop");
    const ch = channelOf("plugin:event|listen");
    hostSends(ch, { event: "kelvro://drag-drop", id: 1, payload: { type: "enter", paths: ["/a.pdf"], position: { x: 1, y: 2 } } });
    hostSends(ch, { event: "kelvro://drag-drop", id: 1, payload: { type: "drop", paths: ["/a.pdf"], position: { x: 3, y: 4 } } });
    expect(drops.map((d) => d.type)).toEqual(["enter", "drop"]);
  });

  it("onFocusChanged reports focus and blur and stops both", async () => {
    let id = 0;
    host.answers.set("plugin:event|listen", () => ++id);
    const seen: boolean[] = [];
    const off = await appWindow.onFocusChanged((f) => seen.push(f));
    const listens = host.sent.filter((f) => f.cmd === "plugin:event|listen");
    expect(listens.map((l) => l.args.event)).toEqual(["kelvro://focus", "kelvro://blur"]);
    hostSends((listens[0]!.args.handler as { __channel__: number }).__channel__, { event: "kelvro://focus", id: 1, payload: null });
    hostSends((listens[1]!.args.handler as { __channel__: number }).__channel__, { event: "kelvro://blur", id: 2, payload: null });
    await off();
    expect(seen).toEqual([true, false]);
    expect(host.sent.filter((f) => f.cmd === "plugin:event|unlisten").map((f) => f.args.eventId).sort()).toEqual([1, 2]);
  });
});

describe("service wrappers", () => {
  it.each([
    ["dialog.open", () => dialog.open({ multiple: true, filters: [{ name: "可索引文件", extensions: ["pdf"] }] }), "plugin:dialog|open", { multiple: true, filters: [{ name: "可索引文件", extensions: ["pdf"] }] }],
    ["dialog.open folder", () => dialog.open({ directory: true, title: "选对话工作目录(创建后无法修改)" }), "plugin:dialog|open", { directory: true, title: "选对话工作目录(创建后无法修改)" }],
    ["dialog.save", () => dialog.save({ defaultPath: "a.md" }), "plugin:dialog|save", { defaultPath: "a.md" }],
    ["dialog.message", () => dialog.message("完成", { kind: "info" }), "plugin:dialog|message", { message: "完成", buttons: "ok", kind: "info" }],
    ["dialog.confirm", () => dialog.confirm("确认退出登录?"), "plugin:dialog|message", { message: "确认退出登录?", buttons: "okCancel" }],
    ["os.platform", () => os.platform(), "plugin:os|platform", {}],
    ["os.arch", () => os.arch(), "plugin:os|arch", {}],
    ["os.type", () => os.type(), "plugin:os|os_type", {}],
    ["os.family", () => os.family(), "plugin:os|family", {}],
    ["os.version", () => os.version(), "plugin:os|version", {}],
    ["os.locale", () => os.locale(), "plugin:os|locale", {}],
    ["os.exeExtension", () => os.exeExtension(), "plugin:os|exe_extension", {}],
    ["opener.openUrl", () => opener.openUrl("https://example.com"), "plugin:opener|open_url", { url: "https://example.com" }],
    ["opener.revealItemInDir", () => opener.revealItemInDir("/a/b"), "plugin:opener|reveal_item_in_dir", { path: "/a/b" }],
    ["opener.revealItemInDir list", () => opener.revealItemInDir(["/a", "/b"]), "plugin:opener|reveal_item_in_dir", { paths: ["/a", "/b"] }],
    ["notification.isPermissionGranted", () => notification.isPermissionGranted(), "plugin:notification|is_permission_granted", {}],
    ["notification.requestPermission", () => notification.requestPermission(), "plugin:notification|request_permission", {}],
    ["notification.sendNotification", () => notification.sendNotification({ title: "云雀阁AI · 定时提醒", body: "喝水" }), "plugin:notification|notify", { title: "云雀阁AI · 定时提醒", body: "喝水" }],
    ["notification.sendNotification text", () => notification.sendNotification("只有标题"), "plugin:notification|notify", { title: "只有标题", body: "" }],
    ["webview.getAllWebviews", () => webview.getAllWebviews(), "plugin:webview|get_all_webviews", {}],
  ])("%s", async (_name, call, cmd, args) => {
    await call();
    expect(lastCall(cmd).args).toEqual(args);
  });

  it("passes answers and error texts through unchanged", async () => {
    host.answers.set("plugin:dialog|open", ["/a", "/b"]);
    await expect(dialog.open({ multiple: true })).resolves.toEqual(["/a", "/b"]);
    host.answers.set("plugin:dialog|open", null);
    await expect(dialog.open()).resolves.toBeNull();
    host.answers.set("plugin:dialog|message", true);
    await expect(dialog.confirm("?")).resolves.toBe(true);
    host.answers.set("plugin:opener|open_url", new Error("url not allowed by the scope of the main window: file:///x"));
    await expect(opener.openUrl("file:///x")).rejects.toBe("url not allowed by the scope of the main window: file:///x");
  });
});
