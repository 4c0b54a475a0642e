import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { formatDiffPayload, type DiffPayload } from "../../tools/files/diff_payload";
import { TextBlock, ThinkingBlock, ToolCallBlock, UserBlock } from "../blocks";
import { observeNodeDraws } from "../markdown/markdown_view";
import { BlockView } from "./block_view";
import { DiffCard } from "./diff_card";
import { ThinkingBlockView, thinkingSummary } from "./text_views";
import { ToolCallCard } from "./tool_call_card";
import { ToolGroupCard } from "./tool_group_card";
import { groupToolCalls } from "./grouping";

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  observeNodeDraws(null);
});

function hunk(oldStart: number, rows: number) {
  return { oldStart, oldLines: rows, newStart: oldStart, newLines: rows, lines: Array.from({ length: rows }, (_, i) => (i % 2 ? `+n${i}` : ` c${i}`)) };
}

function payload(over: Partial<DiffPayload>): DiffPayload {
  return { filePath: "src/app.ts", status: "update", hunks: [], addCount: 0, delCount: 0, ...over };
}

const rowKinds = () => [...document.querySelectorAll("[data-row]")].map((el) => el.getAttribute("data-row"));
const rowCount = () => rowKinds().filter((kind) => kind === "add" || kind === "del" || kind === "context").length;

describe("DiffCard", () => {
  it("3 hunks of 450 rows show 400 rows, gaps between the hunks and the cut note", () => {
    render(<DiffCard payload={payload({ hunks: [hunk(1, 150), hunk(200, 150), hunk(400, 150)], addCount: 225 })} />);
    expect(rowCount()).toBe(400);
    const kinds = rowKinds();
    expect(kinds.filter((k) => k === "gap")).toHaveLength(2);
    expect(kinds.at(-1)).toBe("note");
    expect(screen.getByText("……（diff 过长，截断在 400 行）")).toBeTruthy();
    expect(screen.getByText("+225")).toBeTruthy();
    expect(screen.queryByText(" / ")).toBeNull();
  });

  it("a hunk that no longer fits is left out after a gap behind the full hunk before it", () => {
    render(<DiffCard payload={payload({ hunks: [hunk(1, 400), hunk(500, 10)] })} />);
    expect(rowCount()).toBe(400);
    expect(rowKinds().slice(-2)).toEqual(["gap", "note"]);
  });

  it("numbers rows from the hunk's starts with their tooltips", () => {
    render(
      <DiffCard payload={payload({ hunks: [{ oldStart: 10, oldLines: 2, newStart: 12, newLines: 2, lines: [" same", "-old", "+new", "\\ No newline at end of file"] }], addCount: 1, delCount: 1 })} />,
    );
    const rows = [...document.querySelectorAll("[data-row]")];
    expect(rows.map((row) => row.textContent)).toEqual(["1012 same", "11-old", "13+new"]);
    expect(within(rows[0] as HTMLElement).getByTitle("旧 10")).toBeTruthy();
    expect(within(rows[0] as HTMLElement).getByTitle("新 12")).toBeTruthy();
    expect(screen.getByText("+1").parentElement?.textContent).toBe("+1 / -1");
    expect(screen.getByText("修改")).toBeTruthy();
  });

  it("a long new file shows its first 400 lines and the count", () => {
    const preview = Array.from({ length: 450 }, (_, i) => `line ${i + 1}`).join("\n") + "\n";
    render(<DiffCard payload={payload({ status: "create", newFilePreview: preview, addCount: 451 })} />);
    expect(rowCount()).toBe(400);
    expect(screen.getByText("……（共 450 行，仅显示前 400 行）")).toBeTruthy();
    expect(screen.getByText("新建")).toBeTruthy();
    expect(screen.getAllByTitle("新 400")).toHaveLength(1);
  });

  it.each<[string, Partial<DiffPayload>, string, string]>([
    ["noop", { status: "noop" }, "（文件内容无变化）", "无变化"],
    ["no hunks", { status: "update" }, "（无 hunk）", "修改"],
    ["an empty new file", { status: "create", newFilePreview: "" }, "（空文件）", "新建"],
    ["a deletion without hunks", { status: "delete" }, "（无 hunk）", "删除"],
  ])("%s", (_name, over, note, word) => {
    render(<DiffCard payload={payload(over)} />);
    expect(screen.getByText(note)).toBeTruthy();
    expect(screen.getByText(word)).toBeTruthy();
  });

  it("its header folds and unfolds the body", () => {
    render(<DiffCard payload={payload({ status: "noop" })} />);
    fireEvent.click(screen.getByRole("button"));
    expect(screen.queryByTestId("diff-body")).toBeNull();
    fireEvent.click(screen.getByRole("button"));
    expect(screen.getByTestId("diff-body")).toBeTruthy();
  });
});

