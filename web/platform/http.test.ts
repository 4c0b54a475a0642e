import { describe, expect, it, vi } from "vitest";

const invoke = vi.fn((_cmd: string, _args?: Record<string, unknown>) => Promise.resolve<unknown>(null));
vi.mock("./ipc", () => ({ invoke }));

const { createFetch, serviceTransport, KeptText, TextPieces } = await import("./http");
import type { FetchHead, FetchRequest, HttpTransport } from "./http";
import { deferred, type Deferred } from "../test/deferred";

const enc = (s: string) => new TextEncoder().encode(s);

/** A host that answers each body read from a queue the test fills piece by piece. */
class FakeHost implements HttpTransport {
  requests: FetchRequest[] = [];
  calls: string[] = [];
  head: FetchHead = { status: 200, statusText: "OK", headers: [["Content-Type", "text/event-stream"]], url: "", rid: 1 };
  sendGate: Deferred<FetchHead> | null = null;
  sendError: unknown = null;
  reads: Deferred<{ bytes: Uint8Array; done: boolean }>[] = [];
  readWaiters: (() => void)[] = [];

  open(r: FetchRequest) {
    this.requests.push(r);
    this.calls.push("open");
    this.head.url = r.url;
    return Promise.resolve(1);
  }
  send(rid: number) {
    this.calls.push(`send ${rid}`);
    if (this.sendError !== null) return Promise.reject(this.sendError);
    if (this.sendGate) return this.sendGate.promise;
    return Promise.resolve(this.head);
  }
  read(rid: number) {
    this.calls.push(`read ${rid}`);
    const d = deferred<{ bytes: Uint8Array; done: boolean }>();
    this.reads.push(d);
    this.readWaiters.splice(0).forEach((w) => w());
    return d.promise;
  }
  cancel(rid: number) {
    this.calls.push(`cancel ${rid}`);
    return Promise.resolve();
  }
  cancelBody(rid: number) {
    this.calls.push(`cancelBody ${rid}`);
    return Promise.resolve();
  }
  /** Waits for the page's next read and answers it. */
  async deliver(text: string, done = false) {
    while (!this.reads.some((r) => !(r as { used?: boolean }).used)) {
      await new Promise<void>((res) => this.readWaiters.push(res));
    }
    const next = this.reads.find((r) => !(r as { used?: boolean }).used)!;
    (next as { used?: boolean }).used = true;
    next.resolve({ bytes: enc(text), done });
  }
  async fail(message: string) {
    while (!this.reads.some((r) => !(r as { used?: boolean }).used)) {
      await new Promise<void>((res) => this.readWaiters.push(res));
    }
    const next = this.reads.find((r) => !(r as { used?: boolean }).used)!;
    (next as { used?: boolean }).used = true;
    next.reject(message);
  }
}

