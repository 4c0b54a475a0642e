import { describe, expect, it, vi } from "vitest";
import { toolContext } from "../../engine/tests/helpers";
import type { ToolContext, ToolEvent } from "../../engine/tool";
import { validateToolInput } from "../../engine/validation";
import type { WorkdirLocator } from "../../engine/workdir";
import type { ShellEvent, ShellExecOptions } from "../../platform/shell";
import { formatCharCount } from "../../engine/compaction/tool_result_storage";
import { SHAPE_REFUSAL } from "../safety";
import { createBashTool, resultFromFile, type BashHost } from "./bash_tool";
import { commandLineFor } from "../command_line";

type Exit = Extract<ShellEvent, { type: "exit" }>;
const exit = (over: Partial<Exit> = {}): Exit => ({
  type: "exit",
  code: 0,
  timeout: false,
  cancelled: false,
  totalLines: 0,
  totalBytes: 0,
  ...over,
});

interface Script {
  lines?: Array<["stdout" | "stderr", string]>;
  exit?: Exit;
  /** The exit waits for a cancel. */
  waitForCancel?: boolean;
  fileText?: string | null;
  spawnError?: unknown;
}

function fakeHost(script: Script, over: Partial<BashHost> = {}) {
  const calls: { exec: ShellExecOptions[]; cancel: number[]; cleanup: number[]; mkdir: string[] } = {
    exec: [],
    cancel: [],
    cleanup: [],
    mkdir: [],
  };
  let emit: ((e: ShellEvent) => void) | null = null;
  const host: BashHost = {
    platform: () => Promise.resolve("linux"),
    async exec(options, onEvent) {
      calls.exec.push(options);
      if (script.spawnError !== undefined) throw script.spawnError;
      emit = onEvent;
      setTimeout(() => {
        for (const [type, line] of script.lines ?? []) onEvent({ type, line });
        if (!script.waitForCancel) onEvent(script.exit ?? exit());
      }, 0);
      return { id: 7 };
    },
    cancel(id) {
      calls.cancel.push(id);
      if (script.waitForCancel) setTimeout(() => emit?.(exit({ code: null, cancelled: true })), 0);
      return Promise.resolve();
    },
    cleanup(id) {
      calls.cleanup.push(id);
      return Promise.resolve();
    },
    resultsFolder: (conv) => Promise.resolve(`/docs/kelvro/tool-results/${conv}`),
    joinPath: (...parts) => Promise.resolve(parts.join("/")),
    exists: (p) => Promise.resolve(p.endsWith(".bash.output") ? script.fileText != null : false),
    mkdirAll: (p) => {
      calls.mkdir.push(p);
      return Promise.resolve();
    },
    readText: () => Promise.resolve(script.fileText ?? ""),
    ...over,
  };
  return { host, calls };
}

const locator = { ensureWorkdir: () => Promise.resolve("/work/conv") } as unknown as WorkdirLocator;

const ctx = (over: Partial<ToolContext> = {}) => toolContext({ toolUseId: "call:1", ...over });

async function run(script: Script, input: Record<string, unknown>, context = ctx(), over: Partial<BashHost> = {}) {
  const { host, calls } = fakeHost(script, over);
  const scan = vi.fn(() => Promise.resolve(0));
  const tool = createBashTool({ locator, host, scanChanges: scan });
  const events: ToolEvent[] = [];
  for await (const e of tool.call(input, context)) events.push(e);
  const final = events.at(-1) as Extract<ToolEvent, { type: "final" }>;
  return { events, final, calls, scan, tool };
}