describe("ThinkingBlockView", () => {
  function thinking(text: string, times?: [number, number]) {
    let now = times?.[0] ?? 0;
    const block = times ? new ThinkingBlock(() => now) : new ThinkingBlock();
    block.append(text);
    if (times) now = times[1];
    block.markComplete();
    return block;
  }

  it("shows the duration, the restored form and the running form", () => {
    const { rerender } = render(<ThinkingBlockView block={thinking("先看文件。然后改", [1000, 2234])} />);
    expect(screen.getByRole("button").textContent).toBe("思考 1.2s· 先看文件");
    rerender(<ThinkingBlockView block={thinking("重建的推理")} />);
    expect(screen.getByRole("button").textContent).toBe("思考 完成· 重建的推理");
    const open = new ThinkingBlock(() => 0);
    open.append("正在想");
    rerender(<ThinkingBlockView block={open} />);
    expect(screen.getByRole("button").textContent).toBe("思考中…");
  });

  it.each<[string, string]>([
    ["  Plan the change. Then test.  ", "Plan the change"],
    ["第一行\n第二行", "第一行"],
    ["。开头就有句号，后面没有", "。开头就有句号，后面没有"],
    [`${"a".repeat(79)}.rest`, "a".repeat(79)],
    [`${"a".repeat(80)}.rest`, `${"a".repeat(60)}…`],
    [`${"b".repeat(59)} ${"c".repeat(10)}`, `${"b".repeat(59)}…`],
    ["short", "short"],
  ])("summary of %j", (text, summary) => {
    expect(thinkingSummary(text)).toBe(summary);
  });

  it("the header flips the block's flag and reports the toggle", async () => {
    const block = thinking("**理由**很简单", [0, 500]);
    const onToggle = vi.fn();
    render(<ThinkingBlockView block={block} onToggle={onToggle} />);
    fireEvent.click(screen.getByTitle("折叠/展开思考过程"));
    expect(block.isCollapsed).toBe(false);
    expect(onToggle).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button").textContent).toBe("思考 0.5s");
    expect((await screen.findByText("理由")).tagName).toBe("STRONG");
  });
});

function toolCall(name: string, args: string, result?: string, isError = false): ToolCallBlock {
  const block = new ToolCallBlock("tu_1", name);
  block.appendArguments(args);
  block.markInputComplete();
  block.markExecutionStarted();
  if (result !== undefined) block.markResult(result, isError);
  return block;
}

