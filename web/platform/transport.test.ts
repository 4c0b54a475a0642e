// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Channel } from "./channel";
import { IpcClient } from "./ipc";
import {
  TEXT_CONNECT_FAILED,
  TEXT_DISCONNECTED,
  TEXT_NO_HOST,
  connectWebKit,
  textUndecodable,
  connectWebSocket,
  selectTransport,
  type HostWindow,
  type SocketLike,
  BINARY_FRAME_FROM,
  wireFrame,
} from "./transport";

/** A WebSocket stand-in that the test opens, feeds and closes by hand. */
class FakeSocket implements SocketLike {
  static last: FakeSocket | null = null;
  onopen: SocketLike["onopen"] = null;
  onmessage: SocketLike["onmessage"] = null;
  onclose: SocketLike["onclose"] = null;
  onerror: SocketLike["onerror"] = null;
  /** The texts sent, binary messages decoded from their UTF-8. */
  readonly sent: string[] = [];
  readonly kinds: ("text" | "binary")[] = [];
  constructor(readonly url: string) {
    FakeSocket.last = this;
  }
  send(data: string | Uint8Array): void {
    this.kinds.push(typeof data === "string" ? "text" : "binary");
    this.sent.push(typeof data === "string" ? data : new TextDecoder("utf-8", { fatal: true }).decode(data));
  }
  open(): void {
    this.onopen?.(new Event("open"));
  }
  deliver(data: unknown): void {
    this.onmessage?.(new MessageEvent("message", { data }));
  }
  drop(): void {
    this.onerror?.(new Event("error"));
    this.onclose?.(new CloseEvent("close"));
  }
}

function socketClient() {
  const client = new IpcClient((sink) => connectWebSocket("ws://127.0.0.1:1/ipc?token=t", sink, FakeSocket));
  const socket = FakeSocket.last!;
  return { client, socket };
}

async function rejection(p: Promise<unknown>): Promise<unknown> {
  return p.then(
    () => "resolved",
    (e: unknown) => e,
  );
}

describe("WebSocket transport", () => {
  it("fails the calls a message it cannot decode answered, and goes on with the next", async () => {
    const { client, socket } = socketClient();
    socket.open();
    const big = client.invoke("plugin:fs|read_text_file", { path: "/x" });
    const other = client.invoke("greet", { name: "b" });
    const [first, second] = socket.sent.map((t) => (JSON.parse(t) as { id: number }).id);
    // Cut short, as a message too large for the page arrives; its text holds a string that
    // looks like another answer, escaped as JSON escapes it.
    const cut = `[{"id":${first},"ok":true,"value":"\\"{\\"id\\":${second},\\"ok\\":true}...`;
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    socket.deliver(cut);
    expect(await rejection(big)).toBe(textUndecodable(cut.length));
    socket.deliver(JSON.stringify({ id: second, ok: true, value: "hi" }));
    expect(await other).toBe("hi");
  });

  it("queues requests until the socket opens, then sends them in call order", async () => {
    const { client, socket } = socketClient();
    const a = client.invoke("greet", { name: "a" });
    const b = client.invoke("greet", { name: "b" });
    expect(socket.sent).toEqual([]);
    socket.open();
    expect(socket.sent.map((t) => JSON.parse(t))).toEqual([
      { id: 1, cmd: "greet", args: { name: "a" } },
      { id: 2, cmd: "greet", args: { name: "b" } },
    ]);
    const c = client.invoke("greet", { name: "c" });
    expect(socket.sent).toHaveLength(3);
    socket.deliver(JSON.stringify({ id: 2, ok: true, value: "B" }));
    socket.deliver(JSON.stringify([
      { id: 3, ok: false, error: "C failed" },
      { id: 1, ok: true, value: "A" },
    ]));
    await expect(a).resolves.toBe("A");
    await expect(b).resolves.toBe("B");
    expect(await rejection(c)).toBe("C failed");
  });

  it("sends a large request as a binary message of its UTF-8 bytes, a small one as text", () => {
    expect(typeof wireFrame("x".repeat(BINARY_FRAME_FROM - 1))).toBe("string");
    const { client, socket } = socketClient();
    const text = "第 1 条消息。".repeat(BINARY_FRAME_FROM / 4);
    void client.invoke("plugin:sql|batch", { text });
    socket.open();
    void client.invoke("greet", { name: "a" });
    void client.invoke("plugin:sql|batch", { text: "x".repeat(BINARY_FRAME_FROM) });
    expect(socket.kinds).toEqual(["binary", "text", "binary"]);
    expect(JSON.parse(socket.sent[0]!)).toEqual({ id: 1, cmd: "plugin:sql|batch", args: { text } });
    expect(JSON.parse(socket.sent[1]!)).toEqual({ id: 2, cmd: "greet", args: { name: "a" } });
  });

  it("ignores messages that are not JSON text", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { client, socket } = socketClient();
    socket.open();
    const p = client.invoke("x");
    socket.deliver("{not json");
    socket.deliver(new ArrayBuffer(4));
    socket.deliver('{"id":1,"ok":true,"value":1}');
    await expect(p).resolves.toBe(1);
    expect(warn).toHaveBeenCalledTimes(2);
  });

  it("rejects queued requests when the socket never opens", async () => {
    const { client, socket } = socketClient();
    const p = client.invoke("x");
    socket.drop();
    expect(await rejection(p)).toBe(TEXT_CONNECT_FAILED);
    expect(socket.sent).toEqual([]);
  });

  it("rejects waiting and later requests once an open socket closes", async () => {
    const { client, socket } = socketClient();
    socket.open();
    const p = client.invoke("x");
    socket.drop();
    expect(await rejection(p)).toBe(TEXT_DISCONNECTED);
    expect(await rejection(client.invoke("y"))).toBe(TEXT_DISCONNECTED);
    expect(socket.sent).toHaveLength(1);
  });
});

