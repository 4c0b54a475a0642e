// `request_upload` through the real importer and host: the upload card's item in
// the approval queue, the picked files imported into the library, and the answers
// to a skip, an empty pick, a second answer and an aborted turn.
import { beforeAll, describe, expect, it, vi } from "vitest";
import { ApprovalQueue } from "../engine/permissions/approval_queue";
import type { ToolContext, ToolEvent } from "../engine/tool";
import { libraryHarness } from "../library/itest_harness";
import { integrationHosts, skipReason } from "../test/hosts";
import { createRequestUploadTool, UPLOAD_ADVICE, UPLOAD_EXTENSIONS } from "../tools/upload_request";
import { shareBackend } from "../test/backend_control";

await shareBackend();

const enabled = integrationHosts() !== null;
const INDEXING_LINE = "后台正在生成摘要 + 向量索引(30 秒内可被 library_search 检索到)。";

describe.skipIf(!enabled)(`request_upload through the library importer${skipReason()}`, () => {
  let h: Awaited<ReturnType<typeof libraryHarness>>;
  beforeAll(async () => {
    h = await libraryHarness();
  });

  function setup() {
    const queue = new ApprovalQueue();
    const tool = createRequestUploadTool(
      {
        ensureDefaultSpace: async () => (await h.repo.ensureDefaultSpace()).id,
        importOne: ({ absPath, fileName, spaceId }) => h.importer.importOne({ absPath, fileName, targetSpaceId: spaceId }),
      },
      queue,
    );
    /** Starts a call; answers its events once it ends, and the card once it is shown. */
    const start = (input: Record<string, unknown>, turn = new AbortController()) => {
      const events: ToolEvent[] = [];
      const done = (async () => {
        for await (const e of tool.call(input, { signal: turn.signal, conversationId: "conv_u", userId: "u", depth: 0 } as ToolContext)) events.push(e);
        return events;
      })();
      const card = vi.waitFor(
        () => {
          const item = queue.getSnapshot();
          if (item?.kind !== "upload") throw new Error("no card yet");
          return item;
        },
        { timeout: 10_000 },
      );
      return { done, card, turn };
    };
    return { queue, tool, start };
  }

  const finalOf = (events: ToolEvent[]) => events.at(-1) as Extract<ToolEvent, { type: "final" }>;

  it.each([
    [[".PDF", "exe"], ["pdf"]],
    [[], [...UPLOAD_EXTENSIONS]],
    [["exe"], [...UPLOAD_EXTENSIONS]],
    [undefined, ["txt", "md", "pdf", "docx", "pptx", "xlsx"]],
  ])("offers the picker %j as %j", async (extensions, offered) => {
    const { start, queue } = setup();
    const call = start({ reason: "要资料", ...(extensions ? { extensions } : {}) });
    const card = await call.card;
    expect(card).toMatchObject({ kind: "upload", reason: "要资料", allowedExtensions: offered });
    expect(card.id).toMatch(/^u_\d+_[0-9a-z]{6}$/);
    card.cancel("用户跳过了上传");
    const events = await call.done;
    expect(events[0]).toEqual({ type: "progress", data: { awaiting_user: true, requestId: card.id, reason: "要资料" } });
    expect(finalOf(events)).toEqual({ type: "final", content: `⚠️ 用户跳过了上传\n\n${UPLOAD_ADVICE}`, isError: true });
    expect(queue.getSnapshot()).toBeUndefined();
  });

  it("imports a supported pick into the default Space and lists the unsupported one", async () => {
    const { start } = setup();
    const call = start({ reason: "上传笔记" });
    const notes = h.file("notes.TXT", "第一行笔记\n".repeat(200));
    const exe = h.file("tool.exe", "MZ");
    (await call.card).submit([
      { absPath: notes, fileName: "notes.TXT" },
      { absPath: exe, fileName: "tool.exe" },
    ]);
    const result = finalOf(await call.done);
    const defaults = (await h.repo.listSpaces()).filter((s) => s.isDefault);
    expect(defaults).toHaveLength(1);
    const item = (await h.repo.listItems(defaults[0]!.id)).find((i) => i.displayName === "notes.TXT");
    expect(item).toMatchObject({ displayName: "notes.TXT", sizeBytes: Buffer.byteLength("第一行笔记\n".repeat(200)) });
    expect(result).toEqual({
      type: "final",
      isError: false,
      content: [
        "✅ 已上传并入库 1 个文件:",
        `  - notes.TXT(id=${item!.id}, 3.1 KB)`,
        "",
        "⚠️ 1 个失败:",
        `  - ${exe}: 不支持的格式 .exe(仅 pdf/docx/pptx/xlsx/txt/md)`,
        "",
        INDEXING_LINE,
      ].join("\n"),
    });
    await h.settle();
  });

  it("puts a pick into the named Space; a failing import is listed and the others still come in", async () => {
    const space = await h.repo.createSpace({ name: "上传测试" });
    const { start } = setup();
    const call = start({ reason: "r", spaceId: ` ${space.id} `, extensions: ["md"] });
    const md = h.file("a.md", "# 标题");
    (await call.card).submit([
      { absPath: `${h.folder}/missing.pdf`, fileName: "missing.pdf" },
      { absPath: md, fileName: "a.md" },
    ]);
    const result = finalOf(await call.done);
    const items = await h.repo.listItems(space.id);
    expect(items.map((i) => i.displayName)).toEqual(["a.md"]);
    expect(result.isError).toBe(false);
    expect(result.content).toMatch(new RegExp(`^✅ 已上传并入库 1 个文件:\\n  - a\\.md\\(id=${items[0]!.id}, 8 B\\)\\n\\n⚠️ 1 个失败:\\n  - ${h.folder}/missing\\.pdf: .+`));
    await h.settle();
  });

  it("gives an error for only unsupported files, still with the indexing line, and for an empty pick", async () => {
    const { start } = setup();
    const first = start({ reason: "r" });
    (await first.card).submit([{ absPath: "/x/a.exe", fileName: "a.exe" }, { absPath: "/x/b", fileName: "b" }]);
    expect(finalOf(await first.done)).toEqual({
      type: "final",
      isError: true,
      content: [
        "⚠️ 2 个失败:",
        "  - /x/a.exe: 不支持的格式 .exe(仅 pdf/docx/pptx/xlsx/txt/md)",
        "  - /x/b: 不支持的格式 .(仅 pdf/docx/pptx/xlsx/txt/md)",
        "",
        INDEXING_LINE,
      ].join("\n"),
    });
    const second = start({ reason: "r" });
    (await second.card).submit([]);
    expect(finalOf(await second.done)).toEqual({ type: "final", content: "用户没有选任何文件。", isError: true });
  });

  it("takes only the first answer: a submit after a cancel, or a second submit, changes nothing", async () => {
    const { start } = setup();
    const cancelled = start({ reason: "r" });
    const card = await cancelled.card;
    card.cancel("不传了");
    card.submit([{ absPath: h.file("late.txt", "x"), fileName: "late.txt" }]);
    expect(finalOf(await cancelled.done).content).toBe(`⚠️ 不传了\n\n${UPLOAD_ADVICE}`);

    const twice = start({ reason: "r" });
    const again = await twice.card;
    again.submit([]);
    again.submit([{ absPath: h.file("twice.txt", "x"), fileName: "twice.txt" }]);
    again.cancel("晚了");
    expect(finalOf(await twice.done)).toEqual({ type: "final", content: "用户没有选任何文件。", isError: true });
    const all = await h.repo.listAllLibrary();
    expect(all.some((i) => i.displayName === "late.txt" || i.displayName === "twice.txt")).toBe(false);
  });

  it("ends with 会话取消 and shows no card when the turn aborts while the default Space is looked up", async () => {
    const queue = new ApprovalQueue();
    const shown: string[] = [];
    const unsubscribe = queue.subscribe(() => {
      const item = queue.getSnapshot();
      if (item) shown.push(item.kind);
    });
    const turn = new AbortController();
    const tool = createRequestUploadTool(
      {
        ensureDefaultSpace: async () => {
          const id = (await h.repo.ensureDefaultSpace()).id;
          turn.abort();
          return id;
        },
        importOne: () => Promise.reject(new Error("not called")),
      },
      queue,
    );
    const events: ToolEvent[] = [];
    for await (const e of tool.call({ reason: "r" }, { signal: turn.signal, conversationId: "conv_u", userId: "u", depth: 0 } as ToolContext)) events.push(e);
    unsubscribe();
    expect(events).toEqual([{ type: "final", content: `⚠️ 会话取消\n\n${UPLOAD_ADVICE}`, isError: true }]);
    expect(shown).toEqual([]);
    expect(queue.list()).toEqual([]);
    expect(tool.openRequestIds()).toEqual([]);
  });

  it("ends with 会话取消 and takes the card away when the turn aborts; an aborted turn shows nothing", async () => {
    const { start, queue, tool } = setup();
    const call = start({ reason: "r" });
    await call.card;
    call.turn.abort();
    expect(finalOf(await call.done)).toEqual({ type: "final", content: `⚠️ 会话取消\n\n${UPLOAD_ADVICE}`, isError: true });
    expect(queue.list()).toEqual([]);
    expect(tool.openRequestIds()).toEqual([]);

    const aborted = new AbortController();
    aborted.abort();
    const events: ToolEvent[] = [];
    for await (const e of tool.call({ reason: "r" }, { signal: aborted.signal } as ToolContext)) events.push(e);
    expect(events).toEqual([{ type: "final", content: "调用前已被中断", isError: true }]);
    expect(queue.list()).toEqual([]);
  });
});