describe("ToolCallCard", () => {
  it("only a failed call's header opens its input and result", () => {
    const ok = toolCall("read_file", '{"path":"a.ts"}', "file text");
    const { unmount } = render(<ToolCallCard call={ok} version={1} />);
    expect(screen.queryByRole("button")).toBeNull();
    expect(screen.getByRole("img", { name: "完成" }).textContent).toBe("✓");
    expect(screen.getByText("a.ts")).toBeTruthy();
    unmount();

    const failed = toolCall("write_file", "", "\n  权限不足: /etc/x  \nstack", true);
    render(<ToolCallCard call={failed} version={1} />);
    expect(document.querySelector('[data-mark="error"]')?.textContent).toBe("✗");
    expect(screen.getByTitle("权限不足: /etc/x")).toBeTruthy();
    fireEvent.click(screen.getByRole("button"));
    const details = screen.getByTestId("tool-details");
    expect(within(details).getByText("input").parentElement?.hasAttribute("open")).toBe(true);
    expect(within(details).getByText("(empty)")).toBeTruthy();
    expect(within(details).getByText("result (error)").parentElement?.hasAttribute("open")).toBe(true);
    fireEvent.click(screen.getByRole("button"));
    expect(screen.queryByTestId("tool-details")).toBeNull();
  });

  it("a successful edit shows its preface and a diff card; an invalid payload draws none", async () => {
    const diff = formatDiffPayload({
      filePath: "a.ts",
      status: "update",
      hunks: [{ oldStart: 1, oldLines: 1, newStart: 1, newLines: 1, lines: ["-a", "+b"] }],
      addCount: 1,
      delCount: 1,
    });
    render(<ToolCallCard call={toolCall("edit_file", '{"path":"a.ts"}', `已修改 a.ts\n\n${diff}`)} version={1} />);
    expect(screen.getByText("已修改 a.ts")).toBeTruthy();
    expect(await screen.findByTestId("diff-card")).toBeTruthy();
    cleanup();
    const broken = '<kv:diff>{"filePath":"a.ts","status":"update","hunks":[7],"addCount":0,"delCount":0}</kv:diff>';
    render(<ToolCallCard call={toolCall("edit_file", '{"path":"a.ts"}', `改了\n${broken}`)} version={1} />);
    expect(screen.getByText("a.ts")).toBeTruthy();
    expect(screen.queryByTestId("diff-card")).toBeNull();
  });

  it("shows the status label, the progress line and the waiting mark", () => {
    const running = toolCall("py__excel_write", '{"path":"out.xlsx"}');
    running.consumeProgress({ phase: "exec_start" });
    running.consumeProgress({ phase: "stdout", text: "写入第 3 行\n" });
    const { rerender } = render(<ToolCallCard call={running} version={1} />);
    expect(screen.getByText("excel_write")).toBeTruthy();
    expect(screen.getByText("执行中...")).toBeTruthy();
    expect(screen.getByTestId("tool-progress").textContent).toBe("写入第 3 行");
    expect(screen.getByRole("img", { name: "执行中" })).toBeTruthy();
    const waiting = new ToolCallBlock("tu_2", "bash");
    waiting.appendArguments('{"command":"ls');
    rerender(<ToolCallCard call={waiting} version={2} />);
    expect(screen.getByRole("img", { name: "等待中" }).textContent).toBe("○");
  });
});

describe("ToolGroupCard", () => {
  it.each([
    ["every call succeeded", "ok", [false, false]],
    ["one of two failed", "warning", [false, true]],
    ["every call failed or was cut off", "error", [true, true]],
  ] as const)("marks a group where %s as %s", (_case, mark, errors) => {
    const blocks = errors.map((isError, i) => toolCall("read_file", `{"path":"f${i}.ts"}`, isError ? "已中断" : "x", isError));
    const [item] = groupToolCalls(blocks, [0, 1]);
    if (item?.type !== "group") throw new Error("no group");
    render(<ToolGroupCard calls={blocks} summary={item.summary} version={1} />);
    const header = screen.getByTitle("Expand to see each call");
    expect(header.querySelector("[data-mark]")?.getAttribute("data-mark")).toBe(mark);
    cleanup();
  });

  it("shows the line and the hint while closed and every call when opened", () => {
    const blocks = [toolCall("read_file", '{"path":"a.ts"}', "x"), toolCall("grep_files", '{"pattern":"TODO"}', "y", true)];
    const [item] = groupToolCalls(blocks, [0, 1]);
    if (item?.type !== "group") throw new Error("no group");
    render(<ToolGroupCard calls={blocks} summary={item.summary} version={1} />);
    const header = screen.getByTitle("Expand to see each call");
    expect(header.querySelector('[data-mark="warning"]')?.className).toContain("text-warning");
    expect(screen.getByTestId("group-summary").textContent).toBe("Searched for 1 pattern, read 1 file");
    expect(screen.getByTitle('"TODO"').textContent).toBe('⎿ "TODO"');
    expect(screen.queryAllByTestId("tool-call")).toHaveLength(0);
    fireEvent.click(header);
    expect(screen.getByTitle("Collapse")).toBeTruthy();
    expect(screen.getAllByTestId("tool-call")).toHaveLength(2);
    expect(screen.queryByTitle('"TODO"')).toBeNull();
  });
});

