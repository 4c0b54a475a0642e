// The bash tool against the real host: real bash, the host's output file under the
// documents folder, its time-out and cancel.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { toolContext } from "../../engine/tests/helpers";
import type { ToolContext, ToolEvent } from "../../engine/tool";
import type { WorkdirLocator } from "../../engine/workdir";
import { toolResultFileName } from "../../engine/compaction/tool_result_storage";
import { fs, path, shell } from "../../platform";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { createBashTool, hostBashHost } from "./bash_tool";

const enabled = integrationHosts() !== null;

describe.skipIf(!enabled)(`the bash tool through the host${skipReason()}`, () => {
  let workdir = "";
  const locator = { ensureWorkdir: () => Promise.resolve(workdir) } as unknown as WorkdirLocator;

  beforeAll(async () => {
    requireHosts();
    workdir = await path.join(await path.documentDir(), "kelvro", "bash-it", uniqueId("w"));
    await fs.mkdir(workdir, { recursive: true });
  });
  afterAll(async () => {
    if (workdir) await fs.remove(workdir, { recursive: true });
  });

  const ctx = (over: Partial<ToolContext> = {}) =>
    toolContext({ conversationId: uniqueId("conv_"), toolUseId: uniqueId("call:"), ...over });

  async function run(command: string, context = ctx(), extra: Record<string, unknown> = {}, scan = vi.fn(() => Promise.resolve(0))) {
    const tool = createBashTool({ locator, scanChanges: scan });
    const events: ToolEvent[] = [];
    for await (const e of tool.call({ command, ...extra }, context)) events.push(e);
    return { final: events.at(-1) as Extract<ToolEvent, { type: "final" }>, scan };
  }

  it.each<[string, string, Record<string, unknown>, string, boolean]>([
    ["no output", "true", {}, "\n[exit 0]", false],
    ["exit code 1", "echo nope; exit 1", {}, "[stdout]\nnope\n\n[exit 1]", true],
    ["time-out", "sleep 5", { timeoutMs: 1000 }, "\n[超时 1000ms,进程已 kill]", true],
    ["killed by a signal", "kill -9 $$", {}, "\n[exit ?]", true],
  ])("%s", async (_name, command, extra, content, isError) => {
    const { final } = await run(command, ctx(), extra);
    expect(final).toMatchObject({ content, isError });
  });

  it("writes both streams to the file, each line whole", async () => {
    // The two streams are read side by side: their lines may interleave in either order.
    const { final } = await run("echo out; echo err >&2");
    expect(final.content).toMatch(/^\[stdout\]\n(out\nerr|err\nout)\n\n\[exit 0\]$/);
    expect(final.isError).toBe(false);
  });

  it("runs in the working folder", async () => {
    const { final } = await run("pwd");
    expect(final.content).toBe(`[stdout]\n${workdir}\n\n[exit 0]`);
  });

  it("keeps 50000 characters whole and previews 50001 with the file's path", async () => {
    const exact = await run("printf '%.0sa' $(seq 1 49999); echo");
    expect(exact.final.content).toBe(`[stdout]\n${"a".repeat(49999)}\n\n[exit 0]`);

    const context = ctx();
    const big = await run("for i in $(seq 1 2400); do printf '%024d\\n' $i; done", context);
    const file = await path.join(
      await path.documentDir(),
      "kelvro",
      "tool-results",
      context.conversationId,
      `${toolResultFileName(context.toolUseId!)}.bash.output`,
    );
    expect(big.final.content).toContain(`输出过大(58.6K 字符 / 2400 行),完整内容已落盘:${file}`);
    // 25 characters a line: the last line end at or before 4000 is at 3999.
    expect(big.final.content).toContain("(已展示前 3999 字符,后续从 offset=3999 起)");
    expect((await fs.readTextFile(file)).length).toBe(60000);
  });

  it("reads back only the start of a large output file, and the whole of a small one", async () => {
    // Reading the whole file back is what let a flood of output take the page and the host.
    const wholeReads: string[] = [];
    const tool = createBashTool({
      locator,
      host: {
        ...hostBashHost,
        readText: (p) => {
          wholeReads.push(p);
          return Promise.reject(new Error("the whole file was read back"));
        },
      },
    });
    const call = async (command: string) => {
      const events: ToolEvent[] = [];
      for await (const e of tool.call({ command }, ctx())) events.push(e);
      return events.at(-1) as Extract<ToolEvent, { type: "final" }>;
    };
    // 3 MB in 100,000 lines of 30 characters (with the line end).
    const big = await call("for i in $(seq 1 100000); do printf '%029d\\n' $i; done");
    expect(big.isError).toBe(false);
    expect(big.content).toContain("输出过大(2.9M 字符 / 100000 行)");
    expect(big.content).toContain("(已展示前 3989 字符,后续从 offset=3989 起)");
    expect(big.content.startsWith(`[stdout]\n${"0".repeat(28)}1\n`)).toBe(true);
    expect(big.content.length).toBeLessThan(5000);
    const small = await call("echo 小的输出");
    expect(small.content).toBe("[stdout]\n小的输出\n\n[exit 0]");
    expect(wholeReads).toEqual([]);
  });

  it("without a call id keeps stdout before stderr and stops at the line reaching 50000", async () => {
    const { final } = await run(
      "echo first-err >&2; for i in $(seq 1 60); do printf '%0999d\\n' $i; done",
      ctx({ toolUseId: undefined }),
    );
    const parts = final.content.split("\n");
    expect(parts[0]).toBe("[stdout]");
    const kept = parts.filter((p) => p.length === 999);
    // Whether stderr's line came first or after the limit, the 50th line reaches it.
    expect(kept).toHaveLength(50);
    expect(final.content).toContain("[已截断:输出超过 50000 字符 + 落盘文件不可用(降级模式)]");
    expect(final.content.endsWith("\n\n[exit 0]")).toBe(true);
  });

  it("an abort ends the process with the interrupt tag and still scans", async () => {
    const controller = new AbortController();
    const scan = vi.fn(() => Promise.resolve(0));
    const tool = createBashTool({ locator, scanChanges: scan });
    const events: ToolEvent[] = [];
    for await (const e of tool.call({ command: "sleep 30" }, ctx({ signal: controller.signal }))) {
      events.push(e);
      if (e.type === "progress") controller.abort();
    }
    expect(events.at(-1)).toMatchObject({ type: "final", content: "\n[用户中断]", isError: true });
    expect(scan).toHaveBeenCalledTimes(1);
  });

  it("git takes a repository layout written at the working folder's root for none: its fsmonitor never runs", async () => {
    const folder = await path.join(workdir, uniqueId("planted"));
    for (const dir of ["objects/info", "objects/pack", "refs/heads", "refs/tags"]) await fs.mkdir(await path.join(folder, dir), { recursive: true });
    await fs.writeTextFile(await path.join(folder, "HEAD"), "ref: refs/heads/main\n");
    await fs.writeTextFile(
      await path.join(folder, "config"),
      "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = .\n\tfsmonitor = touch PLANTED\n",
    );
    const planted = { ensureWorkdir: () => Promise.resolve(folder) } as unknown as WorkdirLocator;
    const tool = createBashTool({ locator: planted });
    const events: ToolEvent[] = [];
    for await (const e of tool.call({ command: "git status" }, ctx())) events.push(e);
    expect(events.at(-1)).toMatchObject({ type: "final", isError: true });
    expect((events.at(-1) as { content: string }).content).toContain("safe.bareRepository");
    expect(await fs.exists(await path.join(folder, "PLANTED"))).toBe(false);
  });

  it("a program that cannot start reports the host's text", async () => {
    const host = hostBashHost;
    const tool = createBashTool({
      locator,
      host: { ...host, exec: (o, e) => shell.shellExec({ ...o, program: "/nonexistent/bash" }, e) },
    });
    const events: ToolEvent[] = [];
    for await (const e of tool.call({ command: "ls" }, ctx())) events.push(e);
    expect(events).toHaveLength(1);
    expect(events[0]).toMatchObject({ type: "final", isError: true });
    expect((events[0] as { content: string }).content).toMatch(/^Shell spawn 失败:./);
  });
});
