// The approval dialog and the three inline cards in a real browser, in both themes: real
// keys, focus, the scrolling of long inputs and plans, and screenshots.
import "../../shell/styles.css";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { page, userEvent } from "vitest/browser";
import { approvalQueue, waitForAnswer, type ApprovalAnswer, type ApprovalItem } from "../../engine/permissions";
import { ApprovalHost } from "./approval_host";

const ARTIFACTS = "../../e2e/artifacts";

afterEach(() => {
  cleanup();
  for (const item of [...approvalQueue.list()]) approvalQueue.remove(item.id);
  document.documentElement.classList.remove("dark");
});

/** The host where the chat page puts it: above a composer-sized box at the foot of the page. */
function Page() {
  return (
    <div style={{ width: 760, height: 780 }} className="flex flex-col justify-end gap-2 bg-background p-4 text-foreground">
      <ApprovalHost />
      <div className="h-24 rounded-lg border border-border bg-card p-3 text-sm text-muted-foreground">输入消息…</div>
    </div>
  );
}

function ask(id: string, toolName: string, input: Record<string, unknown>) {
  return waitForAnswer<ApprovalAnswer>(approvalQueue, new AbortController().signal, "deny", (settle) => {
    approvalQueue.enqueue({ kind: "approval", id, toolName, input, decide: settle });
    return id;
  });
}

function enqueue(item: ApprovalItem) {
  act(() => approvalQueue.enqueue(item));
}

const PLAN = [
  "## 执行计划",
  "",
  ...Array.from({ length: 30 }, (_, i) => `${i + 1}. 第 ${i + 1} 步:用 \`read_file\` 读取 **资料 ${i + 1}**,再整理要点`),
].join("\n");

describe.each([
  ["light", false],
  ["dark", true],
])("approval cards, %s theme", (theme, dark) => {
  it("asks for a tool call in a modal; Escape denies and the next approval follows", async () => {
    if (dark) document.documentElement.classList.add("dark");
    render(<Page />);
    // One short key a line, so that the 500 characters shown run over many lines.
    const options = Object.fromEntries(Array.from({ length: 60 }, (_, i) => [`k${i}`, i]));
    let first!: Promise<ApprovalAnswer>;
    let second!: Promise<ApprovalAnswer>;
    act(() => {
      first = ask("w", "write_file", { path: "报告/总结.md", options });
      second = ask("b", "bash", { command: "git push" });
    });
    const input = screen.getByTestId("approval-input");
    expect(input.textContent.endsWith("\n...(已截断)")).toBe(true);
    // The long input scrolls inside a box of at most 240 px.
    expect(input.getBoundingClientRect().height).toBeLessThanOrEqual(240);
    expect(input.scrollHeight).toBeGreaterThan(input.clientHeight);
    await page.screenshot({ path: `${ARTIFACTS}/approval-dialog-${theme}.png` });

    await userEvent.keyboard("{Escape}");
    await expect(first).resolves.toBe("deny");
    await waitFor(() => expect(screen.getByRole("dialog").textContent).toContain("AI 想执行 bash"));
    await userEvent.click(screen.getByRole("button", { name: "本次允许" }));
    await expect(second).resolves.toBe("once");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("answers a question by typing into the focused field, never inside a composition", async () => {
    if (dark) document.documentElement.classList.add("dark");
    render(<Page />);
    const resolve = vi.fn();
    enqueue({
      kind: "question",
      id: "q",
      question: "报告用哪种格式输出?",
      options: ["Markdown (Recommended)", "Word 文档", "PDF"],
      resolve,
      dismiss: vi.fn(),
    });
    const field = screen.getByPlaceholderText<HTMLInputElement>("或自由输入…");
    await waitFor(() => expect(document.activeElement).toBe(field));
    await page.screenshot({ path: `${ARTIFACTS}/question-card-${theme}.png` });

    await userEvent.keyboard("   {Enter}");
    expect(resolve).not.toHaveBeenCalled();
    await userEvent.keyboard("纯文本");
    field.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true, isComposing: true }));
    field.dispatchEvent(new CompositionEvent("compositionend", { bubbles: true }));
    expect(resolve).not.toHaveBeenCalled();
    // Well after the composition: the next Enter answers.
    await new Promise((r) => setTimeout(r, 120));
    await userEvent.keyboard("{Enter}");
    expect(resolve).toHaveBeenCalledExactlyOnceWith("纯文本");
  });

  it("shows the upload request and the plan, whose long text scrolls inside the card", async () => {
    if (dark) document.documentElement.classList.add("dark");
    render(<Page />);
    const cancel = vi.fn(() => approvalQueue.complete("u"));
    const reject = vi.fn();
    enqueue({ kind: "upload", id: "u", reason: "需要上一季度的销售报表", allowedExtensions: ["xlsx", "pdf"], submit: vi.fn(), cancel });
    enqueue({ kind: "plan_approval", id: "p", plan: PLAN, approve: vi.fn(), reject });
    const upload = screen.getByRole("region", { name: "上传文件" });
    await page.elementLocator(upload).screenshot({ path: `${ARTIFACTS}/upload-card-${theme}.png` });
    await userEvent.click(screen.getByRole("button", { name: "跳过" }));
    expect(cancel).toHaveBeenCalledExactlyOnceWith("老师跳过了上传");

    const card = screen.getByRole("region", { name: "计划审批" });
    const body = screen.getByTestId("plan-body");
    await waitFor(() => expect(body.querySelectorAll("ol li")).toHaveLength(30), { timeout: 15_000 });
    expect(body.getBoundingClientRect().height).toBeLessThanOrEqual(320);
    expect(body.scrollHeight).toBeGreaterThan(body.clientHeight);
    await page.elementLocator(card).screenshot({ path: `${ARTIFACTS}/plan-card-${theme}.png` });

    await userEvent.click(screen.getByRole("button", { name: "修改计划" }));
    const area = screen.getByPlaceholderText("例：第 2 步请先备份原文件；方案 B 改用 Python 实现…");
    await waitFor(() => expect(document.activeElement).toBe(area));
    await userEvent.keyboard("  第 3 步先备份  ");
    await page.elementLocator(card).screenshot({ path: `${ARTIFACTS}/plan-card-feedback-${theme}.png` });
    await userEvent.click(screen.getByRole("button", { name: "发送修改意见" }));
    expect(reject).toHaveBeenCalledExactlyOnceWith("第 3 步先备份");
  });
});
