import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Channel } from "../platform/channel";
import { collect, toolContext } from "../engine/tests/helpers";
import { createFakeSidecarHost, DOCUMENTS } from "./fake_sidecar_host";

const host = createFakeSidecarHost();
// Static imports above reach the host module before `host` is made: the mock looks it up per call.
vi.mock("../platform/ipc", () => ({ invoke: (...args: Parameters<typeof host.invoke>) => host.invoke(...args) }));

const { setConversationDb } = await import("../chat/conversation_store");
const { createFakeConversationDb } = await import("../chat/fake_conversation_db");
const { resetWorkdirCachesForTests } = await import("../engine/workdir");
const { SidecarToolAdapter, resultToText } = await import("./tool_adapter");
const { PathArgRewriter, resetPathArgRewriterForTests } = await import("./path_arg_rewriter");

const WORKDIR = `${DOCUMENTS}/kelvro/users/default/conversations/conv1`;

type Event = Record<string, unknown>;

/** Each streaming call plays the next script: its events, then the command answers. */
function scriptCalls(...scripts: Event[][]): void {
  host.handlers.set("sidecar_call_streaming", (args) => {
    const script = scripts.shift();
    if (!script) throw "no call scripted";
    const channel = args.onEvent as Channel;
    for (const event of script) channel.deliver(event);
    return null;
  });
}

/** Each install prints its lines, then succeeds or fails with the given text. */
function scriptInstalls(...installs: { lines: string[]; error?: string }[]): void {
  host.handlers.set("install_pip_packages", (args) => {
    const next = installs.shift();
    if (!next) throw "no install scripted";
    for (const line of next.lines) (args.onEvent as Channel).deliver({ type: "output", line });
    (args.onEvent as Channel).deliver({ type: "other", line: "ignored" });
    return next.error === undefined ? null : Promise.reject(next.error);
  });
}

const ok = (result: unknown, ...progress: unknown[]): Event[] => [
  { type: "started", id: 1 },
  ...progress.map((p) => ({ type: "progress", progress: p })),
  { type: "result", result },
];
const fail = (code: string, message: string, data: unknown = null): Event[] => [
  { type: "started", id: 1 },
  { type: "error", code, message, data },
];

function fakeManager(running = true) {
  return { markUnhealthy: vi.fn(), ensureRunningForRetry: vi.fn(async () => running) };
}

const META = { name: "docx_get_outline", description: "读大纲", schema: { type: "object" } };

function run(adapter: InstanceType<typeof SidecarToolAdapter>, input: Record<string, unknown> = {}, ctx = {}) {
  return collect(adapter.call(input, { ...toolContext({ conversationId: "conv1", toolUseId: "tu1" }), ...ctx }));
}

const last = <T>(items: T[]) => items[items.length - 1];

beforeEach(() => {
  host.reset();
  resetWorkdirCachesForTests();
  resetPathArgRewriterForTests();
  setConversationDb(createFakeConversationDb([{ id: "conv1", created_at: 1, updated_at: 1 }]).db);
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  setConversationDb();
  vi.restoreAllMocks();
});

describe("the adapter as a tool", () => {
  it("is named py__ + the tool's name, falls back to a description, never asks and is always allowed", async () => {
    const adapter = new SidecarToolAdapter({ meta: { name: "pdf_extract_text", description: "", schema: {} } });
    expect(adapter).toMatchObject({
      name: "py__pdf_extract_text",
      description: "[sidecar:py] pdf_extract_text",
      inputSchema: {},
      isConcurrencySafe: true,
      isDestructive: false,
      maxResultChars: 100000,
    });
    expect("isDeferred" in adapter).toBe(false);
    expect(await adapter.checkPermissions()).toEqual({ allowed: true });
  });

  it("sends the call's context without an empty message id, passes progress on unchanged, and ends with the result", async () => {
    scriptCalls(ok({ outline: ["一"] }, { phase: "stdout", text: "a" }, 5, { phase: "exec_done", outputs_count: 1 }));
    const items = await run(new SidecarToolAdapter({ meta: META }), { max_paragraph_chars: 3 }, { currentAssistantMessageId: "" });
    expect(items).toEqual([
      { type: "progress", data: { phase: "stdout", text: "a" } },
      { type: "progress", data: 5 },
      { type: "progress", data: { phase: "exec_done", outputs_count: 1 } },
      { type: "final", content: JSON.stringify({ outline: ["一"] }, null, 2), isError: false },
    ]);
    expect(host.calls("sidecar_call_streaming")[0]!.extra).toEqual({
      tool: "docx_get_outline",
      args: { max_paragraph_chars: 3 },
      context: { conversation_id: "conv1", tool_use_id: "tu1" },
    });
  });

  it("makes a relative path absolute against the conversation's folder when the file is there", async () => {
    host.existing.add(`${WORKDIR}/a.docx`);
    scriptCalls(ok("ok"));
    await run(new SidecarToolAdapter({ meta: META }), { path: "a.docx", output_path: "new.docx" }, { currentAssistantMessageId: "m1" });
    const extra = host.calls("sidecar_call_streaming")[0]!.extra as Record<string, unknown>;
    expect(extra.args).toEqual({ path: `${WORKDIR}/a.docx`, output_path: "new.docx" });
    expect(extra.context).toEqual({ conversation_id: "conv1", message_id: "m1", tool_use_id: "tu1" });
  });
});