describe("http.fetch", () => {
  it("answers a Response-like reply whose body streams piece by piece", async () => {
    const host = new FakeHost();
    const res = await createFetch(host)("https://api.example/api/aiproxy/stream", {
      method: "post",
      headers: { Accept: "text/event-stream", Authorization: "Bearer t" },
      body: '{"a":1}',
    });
    expect(host.requests[0]).toMatchObject({
      method: "POST",
      url: "https://api.example/api/aiproxy/stream",
      redirect: "follow",
    });
    expect(host.requests[0]!.body).toBe('{"a":1}');
    expect(new Map(host.requests[0]!.headers).get("content-type")).toBe("text/plain;charset=UTF-8");
    expect(res.status).toBe(200);
    expect(res.ok).toBe(true);
    expect(res.statusText).toBe("OK");
    expect(res.headers.get("content-type")).toBe("text/event-stream");
    expect(res.url).toBe("https://api.example/api/aiproxy/stream");

    const reader = res.body!.getReader();
    const first = reader.read();
    await host.deliver("data: 1\n\n");
    expect(new TextDecoder().decode((await first).value)).toBe("data: 1\n\n");
    const second = reader.read();
    await host.deliver("data: 2\n\n");
    expect(new TextDecoder().decode((await second).value)).toBe("data: 2\n\n");
    const end = reader.read();
    await host.deliver("", true);
    expect((await end).done).toBe(true);
  });

  it("clone gives two independent readers of one body", async () => {
    const host = new FakeHost();
    host.head = { status: 402, statusText: "Payment Required", headers: [], url: "", rid: 1 };
    const res = await createFetch(host)("https://api.example/x");
    const copy = res.clone();
    const quota = copy.json();
    const main = res.text();
    await host.deliver('{"message":"额度');
    await host.deliver('不足"}', true);
    expect(await quota).toEqual({ message: "额度不足" });
    expect(await main).toBe('{"message":"额度不足"}');
    expect(res.ok).toBe(false);
    expect(res.bodyUsed).toBe(true);
    expect(() => res.clone()).toThrow(TypeError);
    await expect(res.text()).rejects.toThrow(TypeError);
  });

  it("aborting before the head rejects with an AbortError and cancels the request", async () => {
    const host = new FakeHost();
    host.sendGate = deferred();
    const ctl = new AbortController();
    const pending = createFetch(host)("https://api.example/x", { signal: ctl.signal });
    await vi.waitFor(() => expect(host.calls).toContain("send 1"));
    ctl.abort();
    const err = await pending.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(DOMException);
    expect((err as DOMException).name).toBe("AbortError");
    expect(host.calls).toContain("cancel 1");
  });

  it("an already aborted signal sends nothing", async () => {
    const host = new FakeHost();
    const ctl = new AbortController();
    ctl.abort();
    await expect(createFetch(host)("https://api.example/x", { signal: ctl.signal })).rejects.toMatchObject({
      name: "AbortError",
    });
    expect(host.calls).toEqual([]);
  });

  it("the signal stays linked to the body: aborting later stops the stream", async () => {
    const host = new FakeHost();
    const ctl = new AbortController();
    const res = await createFetch(host)("https://api.example/x", { signal: ctl.signal });
    const reader = res.body!.getReader();
    const first = reader.read();
    await host.deliver("data: 1\n\n");
    await first;
    const waiting = reader.read();
    ctl.abort();
    await expect(waiting).rejects.toMatchObject({ name: "AbortError" });
    expect(host.calls).toContain("cancelBody 1");
  });

  it("cancelling the reader cancels the body on the host", async () => {
    const host = new FakeHost();
    const res = await createFetch(host)("https://api.example/x");
    const reader = res.body!.getReader();
    const first = reader.read();
    await host.deliver("a");
    await first;
    await reader.cancel();
    expect(host.calls).toContain("cancelBody 1");
  });

  it("transport failures reject with an Error carrying the host's text", async () => {
    const host = new FakeHost();
    host.sendError = "Failed to connect to 127.0.0.1 port 9: Connection refused";
    const err = await createFetch(host)("https://api.example/x").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).name).not.toBe("AbortError");
    expect((err as Error).message).toBe("Failed to connect to 127.0.0.1 port 9: Connection refused");

    const host2 = new FakeHost();
    const res = await createFetch(host2)("https://api.example/x");
    const text = res.text();
    await host2.deliver("part");
    await host2.fail("Recv failure: Connection reset by peer");
    await expect(text).rejects.toThrow("Recv failure: Connection reset by peer");
  });

  it("a multipart form is sent as the platform builds it, with its boundary", async () => {
    const host = new FakeHost();
    const form = new FormData();
    form.append("zipFile", new Blob([new Uint8Array([0x50, 0x4b, 0, 0xff])], { type: "application/zip" }), "p.zip");
    form.append("name", "插件");
    await createFetch(host)("https://api.example/upload", { method: "POST", body: form });
    const sent = host.requests[0]!;
    const type = new Map(sent.headers).get("content-type")!;
    expect(type).toMatch(/^multipart\/form-data; boundary=/);
    const boundary = /boundary=(.*)$/.exec(type)![1]!;
    const bytes = Array.from(sent.body as Uint8Array, (b) => String.fromCharCode(b)).join("");
    expect(bytes).toContain(`--${boundary}\r\n`);
    expect(bytes).toContain('name="zipFile"; filename="p.zip"');
    expect(bytes).toContain("PK\u0000\u00ff");
    expect(bytes.endsWith(`--${boundary}--\r\n`)).toBe(true);
  });

  it("replies without a body have a null body; HEAD and GET refuse request bodies", async () => {
    const host = new FakeHost();
    host.head = { status: 204, statusText: "No Content", headers: [], url: "", rid: 1 };
    const res = await createFetch(host)("https://api.example/api/updates/check");
    expect(res.body).toBeNull();
    expect(await res.text()).toBe("");
    expect(host.calls).toContain("cancelBody 1");
    await expect(createFetch(host)("https://x/", { body: "a" })).rejects.toThrow(TypeError);
  });

  it("manual redirects come back as the 3xx with its Location", async () => {
    const host = new FakeHost();
    host.head = { status: 302, statusText: "Found", headers: [["Location", "/new"]], url: "", rid: 1 };
    const res = await createFetch(host)("https://x/old", { redirect: "manual" });
    expect(host.requests[0]!.redirect).toBe("manual");
    expect(res.status).toBe(302);
    expect(res.headers.get("location")).toBe("/new");
  });
});

