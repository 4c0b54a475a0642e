import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import type { Channel } from "../platform/channel";
import { createFakeSidecarHost } from "./fake_sidecar_host";

const host = createFakeSidecarHost();
vi.mock("../platform/ipc", () => ({ invoke: host.invoke }));

const { SidecarException, listSidecarTools, sidecarCallTool, startSidecar, stopSidecar, subscribeHostRequests } = await import("./client");

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

async function caught(promise: Promise<unknown>): Promise<InstanceType<typeof SidecarException>> {
  try {
    await promise;
  } catch (err) {
    expect(err).toBeInstanceOf(SidecarException);
    return err as InstanceType<typeof SidecarException>;
  }
  throw new Error("the call resolved");
}

let warn: MockInstance<typeof console.warn>;

beforeEach(() => {
  host.reset();
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => warn.mockRestore());

describe("start and stop", () => {
  const locations = { pythonExe: "/rt/python3", hostMain: "/rt/main.py", packagesBase: null, packagesExtra: "/rt/extra", conversationsRoot: "/c" };

  it("sends the five locations; a sidecar the host already holds counts as started, other failures reject unchanged", async () => {
    await startSidecar(locations);
    expect(host.calls("sidecar_start")).toEqual([locations]);

    host.handlers.set("sidecar_start", () => Promise.reject("sidecar 已在运行,先 stop"));
    await expect(startSidecar(locations)).resolves.toBeUndefined();

    host.handlers.set("sidecar_start", () => Promise.reject("sidecar IO 错误: No such file or directory"));
    await expect(startSidecar(locations)).rejects.toBe("sidecar IO 错误: No such file or directory");
  });

  it("a stop without a sidecar resolves", async () => {
    host.handlers.set("sidecar_stop", () => Promise.reject("sidecar 未启动"));
    await expect(stopSidecar()).resolves.toBeUndefined();
  });
});

describe("listing", () => {
  it("keeps object elements with their text and object members, and drops the rest", async () => {
    const schema = { type: "object", required: ["path"] };
    host.handlers.set("sidecar_call", () => [{ name: "pdf_get_metadata", description: "读元数据", schema }, 5, null, { name: 7 }]);
    expect(await listSidecarTools()).toEqual([
      { name: "pdf_get_metadata", description: "读元数据", schema },
      { name: "", description: "", schema: {} },
    ]);
    expect(host.calls("sidecar_call")).toEqual([{ method: "list_tools", extra: null }]);
  });

  it("an answer that is not a list fails with PROTOCOL and at most 200 characters of its JSON", async () => {
    const answer = { tools: "x".repeat(300) };
    host.handlers.set("sidecar_call", () => answer);
    const err = await caught(listSidecarTools());
    expect(err.code).toBe("PROTOCOL");
    expect(err.message).toBe(`list_tools 返回非数组:${JSON.stringify(answer).slice(0, 200)}`);
    expect(err.data).toBeNull();
  });

  it("a failed call passes the host's text on, not as a SidecarException", async () => {
    host.handlers.set("sidecar_call", () => Promise.reject("sidecar 未启动"));
    await expect(listSidecarTools()).rejects.toBe("sidecar 未启动");
  });
});

describe("a tool call", () => {
  it("sends tool and args, adds a context only when it has members, and passes progress on", async () => {
    const seen: unknown[] = [];
    const cases = [undefined, {}, { conversation_id: "c1" }];
    for (const [i, context] of cases.entries()) {
      const call = sidecarCallTool("pdf_get_metadata", { path: "/a.pdf" }, { onProgress: (p) => seen.push(p), ...(context ? { context } : {}) });
      const stream = await host.stream(i);
      stream.send({ type: "started", id: i + 1 });
      stream.send({ type: "progress", progress: { phase: "stdout", text: `p${i}` } });
      stream.send({ type: "result", result: { pages: i } });
      stream.answer();
      await expect(call).resolves.toEqual({ pages: i });
    }
    expect(host.streams.map((s) => s.extra)).toEqual([
      { tool: "pdf_get_metadata", args: { path: "/a.pdf" } },
      { tool: "pdf_get_metadata", args: { path: "/a.pdf" } },
      { tool: "pdf_get_metadata", args: { path: "/a.pdf" }, context: { conversation_id: "c1" } },
    ]);
    expect(host.calls("sidecar_call_streaming").every((a) => a.method === "call")).toBe(true);
    expect(seen).toEqual([0, 1, 2].map((i) => ({ phase: "stdout", text: `p${i}` })));
  });

  it.each([
    ["without data", { type: "error", code: "UNKNOWN", message: "坏了" }, "UNKNOWN", "坏了", null],
    [
      "a missing package with its data",
      { type: "error", code: "MISSING_DEPENDENCY", message: "缺 pypdf", data: { missing: { pip: ["pypdf"] } } },
      "MISSING_DEPENDENCY",
      "缺 pypdf",
      { missing: { pip: ["pypdf"] } },
    ],
  ])("an error event %s keeps code, message and data", async (_, event, code, message, data) => {
    const call = sidecarCallTool("t", {});
    const stream = await host.stream(0);
    stream.send({ type: "started", id: 1 });
    stream.send(event);
    const err = await caught(call);
    expect([err.name, err.code, err.message, err.data]).toEqual(["SidecarException", code, message, data]);
  });

  it.each([
    ["no sidecar", "sidecar 未启动", false],
    ["the sidecar died under the call, rejection first", "sidecar 进程已死,等不到响应", false],
    ["the sidecar died under the call, event first", "sidecar 通道关闭(进程可能已退出)", true],
  ])("%s: PROTOCOL with the text the page sees first", async (_, text, eventFirst) => {
    const outcome = caught(sidecarCallTool("t", {}));
    const stream = await host.stream(0);
    if (eventFirst) {
      stream.send({ type: "error", code: "PROTOCOL", message: text, data: null });
      stream.fail("sidecar 进程已死,等不到响应");
    } else {
      stream.fail(text);
      await flush();
      stream.send({ type: "error", code: "PROTOCOL", message: "sidecar 通道关闭(进程可能已退出)", data: null });
    }
    const err = await outcome;
    expect([err.code, err.message]).toEqual(["PROTOCOL", text]);
  });

  it("a throwing progress callback is logged and the call goes on", async () => {
    const call = sidecarCallTool("t", {}, {
      onProgress: () => {
        throw new Error("listener bug");
      },
    });
    const stream = await host.stream(0);
    stream.send({ type: "progress", progress: 1 });
    stream.send({ type: "result", result: "done" });
    await expect(call).resolves.toBe("done");
    expect(warn).toHaveBeenCalledWith("[sidecar] onProgress callback 抛错:", expect.any(Error));
  });
});

describe("aborting a call", () => {
  it("an already aborted signal rejects at once and sends nothing", async () => {
    const controller = new AbortController();
    controller.abort();
    const err = await caught(sidecarCallTool("t", {}, { signal: controller.signal }));
    expect([err.code, err.message]).toEqual(["CANCELLED", "用户取消"]);
    expect(host.invoke).not.toHaveBeenCalled();
  });

  it.each([
    ["after started: one cancel with that id", true, [{ targetId: 7 }]],
    ["before started: no cancel", false, []],
  ])("%s, and the call's later events change nothing", async (_, startedFirst, cancels) => {
    const controller = new AbortController();
    const progress = vi.fn();
    const call = sidecarCallTool("t", {}, { signal: controller.signal, onProgress: progress });
    const stream = await host.stream(0);
    if (startedFirst) stream.send({ type: "started", id: 7 });
    controller.abort();
    const err = await caught(call);
    expect([err.code, err.message]).toEqual(["CANCELLED", "用户取消"]);

    if (!startedFirst) stream.send({ type: "started", id: 7 });
    stream.send({ type: "progress", progress: 1 });
    stream.send({ type: "result", result: "late" });
    stream.answer();
    await flush();
    expect(progress).not.toHaveBeenCalled();
    expect(host.calls("sidecar_send_cancel")).toEqual(cancels);
  });

  it("an abort after the result changes nothing", async () => {
    const controller = new AbortController();
    const call = sidecarCallTool("t", {}, { signal: controller.signal });
    const stream = await host.stream(0);
    stream.send({ type: "started", id: 3 });
    stream.send({ type: "result", result: 1 });
    await expect(call).resolves.toBe(1);
    controller.abort();
    expect(host.calls("sidecar_send_cancel")).toEqual([]);
  });
});

describe("host requests", () => {
  const channelOf = (n: number) => host.calls("sidecar_subscribe_host_requests")[n]!.onEvent as Channel;
  const responses = () => host.calls("sidecar_send_host_response").map((a) => a.input);

  it("each request is answered by the current handler; a failing handler gets the failure answer", async () => {
    await subscribeHostRequests(async (kind, payload) => ({ granted: true, reason: `${kind}:${JSON.stringify(payload)}` }));
    channelOf(0).deliver({ kind: "net_grant", req_id: "r1", payload: { url: "https://a" } });
    await flush();

    await subscribeHostRequests(async () => {
      throw new Error("payload 为 null");
    });
    // A request on the earlier channel reaches the new handler too.
    channelOf(0).deliver({ kind: "net_grant", req_id: "r2", payload: null });
    await flush();

    expect(responses()).toEqual([
      { req_id: "r1", result: { granted: true, reason: 'net_grant:{"url":"https://a"}' } },
      { req_id: "r2", result: { granted: false, reason: "host 处理异常:payload 为 null" } },
    ]);
  });

  it("a slow answer does not hold up the next request", async () => {
    let release!: () => void;
    const slow = new Promise<void>((resolve) => (release = resolve));
    await subscribeHostRequests(async (_kind, payload) => {
      if (payload === "slow") await slow;
      return payload;
    });
    channelOf(0).deliver({ kind: "k", req_id: "slow", payload: "slow" });
    channelOf(0).deliver({ kind: "k", req_id: "fast", payload: "fast" });
    await flush();
    expect(responses().map((r) => (r as { req_id: string }).req_id)).toEqual(["fast"]);
    release();
    await flush();
    expect(responses().map((r) => (r as { req_id: string }).req_id)).toEqual(["fast", "slow"]);
  });

  it("a response that cannot be written is logged; a failed subscription rejects with the host's text", async () => {
    host.handlers.set("sidecar_send_host_response", () => Promise.reject("sidecar 未启动"));
    await subscribeHostRequests(async () => ({ granted: false, reason: "x" }));
    channelOf(0).deliver({ kind: "net_grant", req_id: "r", payload: {} });
    await flush();
    expect(warn).toHaveBeenCalledWith("[sidecar] host_response 写回失败:", "sidecar 未启动");

    host.handlers.set("sidecar_subscribe_host_requests", () => Promise.reject("sidecar 未启动"));
    await expect(subscribeHostRequests(async () => null)).rejects.toBe("sidecar 未启动");
  });
});