describe("a missing package", () => {
  it("installs the text entries of the list, shows each line, and retries once", async () => {
    scriptCalls(fail("MISSING_DEPENDENCY", "缺包", { missing: { pip: ["python-docx", 5] } }), ok("大纲"));
    scriptInstalls({ lines: ["[源 1/3] https://mirror/simple", "Installed 1 package"] });
    const items = await run(new SidecarToolAdapter({ meta: META }));
    expect(items).toEqual([
      { type: "progress", data: { phase: "initializing_tool", tool: "docx_get_outline" } },
      { type: "progress", data: { phase: "initializing_log", line: "[源 1/3] https://mirror/simple" } },
      { type: "progress", data: { phase: "initializing_log", line: "Installed 1 package" } },
      { type: "final", content: "大纲", isError: false },
    ]);
    expect(host.calls("install_pip_packages").map((a) => a.packages)).toEqual([["python-docx"]]);
    expect(host.calls("sidecar_call_streaming")).toHaveLength(2);
  });

  const LONG = "工具 docx_get_outline 初始化失败(可能是网络问题)。稍后重试,或在设置 → 运行时检查 sidecar 状态;不要尝试 bash pip install,sidecar 内嵌环境独立。";
  const SHORT = "工具 docx_get_outline 初始化失败(可能是网络问题)。稍后重试,或在设置 → 运行时检查 sidecar 状态。";

  it.each<[string, unknown, { lines: string[]; error?: string }[], Event[][], string, string[]]>([
    ["without a package list: no progress, no install", { other: 1 }, [], [], LONG, []],
    [
      "a failed install",
      { missing: { pip: ["pypdf"] } },
      [{ lines: ["boom"], error: "所有 pip 源都失败,最后退出码 1" }],
      [],
      LONG,
      ["initializing_tool", "initializing_log"],
    ],
    [
      "still missing after the retry",
      { missing: { pip: ["pypdf"] } },
      [{ lines: [] }],
      [fail("MISSING_DEPENDENCY", "还缺", { missing: { pip: ["pypdf"] } })],
      SHORT,
      ["initializing_tool"],
    ],
  ])("%s ends with its text", async (_, data, installs, retries, text, phases) => {
    scriptCalls(fail("MISSING_DEPENDENCY", "缺包", data), ...retries);
    scriptInstalls(...installs);
    const items = await run(new SidecarToolAdapter({ meta: META }));
    expect(last(items)).toEqual({ type: "final", content: text, isError: true });
    expect(items.flatMap((i) => (i.type === "progress" ? [(i.data as { phase: string }).phase] : []))).toEqual(phases);
    expect(host.calls("sidecar_call_streaming")).toHaveLength(1 + retries.length);
  });

  it("a retry that finds the sidecar dead does not restart it", async () => {
    const manager = fakeManager();
    scriptCalls(fail("MISSING_DEPENDENCY", "缺包", { missing: { pip: ["pypdf"] } }), fail("PROTOCOL", "sidecar 未启动"));
    scriptInstalls({ lines: [] });
    const items = await run(new SidecarToolAdapter({ meta: META, manager }));
    expect(last(items)).toEqual({ type: "final", content: "sidecar 工具失败 [PROTOCOL]:sidecar 未启动", isError: true });
    expect(manager.markUnhealthy).not.toHaveBeenCalled();
  });
});

describe("a dead sidecar", () => {
  it("is marked unhealthy and restarted, and the call retried once; a second failure ends the run", async () => {
    const manager = fakeManager();
    scriptCalls(fail("PROTOCOL", "sidecar 进程已死,等不到响应"), fail("PROTOCOL", "sidecar 通道关闭(进程可能已退出)"));
    const items = await run(new SidecarToolAdapter({ meta: META, manager }));
    expect(items).toEqual([
      { type: "progress", data: { phase: "sidecar_restarting", reason: "sidecar 进程已死,等不到响应" } },
      { type: "final", content: "sidecar 工具失败 [PROTOCOL]:sidecar 通道关闭(进程可能已退出)", isError: true },
    ]);
    expect(manager.markUnhealthy.mock.calls).toEqual([["工具 docx_get_outline 报告 sidecar 已死:sidecar 进程已死,等不到响应"]]);
    expect(manager.ensureRunningForRetry).toHaveBeenCalledTimes(1);
  });

  it("a retry on the restarted sidecar can succeed", async () => {
    scriptCalls(fail("PROTOCOL", "dead"), ok("好了"));
    const items = await run(new SidecarToolAdapter({ meta: META, manager: fakeManager() }));
    expect(last(items)).toEqual({ type: "final", content: "好了", isError: false });
  });

  it.each([
    ["a restart that fails", fakeManager(false), "sidecar 已重启失败,工具无法执行:dead"],
    ["no manager", null, "sidecar 工具失败 [PROTOCOL]:dead"],
  ])("%s ends the run without a retry", async (_, manager, text) => {
    scriptCalls(fail("PROTOCOL", "dead"));
    const items = await run(new SidecarToolAdapter({ meta: META, manager }));
    expect(last(items)).toEqual({ type: "final", content: text, isError: true });
    expect(host.calls("sidecar_call_streaming")).toHaveLength(1);
  });
});