describe("bash tool", () => {
  it("runs bash -c with the trimmed command, the working folder, the time-out and the output file", async () => {
    const { events, final, calls, scan } = await run({ fileText: "" }, { command: "  ls -la  ", description: "列目录" });
    expect(calls.exec).toEqual([
      {
        program: "bash",
        args: ["-c", "ls -la"],
        cwd: "/work/conv",
        env: { GIT_CONFIG_COUNT: "1", GIT_CONFIG_KEY_0: "safe.bareRepository", GIT_CONFIG_VALUE_0: "explicit" },
        timeoutMs: 120000,
        outputFilePath: "/docs/kelvro/tool-results/conv_1/call_1.bash.output",
        batchLines: true,
      },
    ]);
    expect(calls.mkdir).toEqual(["/docs/kelvro/tool-results/conv_1"]);
    expect(events[0]).toEqual({
      type: "progress",
      data: { phase: "running", program: "bash", cwd: "/work/conv", command: "ls -la", description: "列目录" },
    });
    expect(final).toEqual({ type: "final", content: "\n[exit 0]", isError: false });
    expect(calls.cleanup).toEqual([7]);
    expect(scan).toHaveBeenCalledWith("conv_1", "/work/conv", expect.any(Number));
  });

  it.each([
    [{}, 120000],
    [{ timeoutMs: 600000 }, 600000],
    [{ timeoutMs: 5000 }, 5000],
  ])("time-out %j sends %i", async (extra, sent) => {
    const { calls } = await run({ fileText: "" }, { command: "true", ...extra });
    expect(calls.exec[0]!.timeoutMs).toBe(sent);
  });

  it.each<[string, Partial<Exit>, string, boolean]>([
    ["exit 1", { code: 1 }, "\n[exit 1]", true],
    ["time-out", { code: null, timeout: true }, "\n[超时 5000ms,进程已 kill]", true],
    ["cancel", { code: null, cancelled: true }, "\n[用户中断]", true],
    ["killed by a signal", { code: null }, "\n[exit ?]", true],
  ])("exit tag: %s", async (_name, over, content, isError) => {
    const { final } = await run({ fileText: "", exit: exit(over) }, { command: "x", timeoutMs: 5000 });
    expect(final).toMatchObject({ content, isError });
  });

  it("refuses a blank command without starting anything", async () => {
    const { final, calls } = await run({}, { command: "   " });
    expect(final).toEqual({ type: "final", content: "command 不能为空", isError: true });
    expect(calls.exec).toEqual([]);
  });

  it("reports a failed start with the host's text, without cleanup or scan", async () => {
    const { final, calls, scan } = await run({ spawnError: "spawn 失败(bash): No such file" }, { command: "ls" });
    expect(final).toEqual({ type: "final", content: "Shell spawn 失败:spawn 失败(bash): No such file", isError: true });
    expect(calls.cleanup).toEqual([]);
    expect(scan).not.toHaveBeenCalled();
  });

  it("without a call id keeps stdout before stderr in memory and stops at the line reaching the limit", async () => {
    const line = "x".repeat(999);
    const lines: Array<["stdout" | "stderr", string]> = [["stderr", "warn"]];
    for (let i = 0; i < 60; i++) lines.push(["stdout", line]);
    const { final, calls } = await run({ lines }, { command: "x" }, ctx({ toolUseId: undefined }));
    expect(calls.exec[0]!.outputFilePath).toBeUndefined();
    const parts = final.content.split("\n");
    expect(parts[0]).toBe("[stdout]");
    // 5 characters of stderr, then 1000 per line: the 50th stdout line reaches 50000.
    expect(parts.filter((p) => p === line)).toHaveLength(50);
    expect(final.content.endsWith("[stderr]\nwarn\n\n[已截断:输出超过 50000 字符 + 落盘文件不可用(降级模式)]\n\n[exit 0]")).toBe(true);
  });

  it("in memory without any output answers the exit tag after a line end", async () => {
    const { final } = await run({}, { command: "true" }, ctx({ toolUseId: undefined }));
    expect(final.content).toBe("\n[exit 0]");
  });

  it("falls back to memory when the output folder cannot be made", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { final, calls } = await run(
      { lines: [["stdout", "hi"]] },
      { command: "echo hi" },
      ctx(),
      { mkdirAll: () => Promise.reject(new Error("denied")) },
    );
    expect(warn).toHaveBeenCalledWith("[bash-tool] 落盘目录准备失败,降级到无落盘模式:", expect.any(Error));
    expect(calls.exec[0]!.outputFilePath).toBeUndefined();
    expect(final.content).toBe("[stdout]\nhi\n\n[exit 0]");
  });

  it("an abort before any output cancels the process, still scans, and ends with the interrupt tag", async () => {
    const controller = new AbortController();
    controller.abort();
    const { final, calls, scan } = await run({ waitForCancel: true, fileText: "" }, { command: "sleep 100" }, ctx({ signal: controller.signal }));
    expect(calls.cancel).toEqual([7]);
    expect(scan).toHaveBeenCalled();
    expect(final).toMatchObject({ content: "\n[用户中断]", isError: true });
  });

  it("removes its stop listener once the process has ended: a later stop of the turn sends no cancel", async () => {
    const controller = new AbortController();
    const context = ctx({ signal: controller.signal });
    const first = await run({ fileText: "" }, { command: "true" }, context);
    const second = await run({ fileText: "" }, { command: "true" }, context);
    controller.abort();
    expect([first.calls.cancel, second.calls.cancel]).toEqual([[], []]);
  });

  it("judges the text it runs: the trimmed command", async () => {
    const { host } = fakeHost({});
    const tool = createBashTool({ locator, host });
    // Untrimmed, the text begins with a tab (an incomplete fragment); trimmed it is `ls`.
    expect(await tool.checkPermissions!({ command: "\tls\n" }, ctx())).toEqual({ allowed: true });
    expect(await tool.checkPermissions!({ command: "  rm -rf ~  " }, ctx())).toMatchObject({ allowed: false });
  });

  it("a failing scan is logged and leaves the result alone", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { host } = fakeHost({ fileText: "ok\n" });
    const tool = createBashTool({ locator, host, scanChanges: () => Promise.reject(new Error("boom")) });
    const events: ToolEvent[] = [];
    for await (const e of tool.call({ command: "x" }, ctx())) events.push(e);
    expect(events.at(-1)).toMatchObject({ content: "[stdout]\nok\n\n[exit 0]", isError: false });
    expect(warn).toHaveBeenCalledWith("[file-history] bash post-hook 失败,跳过:", expect.any(Error));
  });

  it("an unreadable output file names the file and the reason", async () => {
    const { final } = await run({ fileText: "x" }, { command: "x" }, ctx(), {
      readText: () => Promise.reject(new Error("EIO")),
    });
    expect(final.content).toBe("[落盘文件读取失败:/docs/kelvro/tool-results/conv_1/call_1.bash.output]\n原因:EIO\n\n[exit 0]");
  });

  it("a failed platform query runs bash", async () => {
    const { calls } = await run({ fileText: "" }, { command: "ls" }, ctx(), { platform: () => Promise.reject(new Error("x")) });
    expect(calls.exec[0]!.program).toBe("bash");
  });

  it("the input schema refuses out-of-range time-outs and long descriptions", () => {
    const { host } = fakeHost({});
    const tool = createBashTool({ locator, host });
    for (const bad of [{ timeoutMs: 999 }, { timeoutMs: 600001 }, { timeoutMs: 1.5 }, { description: "x".repeat(51) }]) {
      expect(validateToolInput("bash", tool.inputSchema, { command: "ls", ...bad }).ok).toBe(false);
    }
    expect(validateToolInput("bash", tool.inputSchema, { command: "ls", timeoutMs: 1000, description: "x".repeat(50) }).ok).toBe(true);
  });

  it("checks the command before any approval: marked findings refuse, unmarked ones go on to a question", async () => {
    const { host } = fakeHost({});
    const tool = createBashTool({ locator, host });
    expect(await tool.checkPermissions!({ command: "echo $(date)" }, ctx())).toEqual({
      allowed: false,
      denyReason: SHAPE_REFUSAL("Command contains $() command substitution"),
    });
    expect(await tool.checkPermissions!({ command: "cat f > o.txt" }, ctx())).toEqual({
      allowed: true,
      askReason: "Command contains output redirection (>) which could write to arbitrary files",
    });
    expect(await tool.checkPermissions!({ command: "ls -la" }, ctx())).toEqual({ allowed: true });
    expect(await tool.checkPermissions!({ command: "   " }, ctx())).toEqual({ allowed: true });
    expect(await tool.requiresApproval!({ command: "ls" }, ctx())).toBe(true);
    expect(tool.getRuleMatchContent!({ command: "  npm test " })).toBe("npm test");
    expect(tool.getRuleMatchContent!({ command: "  " })).toBeUndefined();
    expect(tool.getRuleMatchContent!({ command: 5 })).toBeUndefined();
  });
});