// How the host hands a batch of frames to each transport: as the argument of one script
// evaluation, or as the JSON text of one WebSocket message.
const batchTransports = [
  {
    kind: "webkit",
    connect() {
      const client = new IpcClient(() => connectWebKit({ postMessage: () => undefined }));
      return (frames: unknown[]) => client.receive(frames);
    },
  },
  {
    kind: "websocket",
    connect() {
      const { socket } = socketClient();
      socket.open();
      return (frames: unknown[]) => socket.deliver(JSON.stringify(frames));
    },
  },
];

describe.each(batchTransports)("batched channel messages ($kind)", ({ connect }) => {
  it("10,000 messages over two channels arrive complete and in order on each", () => {
    const deliver = connect();
    const got = new Map<string, number[]>([
      ["a", []],
      ["b", []],
    ]);
    const a = new Channel<number>((m) => got.get("a")!.push(m));
    const b = new Channel<number>((m) => got.get("b")!.push(m));
    // Interleaved unevenly, in batches of 1 to 499 frames.
    const frames: unknown[] = [];
    for (let i = 0, na = 0, nb = 0; i < 10_000; i++) {
      if (i % 3 === 0) frames.push({ channel: b.id, message: nb++ });
      else frames.push({ channel: a.id, message: na++ });
    }
    for (let at = 0, size = 1; at < frames.length; at += size, size = (size * 7 + 3) % 499 || 1) {
      deliver(frames.slice(at, at + size));
    }
    const na = frames.filter((f) => (f as { channel: number }).channel === a.id).length;
    expect(got.get("a")).toEqual(Array.from({ length: na }, (_, i) => i));
    expect(got.get("b")).toEqual(Array.from({ length: 10_000 - na }, (_, i) => i));
  });

  it("a channel closed while its batch is handed out gets nothing after its close", () => {
    const deliver = connect();
    const got: string[] = [];
    const closing = new Channel<string>((m) => {
      got.push(`closing:${m}`);
      if (m === "2") closing.close();
    });
    const other = new Channel<string>((m) => got.push(`other:${m}`));
    deliver(
      ["1", "2", "3", "4"].flatMap((m) => [
        { channel: closing.id, message: m },
        { channel: other.id, message: m },
      ]),
    );
    deliver([{ channel: closing.id, message: "5" }]);
    expect(got).toEqual(["closing:1", "other:1", "closing:2", "other:2", "other:3", "other:4"]);
  });
});