describe("other outcomes", () => {
  it("an aborted run ends with 中断 and the sidecar's other codes are shown as they are", async () => {
    const controller = new AbortController();
    controller.abort();
    const aborted = await run(new SidecarToolAdapter({ meta: META }), {}, { signal: controller.signal });
    expect(aborted).toEqual([{ type: "final", content: "sidecar 工具失败 [中断]:用户取消", isError: true }]);

    scriptCalls(fail("BAD_ARGS", "path 缺失"));
    const items = await run(new SidecarToolAdapter({ meta: META, manager: fakeManager() }));
    expect(items).toEqual([{ type: "final", content: "sidecar 工具失败 [BAD_ARGS]:path 缺失", isError: true }]);
  });

  it.each<[string, unknown, string]>([
    ["null", null, ""],
    ["absent", undefined, ""],
    ["a text", "第一页\n", "第一页\n"],
    ["an object", { pages: 2, meta: { title: "T" } }, '{\n  "pages": 2,\n  "meta": {\n    "title": "T"\n  }\n}'],
    ["a number", 3, "3"],
    ["a big integer JSON cannot write", 10n, "10"],
  ])("resultToText of %s", (_, value, text) => {
    expect(resultToText(value)).toBe(text);
  });
});

describe("path arguments", () => {
  const D = "/w";
  const rewriter = () => {
    const locator = { ensureWorkdir: vi.fn(async (id: string) => (id === "broken" ? Promise.reject(new Error("no")) : D)) };
    return { rewriter: new PathArgRewriter(locator as never), locator };
  };

  it("resolves text under path keys, in lists too, judging nested objects by their own keys", async () => {
    host.existing.add(`${D}/a.pdf`).add(`${D}/a.png`).add(`${D}/sub/c.csv`);
    const { rewriter: r } = rewriter();
    const input = {
      path: "a.pdf",
      pages: ["x.pdf"],
      options: { output_path: "a.pdf", title: "a.pdf", deeper: { path: ["a.png"] } },
      image: ["a.png", "b.png"],
      csv_path: "./sub/../sub/c.csv",
      count: 3,
      excel_path: null,
    };
    expect(await r.transformArgs(input, "conv1")).toEqual({
      path: `${D}/a.pdf`,
      pages: ["x.pdf"],
      options: { output_path: `${D}/a.pdf`, title: "a.pdf", deeper: { path: [`${D}/a.png`] } },
      image: [`${D}/a.png`, "b.png"],
      csv_path: `${D}/sub/c.csv`,
      count: 3,
      excel_path: null,
    });
    expect(input.path).toBe("a.pdf");
  });

  it.each([["C:\\data\\a.csv"], ["d:/x.pdf"], ["\\\\server\\share\\a.pdf"], ["/abs/a.pdf"], ["library/a.pdf"], ["outputs\\a.pdf"], [""]])(
    "passes %j through unchanged",
    async (text) => {
      host.existing.add(`${D}/${text}`);
      const { rewriter: r } = rewriter();
      expect(await r.transformArgs({ path: text }, "conv1")).toEqual({ path: text });
      expect(host.calls("plugin:fs|exists")).toEqual([]);
    },
  );

  it("leaves the arguments alone without a conversation, without its folder, or when they are no object", async () => {
    const { rewriter: r, locator } = rewriter();
    const args = { path: "a.pdf" };
    expect(await r.transformArgs(args, "")).toBe(args);
    expect(locator.ensureWorkdir).not.toHaveBeenCalled();
    expect(await r.transformArgs(args, "broken")).toBe(args);
    expect(await r.transformArgs("a.pdf", "conv1")).toBe("a.pdf");
    expect(await r.transformArgs([{ path: 5 }], "conv1")).toEqual([{ path: 5 }]);
  });

  it("a failing existence check keeps the text", async () => {
    host.handlers.set("plugin:fs|exists", () => Promise.reject("forbidden path"));
    const { rewriter: r } = rewriter();
    expect(await r.transformArgs({ path: "a.pdf" }, "conv1")).toEqual({ path: "a.pdf" });
  });
});
