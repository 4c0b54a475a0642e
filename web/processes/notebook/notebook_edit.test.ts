import { describe, expect, it } from "vitest";
import { toolContext } from "../../engine/tests/helpers";
import type { ToolEvent } from "../../engine/tool";
import type { WorkdirLocator } from "../../engine/workdir";
import { createNotebookEditTool, MAX_NOTEBOOK_BYTES, splitCellSource, type NotebookFiles } from "./notebook_edit";
import { workdirFiles } from "../../engine/workdir_files";

const locator = {
  ensureWorkdir: () => Promise.resolve("/w"),
  resolveInWorkdir: (_c: string, rel: string) =>
    Promise.resolve(rel.startsWith("..") || rel.startsWith("/") ? null : `/w/${rel}`),
} as unknown as WorkdirLocator;

const ctx = toolContext({ files: workdirFiles(locator, "conv_1") });

function memoryFiles(initial: Record<string, string>, sizes: Record<string, number> = {}) {
  const store = new Map(Object.entries(initial));
  const writes: string[] = [];
  const files: NotebookFiles = {
    exists: (p) => Promise.resolve(store.has(p)),
    size: (p) => Promise.resolve(sizes[p] ?? store.get(p)!.length),
    read: (p) => Promise.resolve(store.get(p)!),
    write: (p, text) => {
      writes.push(p);
      store.set(p, text);
      return Promise.resolve();
    },
  };
  return { files, store, writes };
}

const notebookText = (cells: unknown[], extra: Record<string, unknown> = {}) =>
  JSON.stringify({ metadata: { kernelspec: { name: "python3" } }, cells, nbformat: 4, ...extra, nbformat_minor: 5 });

async function edit(files: NotebookFiles, input: Record<string, unknown>) {
  const tool = createNotebookEditTool(files);
  const events: ToolEvent[] = [];
  for await (const e of tool.call({ path: "nb.ipynb", ...input }, ctx)) events.push(e);
  expect(events).toHaveLength(1);
  return events[0] as Extract<ToolEvent, { type: "final" }>;
}

const code = (source: unknown, over: Record<string, unknown> = {}) => ({
  cell_type: "code",
  execution_count: 3,
  metadata: {},
  outputs: [{ output_type: "stream" }],
  source,
  ...over,
});
const markdown = (source: unknown, over: Record<string, unknown> = {}) => ({ cell_type: "markdown", metadata: {}, source, ...over });

