import { afterEach, describe, expect, it, vi } from "vitest";
import { Channel } from "./channel";
import { IpcClient } from "./ipc";
import { TEXT_CONNECT_FAILED, TEXT_DISCONNECTED, TEXT_NO_HOST, type TransportSink } from "./transport";

/** A transport that records what the page sends and lets the test play the host. */
function fakeHost() {
  const sent: Array<{ id: number; cmd: string; args: Record<string, unknown> }> = [];
  const raw: string[] = [];
  let sink!: TransportSink;
  let failSend: string | null = null;
  const client = new IpcClient((s) => {
    sink = s;
    return {
      kind: "webkit",
      send(text) {
        if (failSend !== null) throw new Error(failSend);
        raw.push(text);
        sent.push(JSON.parse(text));
      },
    };
  });
  return {
    client,
    sent,
    raw,
    answer: (id: number, value: unknown) => client.receive([{ id, ok: true, value }]),
    fail: (id: number, error: string) => client.receive([{ id, ok: false, error }]),
    closeTransport: (reason: string) => sink.closed(reason),
    failSendsWith: (text: string) => {
      failSend = text;
    },
  };
}

/** Settles a promise into a record so that a test can look at either outcome. */
async function outcome<T>(p: Promise<T>): Promise<{ value?: T; error?: unknown }> {
  try {
    return { value: await p };
  } catch (error) {
    return { error };
  }
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("invoke", () => {
  it("sends one request frame and resolves with the answer's value", async () => {
    const host = fakeHost();
    const p = host.client.invoke<string>("greet", { name: "小明" });
    expect(host.sent).toEqual([{ id: 1, cmd: "greet", args: { name: "小明" } }]);
    host.answer(1, "Hello, 小明!");
    await expect(p).resolves.toBe("Hello, 小明!");
  });

  it("sends an empty argument object when none is given, and a missing value reads as null", async () => {
    const host = fakeHost();
    const p = host.client.invoke("plugin:window|show");
    expect(host.raw[0]).toBe('{"id":1,"cmd":"plugin:window|show","args":{}}');
    host.client.receive([{ id: 1, ok: true }]);
    await expect(p).resolves.toBeNull();
  });

  it("rejects with the host's error text as a plain string", async () => {
    const host = fakeHost();
    const p = host.client.invoke("nosuch");
    host.fail(1, "Command nosuch not found");
    const { error } = await outcome(p);
    expect(error).toBe("Command nosuch not found");
    expect(typeof error).toBe("string");
  });

  it("gives every call its own id and relates answers in any order to their calls", async () => {
    const host = fakeHost();
    const calls = [0, 1, 2, 3, 4].map((n) => host.client.invoke<number>("echo", { n }));
    const ids = host.sent.map((f) => f.id);
    expect(new Set(ids).size).toBe(5);
    // Answer in reverse order, each with the number its own request carried.
    for (const frame of [...host.sent].reverse()) host.answer(frame.id, frame.args.n);
    await expect(Promise.all(calls)).resolves.toEqual([0, 1, 2, 3, 4]);
  });

  it("keeps ids unique after earlier calls are settled", async () => {
    const host = fakeHost();
    const first = host.client.invoke("a");
    host.answer(1, null);
    await first;
    void host.client.invoke("b");
    void host.client.invoke("c");
    expect(host.sent.map((f) => f.id)).toEqual([1, 2, 3]);
  });

  it("ignores answers for ids it is not waiting for and a second answer to the same call", async () => {
    const host = fakeHost();
    const p = host.client.invoke("x");
    host.answer(99, "stray");
    host.answer(1, "first");
    host.fail(1, "second");
    await expect(p).resolves.toBe("first");
  });

  it("skips malformed frames and still handles the good ones of the same batch", async () => {
    const host = fakeHost();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const p = host.client.invoke("x");
    host.client.receive([null, "text", { id: "1", ok: true, value: 1 }, { id: 1 }, { id: 1, ok: true, value: 7 }]);
    await expect(p).resolves.toBe(7);
    expect(warn).toHaveBeenCalledTimes(4);
  });

  it("takes a single frame that is not wrapped in an array", async () => {
    const host = fakeHost();
    const p = host.client.invoke("x");
    host.client.receive({ id: 1, ok: true, value: "single" });
    await expect(p).resolves.toBe("single");
  });

  it("rejects with a Chinese explanation when there is no host to reach", async () => {
    const client = new IpcClient(null);
    const { error } = await outcome(client.invoke("greet", { name: "a" }));
    expect(error).toBe(TEXT_NO_HOST);
    expect(client.transportKind).toBeNull();
  });

  it("rejects arguments that cannot become JSON without sending anything", async () => {
    const host = fakeHost();
    const { error } = await outcome(host.client.invoke("x", { big: 1n }));
    expect(typeof error).toBe("string");
    expect(error).toMatch(/^命令 x 的参数无法转换为 JSON：/);
    expect(host.sent).toEqual([]);
  });

  it("rejects with the transport's text when a frame cannot be sent", async () => {
    const host = fakeHost();
    host.failSendsWith("socket gone");
    const { error } = await outcome(host.client.invoke("x"));
    expect(error).toBe("socket gone");
  });

  it("rejects every waiting call, and every later one, when the transport closes", async () => {
    const host = fakeHost();
    const a = host.client.invoke("a");
    const b = host.client.invoke("b");
    host.closeTransport(TEXT_DISCONNECTED);
    expect((await outcome(a)).error).toBe(TEXT_DISCONNECTED);
    expect((await outcome(b)).error).toBe(TEXT_DISCONNECTED);
    expect((await outcome(host.client.invoke("c"))).error).toBe(TEXT_DISCONNECTED);
    expect(host.sent).toHaveLength(2);
  });

  it("reports a transport that cannot even be opened on every call", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const client = new IpcClient(() => {
      throw new SyntaxError("bad URL");
    });
    const result = await outcome(client.invoke("x"));
    expect(result.error).toBe(`${TEXT_CONNECT_FAILED}（bad URL）`);
    expect(error).toHaveBeenCalled();
  });
});