describe("result text from the output file", () => {
  const path = "/r/x.bash.output";
  it.each([
    ["exactly 50000 characters stay whole", "a".repeat(49999) + "\n", false],
    ["50001 get the preview", "a".repeat(50001), true],
  ])("%s", (_name, text, persisted) => {
    const out = resultFromFile(text, path, 1, "[exit 0]");
    expect(out.includes("<persisted-output>")).toBe(persisted);
    if (!persisted) expect(out).toBe(`[stdout]\n${"a".repeat(49999)}\n\n[exit 0]`);
  });

  it.each([
    ["a line end past 2000", `${"a".repeat(3000)}\n${"b".repeat(60000)}`, 3000],
    ["a line end at 2000", `${"a".repeat(2000)}\n${"b".repeat(60000)}`, 4000],
    ["no line end before 4000", "b".repeat(60000), 4000],
    ["a line end exactly at 4000", `${"a".repeat(4000)}\n${"b".repeat(60000)}`, 4000],
  ])("preview cut with %s", (_name, text, cut) => {
    const out = resultFromFile(text, path, 2, "[exit 0]");
    expect(out).toContain(`\n${text.slice(0, cut)}\n\n<persisted-output>\n`);
    expect(out).toContain(`输出过大(${formatCharCount(text.length)} / 2 行),完整内容已落盘:${path}`);
    expect(out).toContain(`(已展示前 ${cut} 字符,后续从 offset=${cut} 起)`);
    expect(out.endsWith("</persisted-output>\n\n[exit 0]")).toBe(true);
  });

  it("says that an output cut at the file's cap was cut, with what the command wrote", () => {
    const text = "b".repeat(60000);
    const out = resultFromFile(text, path, 3, "[exit 0]", 67_108_864, { bytes: 314_572_800, lines: 664_445 });
    expect(out).toContain(
      `输出过大,已在落盘上限处截断:命令共输出 314572800 字节 / 664445 行,落盘文件只保存了前 ${formatCharCount(67_108_864)} / 3 行(含截断标记),之后的输出未保存:${path}`,
    );
    expect(out).not.toContain("完整内容已落盘");
  });
});

describe("command line", () => {
  it("runs PowerShell with UTF-8 output on windows and bash elsewhere", () => {
    const win = commandLineFor("windows", "Get-ChildItem");
    expect(win.program).toBe("powershell.exe");
    expect(win.args.slice(0, 3)).toEqual(["-NoProfile", "-NonInteractive", "-Command"]);
    expect(win.args[3]).toBe(
      "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;$OutputEncoding=[System.Text.Encoding]::UTF8;Get-ChildItem",
    );
    expect(commandLineFor("linux", "ls 'a b'")).toEqual({ program: "bash", args: ["-c", "ls 'a b'"] });
    expect(commandLineFor("macos", "ls")).toEqual({ program: "bash", args: ["-c", "ls"] });
  });
});