describe("notebook_edit", () => {
  it.each<[string, Record<string, unknown>, string]>([
    ["a .json path", { path: "nb.json", action: "list" }, "path 必须是 .ipynb 后缀:nb.json"],
    ["a path leading out", { path: "../x.ipynb", action: "list" }, "路径无效或越界:../x.ipynb"],
    ["a missing file", { path: "none.ipynb", action: "list" }, "文件不存在:none.ipynb"],
    ["read of an empty notebook", { action: "read", index: 0 }, "index 越界（0..-1）"],
    ["insert past the end", { action: "insert", index: 1 }, "index 越界（0..0）"],
    ["replace without an index", { action: "replace", source: "x" }, "index 越界"],
    ["delete out of range", { action: "delete", index: 0 }, "index 越界"],
    ["an unknown cell type", { action: "insert", cell_type: "sql" }, "cell_type 不合法:sql"],
    ["an unknown action", { action: "run" }, "未知 action: run"],
  ])("%s fails and writes nothing", async (_name, input, text) => {
    const { files, writes } = memoryFiles({ "/w/nb.ipynb": notebookText([]) });
    expect(await edit(files, input)).toEqual({ type: "final", content: text, isError: true });
    expect(writes).toEqual([]);
  });

  it.each<[string, string, string]>([
    ["not JSON", "{", "解析失败:"],
    ["cells not a list", JSON.stringify({ cells: {} }), "解析失败:不是合法 .ipynb（缺 cells 数组）"],
    [
      "5001 cells",
      JSON.stringify({ cells: Array.from({ length: 5001 }, () => markdown("")) }),
      "解析失败:cell 数过多(5001 > 5000)。结构异常或非交互编辑场景,改用 bash python + nbformat 处理。",
    ],
  ])("a notebook with %s is refused", async (_name, text, start) => {
    const { files } = memoryFiles({ "/w/nb.ipynb": text });
    const final = await edit(files, { action: "list" });
    expect(final.isError).toBe(true);
    expect(final.content.startsWith(start)).toBe(true);
  });

  it("refuses a file over 50 MiB by its size alone", async () => {
    const { files } = memoryFiles({ "/w/nb.ipynb": notebookText([]) }, { "/w/nb.ipynb": MAX_NOTEBOOK_BYTES + 1 });
    expect((await edit(files, { action: "list" })).content).toBe(
      ".ipynb 过大无法编辑(50.0 MB > 50 MB)。用 bash python + nbformat 库流式处理。",
    );
  });

  it("accepts an upper-case extension, lists previews of 80 characters and reads a cell with its output count", async () => {
    const { files } = memoryFiles({
      "/w/NB.IPYNB": notebookText([markdown(["# T\n", "x".repeat(100)]), code("print(1)")]),
    });
    const tool = createNotebookEditTool(files);
    const run = async (input: Record<string, unknown>) => {
      const out: ToolEvent[] = [];
      for await (const e of tool.call({ path: "NB.IPYNB", ...input }, ctx)) out.push(e);
      return (out[0] as { content: string }).content;
    };
    expect(await run({ action: "list" })).toBe(
      `# NB.IPYNB · 2 个 cell\n[0] markdown: # T ${"x".repeat(76)}…\n[1] code: print(1)`,
    );
    expect(await run({ action: "read", index: 1 })).toBe(
      "# [1] code\n\n```python\nprint(1)\n```\n\noutputs: 1 个（read 不返完整 output，过大）",
    );
    expect(await run({ action: "read", index: 0 })).toBe(`# [0] markdown\n\n\`\`\`\n# T\n${"x".repeat(100)}\n\`\`\``);
  });

  it("replace keeps other keys, clears a code cell's outputs and drops a markdown cell's", async () => {
    const { files, store } = memoryFiles({
      "/w/nb.ipynb": notebookText([code("old", { id: "c1" }), markdown("m", { outputs: [], id: "m1" })], { zz: 1 }),
    });
    expect((await edit(files, { action: "replace", index: 0, source: "a\nb" })).content).toBe("已替换 cell [0]（code，3 字符）");
    expect((await edit(files, { action: "replace", index: 1, source: "" })).content).toBe("已替换 cell [1]（markdown，0 字符）");
    const text = store.get("/w/nb.ipynb")!;
    const expected = {
      metadata: { kernelspec: { name: "python3" } },
      cells: [
        { cell_type: "code", execution_count: null, metadata: {}, outputs: [], source: ["a\n", "b"], id: "c1" },
        { cell_type: "markdown", metadata: {}, source: [], id: "m1" },
      ],
      nbformat: 4,
      zz: 1,
      nbformat_minor: 5,
    };
    expect(text).toBe(JSON.stringify(expected, null, 1));
    expect(text.endsWith("\n")).toBe(false);
  });

  it("insert appends by default and at N, in place otherwise; delete removes", async () => {
    const { files, store } = memoryFiles({ "/w/nb.ipynb": notebookText([markdown("a")]) });
    expect((await edit(files, { action: "insert", source: "x = 1\n" })).content).toBe("已插入 cell [1]（code，6 字符）");
    expect((await edit(files, { action: "insert", index: 2, cell_type: "raw", source: "r" })).content).toBe(
      "已插入 cell [2]（raw，1 字符）",
    );
    expect((await edit(files, { action: "insert", index: 0, cell_type: "markdown" })).content).toBe(
      "已插入 cell [0]（markdown，0 字符）",
    );
    const cellsOf = () => (JSON.parse(store.get("/w/nb.ipynb")!) as { cells: Array<{ cell_type: string; id?: string }> }).cells;
    const cells = cellsOf();
    // A notebook of format 4.5 gives each new cell an id of its own.
    const id = expect.stringMatching(/^[0-9a-f]{8}$/) as unknown as string;
    expect(cells).toEqual([
      { cell_type: "markdown", id, source: [], metadata: {} },
      markdown("a"),
      { cell_type: "code", id, source: ["x = 1\n", ""], metadata: {}, outputs: [], execution_count: null },
      { cell_type: "raw", id, source: ["r"], metadata: {} },
    ]);
    expect(new Set(cells.map((c) => c.id).filter((x) => x !== undefined)).size).toBe(3);
    expect((await edit(files, { action: "delete", index: 1 })).content).toBe("已删除 cell [1]（markdown）");
    expect(cellsOf().map((c) => c.cell_type)).toEqual(["markdown", "code", "raw"]);
  });

  it("writes back what it did not change as the file had it: key order, number literals, the final line break", async () => {
    // Numeric keys, which plain objects would move to the front; 1.0 and a long integer.
    const original = [
      "{",
      ' "cells": [],',
      ' "metadata": {',
      '  "runs": {',
      '   "b": 1.0,',
      '   "10": 12345678901234567890,',
      '   "9": -2.50e3',
      "  }",
      " },",
      ' "nbformat": 4,',
      ' "nbformat_minor": 4',
      "}",
      "",
    ].join("\n");
    const { files, store } = memoryFiles({ "/w/nb.ipynb": original });
    await edit(files, { action: "insert", cell_type: "markdown", source: "m" });
    // Format 4.4 knows no cell ids.
    expect(JSON.parse(store.get("/w/nb.ipynb")!)).toMatchObject({ cells: [{ cell_type: "markdown", source: ["m"], metadata: {} }] });
    expect(store.get("/w/nb.ipynb")).not.toContain('"id"');
    await edit(files, { action: "delete", index: 0 });
    expect(store.get("/w/nb.ipynb")).toBe(original);
  });

  it("asks for approval only for changes", async () => {
    const tool = createNotebookEditTool(memoryFiles({}).files);
    for (const [action, asks] of [["list", false], ["read", false], ["insert", true], ["replace", true], ["delete", true]] as const) {
      expect(await tool.requiresApproval!({ path: "a.ipynb", action }, ctx)).toBe(asks);
    }
  });

  it.each([
    ["", []],
    ["a", ["a"]],
    ["a\nb", ["a\n", "b"]],
    ["a\n", ["a\n", ""]],
  ])("splitCellSource(%j)", (text, pieces) => {
    expect(splitCellSource(text)).toEqual(pieces);
    expect(splitCellSource(text).join("")).toBe(text);
  });
});