describe("selectTransport", () => {
  const win = (href: string, extra: Partial<HostWindow> = {}): HostWindow => {
    const url = new URL(href);
    return { location: { href, protocol: url.protocol, host: url.host }, ...extra };
  };

  it("prefers the window's script message handler", () => {
    const postMessage = vi.fn();
    const factory = selectTransport(win("http://127.0.0.1:5000/?token=abc", { webkit: { messageHandlers: { kelvro: { postMessage } } } }));
    const transport = factory!({ receive: () => undefined, closed: () => undefined });
    expect(transport.kind).toBe("webkit");
    transport.send("frame");
    expect(postMessage).toHaveBeenCalledWith("frame");
  });

  it.each([
    ["http://127.0.0.1:5000/?token=abc", "ws://127.0.0.1:5000/ipc?token=abc"],
    ["http://127.0.0.1:5000/index.html?x=1&token=a%2Bb%20c", "ws://127.0.0.1:5000/ipc?token=a%2Bb%20c"],
    ["https://localhost:8443/?token=t", "wss://localhost:8443/ipc?token=t"],
  ])("opens the headless socket for %s", (href, expected) => {
    const factory = selectTransport(win(href), FakeSocket);
    const transport = factory!({ receive: () => undefined, closed: () => undefined });
    expect(transport.kind).toBe("websocket");
    expect(FakeSocket.last?.url).toBe(expected);
  });

  it.each([
    "http://127.0.0.1:5000/",
    "http://127.0.0.1:5000/?token=",
    "file:///tmp/index.html?token=abc",
    "kelvro://localhost/index.html",
  ])("finds no host for %s", (href) => {
    expect(selectTransport(win(href))).toBeNull();
  });
});

describe("page connection", () => {
  beforeEach(() => {
    vi.resetModules();
    delete window.webkit;
    delete window.__KELVRO__;
    delete window.__kelvroInvoke;
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    window.history.replaceState(null, "", "/");
  });

  it("in the application window posts requests and takes answers through window.__KELVRO__", async () => {
    const posted: string[] = [];
    window.webkit = { messageHandlers: { kelvro: { postMessage: (t: string) => posted.push(t) } } };
    const { invoke, transportKind } = await import("./ipc");
    expect(typeof window.__KELVRO__?.receive).toBe("function");
    expect(transportKind()).toBe("webkit");
    expect(window.__kelvroInvoke).toBeUndefined();

    const p = invoke("greet", { name: "a" });
    const frame = JSON.parse(posted[0]!) as { id: number };
    window.__KELVRO__!.receive([{ id: frame.id, ok: true, value: "hi a" }]);
    await expect(p).resolves.toBe("hi a");
  });

  it("keeps an object the host put at window.__KELVRO__ and adds receive to it", async () => {
    const existing = { receive: () => undefined, other: 1 };
    window.__KELVRO__ = existing;
    await import("./ipc");
    expect(window.__KELVRO__).toBe(existing);
    expect(existing.receive).not.toBe(undefined);
  });

  it("under kelvro-headless connects to /ipc with the page's token and offers invoke to browser tests", async () => {
    window.history.replaceState(null, "", "/?token=secret");
    vi.stubGlobal("WebSocket", FakeSocket);
    const { invoke, transportKind } = await import("./ipc");
    expect(transportKind()).toBe("websocket");
    expect(FakeSocket.last?.url).toBe(`ws://${window.location.host}/ipc?token=secret`);
    expect(typeof window.__kelvroInvoke).toBe("function");

    const p = window.__kelvroInvoke!("greet", { name: "b" });
    FakeSocket.last!.open();
    const frame = JSON.parse(FakeSocket.last!.sent[0]!) as { id: number; cmd: string };
    expect(frame.cmd).toBe("greet");
    FakeSocket.last!.deliver(JSON.stringify({ id: frame.id, ok: true, value: "hi b" }));
    await expect(p).resolves.toBe("hi b");
    expect(invoke).toBeTypeOf("function");
  });

  it("without a host rejects every call with the Chinese explanation", async () => {
    const { invoke, transportKind } = await import("./ipc");
    expect(transportKind()).toBeNull();
    expect(await rejection(invoke("greet", { name: "x" }))).toBe(TEXT_NO_HOST);
  });
});