describe("http service transport", () => {
  it("speaks the host's wire protocol with Base64 bodies", async () => {
    invoke.mockClear();
    invoke.mockResolvedValueOnce(7);
    await serviceTransport.open({
      method: "POST",
      url: "https://x/",
      headers: [["a", "b"]],
      body: new Uint8Array([0, 255, 1]),
      redirect: "manual",
    });
    expect(invoke).toHaveBeenLastCalledWith("plugin:http|fetch", {
      method: "POST",
      url: "https://x/",
      headers: [["a", "b"]],
      body: "AP8B",
      redirect: "manual",
      // The request goes out with `fetch`: `send` then only waits for the head.
      send: true,
    });
    invoke.mockResolvedValueOnce({ data: "aGk=", done: false });
    const piece = await serviceTransport.read(7);
    expect(invoke).toHaveBeenLastCalledWith("plugin:http|fetch_read_body", { rid: 7 });
    expect([...piece.bytes]).toEqual([104, 105]);
    await serviceTransport.cancelBody(7);
    expect(invoke).toHaveBeenLastCalledWith("plugin:http|fetch_cancel_body", { rid: 7 });
  });

  it("sends a text body as text, without Base64, and bytes as Base64", async () => {
    const text = '{"messages":[{"content":"你好 \\"引号\\" 🐦\\n"}]}';
    const sent = async (body: Parameters<ReturnType<typeof createFetch>>[1]) => {
      invoke.mockClear();
      invoke.mockResolvedValueOnce(3).mockResolvedValueOnce({ status: 204, statusText: "No Content", headers: [], url: "https://x/", rid: 3 });
      await createFetch(serviceTransport)("https://x/", { method: "POST", ...body });
      return invoke.mock.calls[0]![1] as Record<string, unknown>;
    };
    const asText = await sent({ body: text });
    expect(asText).toMatchObject({ bodyText: text });
    expect(asText).not.toHaveProperty("body");
    expect(await sent({ body: enc("hi") })).toMatchObject({ body: "aGk=" });
    expect(await sent({})).toMatchObject({ body: null });
    // A lone surrogate has no UTF-8 form: it goes as the bytes of U+FFFD, as a browser sends it.
    const lone = await sent({ body: "a\ud800b" });
    expect(lone).not.toHaveProperty("bodyText");
    expect(lone.body).toBe(Buffer.from("a\ufffdb", "utf8").toString("base64"));
  });

  it("sends a kept text of a body in pieces once, names it after, and sends it again when the host has lost it", async () => {
    const tools = new KeptText('[{"name":"工具"}]');
    const body = (head: string) => new TextPieces([`{"m":"${head}","tools":`, tools, "}"]);
    const request = (b: InstanceType<typeof TextPieces>): FetchRequest => ({ method: "POST", url: "https://x/", headers: [], body: b, redirect: "follow" });
    const piecesOf = (call: number) => (invoke.mock.calls[call]![1] as { bodyPieces: unknown }).bodyPieces;
    invoke.mockReset();
    invoke.mockResolvedValue(1);

    await serviceTransport.open(request(body("一")));
    await serviceTransport.open(request(body("二")));
    expect(piecesOf(0)).toEqual(['{"m":"一","tools":', { keep: tools.id, text: tools.text }, "}"]);
    expect(piecesOf(1)).toEqual(['{"m":"二","tools":', { kept: tools.id }, "}"]);

    // A new host keeps nothing: the body goes again with the text whole, and is named after.
    invoke.mockRejectedValueOnce(new Error(`invalid args for command fetch: the kept text is gone: ${tools.id}`));
    await expect(serviceTransport.open(request(body("三")))).resolves.toBe(1);
    expect(piecesOf(2)).toEqual(['{"m":"三","tools":', { kept: tools.id }, "}"]);
    expect(piecesOf(3)).toEqual(['{"m":"三","tools":', { keep: tools.id, text: tools.text }, "}"]);
    await serviceTransport.open(request(body("四")));
    expect(piecesOf(4)).toEqual(['{"m":"四","tools":', { kept: tools.id }, "}"]);

    // Any other failure is the caller's, tried once.
    invoke.mockRejectedValueOnce(new Error("url not allowed by the scope of the main window: https://x/"));
    await expect(serviceTransport.open(request(body("五")))).rejects.toThrow("url not allowed");
    expect(invoke).toHaveBeenCalledTimes(6);
    invoke.mockReset();
    invoke.mockResolvedValue(null);
  });

  it("sends a body in pieces with a lone surrogate as the bytes of its text", async () => {
    invoke.mockReset();
    invoke.mockResolvedValueOnce(3).mockResolvedValueOnce({ status: 204, statusText: "No Content", headers: [], url: "https://x/", rid: 3 });
    await createFetch(serviceTransport)("https://x/", { method: "POST", body: new TextPieces(["a\ud800", new KeptText("b")]) });
    const args = invoke.mock.calls[0]![1] as Record<string, unknown>;
    expect(args).not.toHaveProperty("bodyPieces");
    expect(args.body).toBe(Buffer.from("a\ufffdb", "utf8").toString("base64"));
    invoke.mockReset();
    invoke.mockResolvedValue(null);
  });
});