describe("Channel", () => {
  it("travels as {__channel__: id} inside the arguments, with a page-unique id", () => {
    const host = fakeHost();
    const a = new Channel();
    const b = new Channel();
    expect(a.id).not.toBe(b.id);
    void host.client.invoke("shell_exec", { args: { program: "ls" }, onEvent: a });
    expect(host.sent[0]?.args).toEqual({ args: { program: "ls" }, onEvent: { __channel__: a.id } });
    expect(JSON.stringify([b])).toBe(`[{"__channel__":${b.id}}]`);
  });

  it("delivers parsed messages in the order sent, also before and after the command's answer", async () => {
    const host = fakeHost();
    const got: unknown[] = [];
    const ch = new Channel<{ type: string; line?: string }>((m) => got.push(m));
    const p = host.client.invoke("shell_exec", { onEvent: ch });
    host.client.receive([
      { channel: ch.id, message: { type: "stdout", line: "1" } },
      { channel: ch.id, message: { type: "stdout", line: "2" } },
    ]);
    host.client.receive([
      { id: 1, ok: true, value: { id: 5 } },
      { channel: ch.id, message: { type: "exit" } },
    ]);
    await expect(p).resolves.toEqual({ id: 5 });
    expect(got).toEqual([{ type: "stdout", line: "1" }, { type: "stdout", line: "2" }, { type: "exit" }]);
  });

  it("drops messages for unknown or closed channels without disturbing the rest of the batch", () => {
    const host = fakeHost();
    const got: unknown[] = [];
    const open = new Channel((m) => got.push(m));
    const closed = new Channel((m) => got.push(["closed", m]));
    closed.close();
    expect(closed.closed).toBe(true);
    host.client.receive([
      { channel: 987654321, message: "nobody" },
      { channel: closed.id, message: "late" },
      { channel: open.id, message: "kept" },
    ]);
    expect(got).toEqual(["kept"]);
  });

  it("keeps messages that arrive before a handler is set and hands them over in order", () => {
    const host = fakeHost();
    const ch = new Channel<number>();
    host.client.receive([1, 2].map((message) => ({ channel: ch.id, message })));
    const got: number[] = [];
    ch.onmessage = (m) => got.push(m);
    host.client.receive([{ channel: ch.id, message: 3 }]);
    expect(got).toEqual([1, 2, 3]);
  });

  it("goes on delivering after a handler throws", () => {
    const host = fakeHost();
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const got: number[] = [];
    const ch = new Channel<number>((m) => {
      if (m === 1) throw new Error("boom");
      got.push(m);
    });
    host.client.receive([1, 2, 3].map((message) => ({ channel: ch.id, message })));
    expect(got).toEqual([2, 3]);
    expect(error).toHaveBeenCalledTimes(1);
  });
});

describe("frame limit", () => {
  it("refuses a call whose frame passes the limit without sending it, and the next calls go on", async () => {
    const raw: string[] = [];
    const client = new IpcClient(
      () => ({
        kind: "webkit",
        send(text) {
          raw.push(text);
        },
      }),
      { frameLimit: 200 },
    );
    const frameOf = (contents: string) => JSON.stringify({ id: 1, cmd: "write", args: { contents } });
    // 200 bytes exactly: sent. One more (a two-byte character in place of one): refused.
    const fits = "a".repeat(200 - frameOf("").length);
    void client.invoke("write", { contents: fits });
    expect(raw).toHaveLength(1);
    expect(new TextEncoder().encode(raw[0]).length).toBe(200);
    const over = `é${fits.slice(1)}`;
    await expect(client.invoke("write", { contents: over })).rejects.toBe(
      "命令 write 的参数过大:请求有 201 字节,超过与宿主程序之间单帧 200 字节的上限,未发送",
    );
    expect(raw).toHaveLength(1);
    void client.invoke("write", { contents: "small" });
    expect(raw).toHaveLength(2);
  });
});