describe("BlockView", () => {
  it("a completed text block is not drawn again on a version bump; a streaming one is", async () => {
    const draws: string[] = [];
    observeNodeDraws((signature) => draws.push(signature));
    const done = new TextBlock();
    done.append("完成的回答");
    done.markComplete();
    const { rerender } = render(<BlockView block={done} version={1} streaming />);
    await screen.findByText("完成的回答", { selector: "p" });
    const first = draws.length;
    expect(first).toBeGreaterThan(0);
    for (const version of [2, 3, 4]) rerender(<BlockView block={done} version={version} streaming onToggle={() => undefined} />);
    expect(draws.length).toBe(first);

    const live = new TextBlock();
    live.append("正在");
    rerender(<BlockView block={live} version={5} streaming />);
    await screen.findByText("正在", { selector: "p" });
    const before = draws.length;
    live.append("生成");
    rerender(<BlockView block={live} version={6} streaming />);
    await screen.findByText("正在生成", { selector: "p" });
    expect(draws.length).toBeGreaterThan(before);
  });

  it("rewrites TeX delimiters in answers only", async () => {
    const text = new TextBlock();
    text.append("公式 \\(x^2\\) 在此");
    text.markComplete();
    render(<BlockView block={text} version={1} streaming={false} />);
    expect((await screen.findByText((_, el) => el?.classList.contains("katex") ?? false)).tagName).toBe("SPAN");
  });

  it("offers rewind only with a callback, a message id and no stream", () => {
    const onRewind = vi.fn();
    const onCopy = vi.fn();
    const block = new UserBlock("看 [[m:i:it_1|报告.pdf]] 和 [[m:s:sp_1|项目]]", "msg_1", [], [{ name: "a.pdf", ext: "pdf", absPath: "/d/a.pdf" }]);
    const { rerender } = render(<BlockView block={block} version={1} streaming={false} onCopy={onCopy} onRewindUser={onRewind} />);
    expect(screen.getByTitle("文件 · id: it_1").textContent).toBe("@报告.pdf");
    expect(screen.getByTitle("Space · spaceId: sp_1").textContent).toBe("@项目");
    expect(screen.getByTitle("/d/a.pdf").textContent).toBe("a.pdf");
    fireEvent.click(screen.getByTitle("回到此条（还原文件 / 编辑重发）"));
    expect(onRewind).toHaveBeenCalledWith("msg_1");
    fireEvent.click(screen.getByTitle("复制"));
    expect(onCopy).toHaveBeenCalledWith(block);
    rerender(<BlockView block={block} version={1} streaming onCopy={onCopy} onRewindUser={onRewind} />);
    expect(screen.queryByTitle("回到此条（还原文件 / 编辑重发）")).toBeNull();
    rerender(<BlockView block={new UserBlock("x", undefined, [], [])} version={1} streaming={false} onCopy={onCopy} onRewindUser={onRewind} />);
    expect(screen.queryByTitle("回到此条（还原文件 / 编辑重发）")).toBeNull();
    expect(screen.getByTitle("复制")).toBeTruthy();
  });

  it("a failed message shows its mark, and 重试 only with a callback and no stream", () => {
    const onRetry = vi.fn();
    const failed = new UserBlock("再问一次", "msg_f", [], [], true);
    const { rerender } = render(<BlockView block={failed} version={1} streaming={false} onRetryUser={onRetry} />);
    expect(screen.getByTestId("turn-failed").textContent).toContain("未能完成回答");
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    expect(onRetry).toHaveBeenCalledWith("msg_f");
    rerender(<BlockView block={failed} version={1} streaming onRetryUser={onRetry} />);
    expect(screen.queryByRole("button", { name: "重试" })).toBeNull();
    expect(screen.getByTestId("turn-failed")).toBeTruthy();
    rerender(<BlockView block={failed} version={1} streaming={false} />);
    expect(screen.queryByRole("button", { name: "重试" })).toBeNull();
    rerender(<BlockView block={new UserBlock("好了", "msg_f", [], [])} version={1} streaming={false} onRetryUser={onRetry} />);
    expect(screen.queryByTestId("turn-failed")).toBeNull();
    expect(screen.queryByRole("button", { name: "重试" })).toBeNull();
  });

  it("a bubble image opens alone in the full-window layer, closed by Escape or a click", () => {
    const block = new UserBlock("图", "msg_2", [{ mediaType: "image/png", data: "iVBORw0KGgo=", name: "截图.png" }], []);
    render(<BlockView block={block} version={1} streaming={false} />);
    fireEvent.click(screen.getByTitle("截图.png"));
    expect(screen.getByTestId("image-layer").querySelector("img")?.getAttribute("src")).toBe("data:image/png;base64,iVBORw0KGgo=");
    act(() => {
      fireEvent.keyDown(window, { key: "Escape" });
    });
    expect(screen.queryByTestId("image-layer")).toBeNull();
    fireEvent.click(screen.getByTitle("截图.png"));
    fireEvent.click(screen.getByTestId("image-layer"));
    expect(screen.queryByTestId("image-layer")).toBeNull();
  });
});
