import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  approvalQueue,
  waitForAnswer,
  type ApprovalAnswer,
  type ApprovalItem,
  type PlanApprovalItem,
  type QuestionItem,
  type UploadItem,
} from "../../engine/permissions";
import { open } from "../../platform/dialog";
import { formatToolInput } from "./approval_dialog";
import { ApprovalHost } from "./approval_host";
import { PROJECT_CODE_NOTE, RULE_SCOPE_NOTE } from "./command_grant";

vi.mock("../../platform/dialog", () => ({ open: vi.fn() }));
const openMock = vi.mocked(open);

function clearQueue() {
  for (const item of [...approvalQueue.list()]) approvalQueue.remove(item.id);
}

/** An approval as the permission service asks it: answered once, then out of the queue. */
function askApproval(id: string, toolName: string, input: Record<string, unknown>, signal = new AbortController().signal) {
  return waitForAnswer<ApprovalAnswer>(approvalQueue, signal, "deny", (settle) => {
    approvalQueue.enqueue({ kind: "approval", id, toolName, input, decide: settle });
    return id;
  });
}

/** Puts an item with spy callbacks into the queue; answering removes it like a producer does. */
function enqueue<T extends ApprovalItem>(item: T): T {
  const done = () => approvalQueue.complete(item.id);
  for (const key of ["resolve", "dismiss", "submit", "cancel", "approve", "reject", "decide"] as const) {
    if (key in item) (item as unknown as Record<string, unknown>)[key] = vi.fn(done);
  }
  act(() => approvalQueue.enqueue(item));
  return item;
}

function question(id: string, options?: string[]): QuestionItem {
  return { kind: "question", id, question: "用哪个方案?", options, resolve: vi.fn(), dismiss: vi.fn() };
}

function upload(id: string): UploadItem {
  return { kind: "upload", id, reason: "需要合同原件", allowedExtensions: ["pdf", "docx"], submit: vi.fn(), cancel: vi.fn() };
}

function plan(id: string): PlanApprovalItem {
  return { kind: "plan_approval", id, plan: "## 步骤\n\n1. 读取 `a.txt`\n2. 改写", approve: vi.fn(), reject: vi.fn() };
}

beforeEach(clearQueue);
afterEach(() => {
  cleanup();
  clearQueue();
  openMock.mockReset();
});

describe("formatToolInput", () => {
  const circular: Record<string, unknown> = {};
  circular.self = circular;
  it.each([
    ["a small record, indented by two", { path: "a.txt" }, '{\n  "path": "a.txt"\n}'],
    ["a circular record", circular, "(无法序列化的工具输入)"],
    ["a big integer", { n: 1n }, "(无法序列化的工具输入)"],
    ["nothing JSON can write", undefined, "(无法序列化的工具输入)"],
  ])("%s", (_name, input, expected) => {
    expect(formatToolInput(input)).toBe(expected);
  });

  it("cuts a 600-character input to 500 characters, a line feed and the mark", () => {
    const input = { content: "x".repeat(600 - 19) };
    expect(JSON.stringify(input, null, 2)).toHaveLength(600);
    const shown = formatToolInput(input);
    expect(shown).toBe(`${JSON.stringify(input, null, 2).slice(0, 500)}\n...(已截断)`);
  });

  it("leaves an input of exactly 500 characters whole", () => {
    const input = { content: "y".repeat(500 - 19) };
    expect(formatToolInput(input)).toBe(JSON.stringify(input, null, 2));
  });
});

describe("ApprovalHost", () => {
  it("shows nothing while the queue is empty", () => {
    const { container } = render(<ApprovalHost />);
    expect(container.innerHTML).toBe("");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows two approvals one after the other, each answered by its own button", async () => {
    render(<ApprovalHost />);
    let first!: Promise<ApprovalAnswer>;
    let second!: Promise<ApprovalAnswer>;
    act(() => {
      first = askApproval("a1", "write_file", { path: "a.txt" });
      second = askApproval("a2", "bash", { command: "ls" });
    });
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(screen.getByRole("dialog").textContent).toContain("AI 想执行 write_file");
    expect(screen.getByTestId("approval-input").textContent).toContain('"path": "a.txt"');

    fireEvent.click(screen.getByRole("button", { name: "本会话内允许" }));
    await expect(first).resolves.toBe("session");
    expect(screen.getByRole("dialog").textContent).toContain("AI 想执行 bash");
    fireEvent.click(screen.getByRole("button", { name: "永远允许" }));
    await expect(second).resolves.toBe("always");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    ["拒绝", "deny"],
    ["本会话内允许", "session"],
    ["永远允许", "always"],
    ["本次允许", "once"],
  ])("the button %s answers %s; the buttons stand in that order without a close button", async (label, answer) => {
    render(<ApprovalHost />);
    let pending!: Promise<ApprovalAnswer>;
    act(() => {
      pending = askApproval("b", "edit_file", {});
    });
    const buttons = screen.getAllByRole("button").map((b) => b.textContent);
    expect(buttons).toEqual(["拒绝", "本会话内允许", "永远允许", "本次允许"]);
    expect(screen.getByRole("dialog").textContent).toContain("此工具可能改动数据 / 资料库 / 资料文件。请确认后再放行。");
    fireEvent.click(screen.getByRole("button", { name: label }));
    await expect(pending).resolves.toBe(answer);
  });

  it("says which commands a shell grant covers, and offers only 本次允许 when none can be granted", () => {
    render(<ApprovalHost />);
    enqueue({
      kind: "approval",
      id: "g1",
      toolName: "bash",
      input: { command: "npm test -- --watch" },
      grant: [{ content: "npm test", matchMode: "prefix" }],
      decide: vi.fn(),
    });
    expect(screen.getByTestId("approval-grant").textContent).toBe("「本会话内允许」「永远允许」放行一类命令：以后自动允许以npm test开头的命令");
    expect(screen.getByTestId("approval-grant").querySelector("code")?.textContent).toBe("npm test");
    expect(screen.getByTestId("approval-rule-scope").textContent).toBe(RULE_SCOPE_NOTE);
    fireEvent.click(screen.getByRole("button", { name: "拒绝" }));

    enqueue({
      kind: "approval",
      id: "g0",
      toolName: "bash",
      input: { command: "rm -f a" },
      grant: [{ content: "rm -f a", matchMode: "exact" }],
      decide: vi.fn(),
    });
    expect(screen.getByTestId("approval-grant").textContent).toBe("「本会话内允许」「永远允许」只放行这条命令本身：以后自动允许命令rm -f a");
    fireEvent.click(screen.getByRole("button", { name: "拒绝" }));

    const item = enqueue({ kind: "approval", id: "g2", toolName: "bash", input: { command: "bash" }, grant: [], decide: vi.fn() });
    expect(screen.getByTestId("approval-grant").textContent).toBe("这条命令只能逐次允许：它会运行任意代码，无法按命令长期放行。");
    for (const label of ["本会话内允许", "永远允许"]) {
      const button = screen.getByRole("button", { name: label });
      expect(button.hasAttribute("disabled")).toBe(true);
      fireEvent.click(button);
    }
    expect(item.decide).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "本次允许" }));
    expect(item.decide).toHaveBeenCalledWith("once");
  });

  it("says when a granted script runner is asked about again, and that a change of its file will ask", () => {
    render(<ApprovalHost />);
    enqueue({
      kind: "approval",
      id: "g4",
      toolName: "bash",
      input: { command: "npm test" },
      grant: [{ content: "npm test", matchMode: "prefix", watches: ["package.json"], runsProjectCode: true }],
      notice: "package.json 在允许之后改动过，所以再问一次。",
      decide: vi.fn(),
    });
    expect(screen.getByTestId("approval-notice").textContent).toBe("package.json 在允许之后改动过，所以再问一次。");
    expect(screen.getByTestId("approval-watched").textContent).toBe("以后 package.json 一旦改动，会重新询问。");
    expect(screen.getByTestId("approval-project-code").textContent).toBe(PROJECT_CODE_NOTE);
  });

  it("shows no grant line for other tools", () => {
    render(<ApprovalHost />);
    enqueue({ kind: "approval", id: "g3", toolName: "write_file", input: {}, decide: vi.fn() });
    expect(screen.queryByTestId("approval-grant")).toBeNull();
  });

  it("denies when the dialog is closed with Escape or on the backdrop", async () => {
    render(<ApprovalHost />);
    let byEscape!: Promise<ApprovalAnswer>;
    let byBackdrop!: Promise<ApprovalAnswer>;
    act(() => {
      byEscape = askApproval("e1", "bash", { command: "rm -rf build" });
      byBackdrop = askApproval("e2", "bash", { command: "make" });
    });
    fireEvent.keyDown(document, { key: "Escape" });
    await expect(byEscape).resolves.toBe("deny");
    await waitFor(() => expect(screen.getByRole("dialog").textContent).toContain("make"));
    const overlay = screen.getByTestId("dialog-overlay");
    fireEvent.mouseDown(overlay, { target: overlay });
    await expect(byBackdrop).resolves.toBe("deny");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("takes the dialog away at once when its turn is cancelled", async () => {
    render(<ApprovalHost />);
    const turn = new AbortController();
    let pending!: Promise<ApprovalAnswer>;
    act(() => {
      pending = askApproval("c", "bash", { command: "sleep 100" }, turn.signal);
    });
    expect(screen.getByRole("dialog")).not.toBeNull();
    act(() => turn.abort());
    expect(screen.queryByRole("dialog")).toBeNull();
    await expect(pending).resolves.toBe("deny");
  });

  it("shows a 600-character input as 500 characters and the cut mark", () => {
    render(<ApprovalHost />);
    act(() => void askApproval("l", "write_file", { content: "z".repeat(600 - 19) }));
    const shown = screen.getByTestId("approval-input").textContent;
    expect(shown.endsWith("\n...(已截断)")).toBe(true);
    expect(shown).toHaveLength(500 + 1 + "...(已截断)".length);
  });

  it("picks the card by kind and gives the next item fresh fields", () => {
    render(<ApprovalHost />);
    const q1 = enqueue(question("q1"));
    const q2 = enqueue(question("q2"));
    enqueue(upload("u"));
    enqueue(plan("p"));
    const field = () => screen.getByPlaceholderText<HTMLInputElement>("输入回答，Enter 提交");
    fireEvent.change(field(), { target: { value: "半句" } });
    fireEvent.click(screen.getByRole("button", { name: "跳过" }));
    expect(q1.dismiss).toHaveBeenCalledTimes(1);
    expect(field().value).toBe("");
    fireEvent.change(field(), { target: { value: "第二题" } });
    fireEvent.keyDown(field(), { key: "Enter" });
    expect(q2.resolve).toHaveBeenCalledWith("第二题");
    expect(screen.getByRole("region", { name: "上传文件" })).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "跳过" }));
    expect(screen.getByRole("region", { name: "计划审批" })).not.toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("QuestionCard", () => {
  it("offers one button per option and a free answer", () => {
    render(<ApprovalHost />);
    const q = enqueue(question("q", ["方案 A (Recommended)", "方案 B"]));
    expect(screen.getByText("用哪个方案?")).not.toBeNull();
    const field = screen.getByPlaceholderText("或自由输入…");
    expect(document.activeElement).toBe(field);
    fireEvent.click(screen.getByRole("button", { name: "方案 B" }));
    expect(q.resolve).toHaveBeenCalledWith("方案 B");
    expect(screen.queryByRole("region")).toBeNull();
  });

  it("without options shows only the field; blanks never answer, the trimmed text does", () => {
    render(<ApprovalHost />);
    const q = enqueue(question("q"));
    const field = screen.getByPlaceholderText("输入回答，Enter 提交");
    const submit = screen.getByRole<HTMLButtonElement>("button", { name: "提交" });
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["跳过", "提交"]);
    expect(submit.disabled).toBe(true);
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(submit.disabled).toBe(true);
    expect(q.resolve).not.toHaveBeenCalled();

    fireEvent.change(field, { target: { value: "  用 B  " } });
    fireEvent.compositionStart(field);
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.compositionEnd(field);
    fireEvent.keyDown(field, { key: "Enter", keyCode: 229 });
    expect(q.resolve).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "提交" }));
    expect(q.resolve).toHaveBeenCalledExactlyOnceWith("用 B");
  });
});

describe("UploadOverlay", () => {
  it("shows the reason and the allowed kinds, and a skip cancels with its text", () => {
    render(<ApprovalHost />);
    const u = enqueue(upload("u"));
    const card = screen.getByRole("region", { name: "上传文件" });
    expect(card.textContent).toContain("AI 需要上传文件：需要合同原件");
    expect(card.querySelector("strong")!.textContent).toBe("需要合同原件");
    expect(card.textContent).toContain("支持：pdf / docx");
    fireEvent.click(screen.getByRole("button", { name: "跳过" }));
    expect(u.cancel).toHaveBeenCalledExactlyOnceWith("老师跳过了上传");
    expect(openMock).not.toHaveBeenCalled();
  });

  it("submits the picked files with the name after the last separator", async () => {
    let choose!: (paths: string[]) => void;
    openMock.mockReturnValue(new Promise((resolve) => (choose = resolve)));
    render(<ApprovalHost />);
    const u = enqueue(upload("u"));
    fireEvent.click(screen.getByRole("button", { name: "选择文件" }));
    const busy = await screen.findByRole<HTMLButtonElement>("button", { name: "处理中…" });
    expect(busy.disabled).toBe(true);
    expect(openMock).toHaveBeenCalledWith({ multiple: true, filters: [{ name: "支持的格式", extensions: ["pdf", "docx"] }] });
    await act(async () => choose(["C:\\资料\\合同.pdf", "/home/u/docs/附件.docx", "D:\\mixed/dir\\x.pdf"]));
    expect(u.submit).toHaveBeenCalledExactlyOnceWith([
      { absPath: "C:\\资料\\合同.pdf", fileName: "合同.pdf" },
      { absPath: "/home/u/docs/附件.docx", fileName: "附件.docx" },
      { absPath: "D:\\mixed/dir\\x.pdf", fileName: "x.pdf" },
    ]);
    expect(u.cancel).not.toHaveBeenCalled();
    expect(screen.queryByRole("region")).toBeNull();
  });

  it.each([
    ["a cancelled picker", () => Promise.resolve(null), "老师取消了文件选择"],
    ["an empty selection", () => Promise.resolve([]), "老师取消了文件选择"],
    ["a failing picker", () => Promise.reject(new Error("portal gone")), "文件选择器异常"],
  ])("%s cancels with its text", async (_name, answer, reason) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    openMock.mockImplementation(answer);
    render(<ApprovalHost />);
    const u = enqueue(upload("u"));
    fireEvent.click(screen.getByRole("button", { name: "选择文件" }));
    await waitFor(() => expect(u.cancel).toHaveBeenCalledExactlyOnceWith(reason));
    expect(u.submit).not.toHaveBeenCalled();
    if (reason === "文件选择器异常") {
      expect(logged).toHaveBeenCalledWith("[UploadOverlay] file picker 异常:", expect.any(Error));
    } else {
      expect(logged).not.toHaveBeenCalled();
    }
  });
});

describe("PlanApprovalCard", () => {
  it("renders the plan as Markdown and approves", async () => {
    render(<ApprovalHost />);
    const p = enqueue(plan("p"));
    const card = screen.getByRole("region", { name: "计划审批" });
    expect(card.textContent).toContain("AI 已制定计划，等待你审批");
    expect(card.textContent).toContain("规划模式");
    await waitFor(() => expect(card.querySelector("h2")?.textContent).toBe("步骤"));
    expect(card.querySelectorAll("ol li")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "批准，开始执行" }));
    expect(p.approve).toHaveBeenCalledTimes(1);
    expect(p.reject).not.toHaveBeenCalled();
  });

  it.each([
    ["blank feedback rejects without feedback", "  \n ", undefined],
    ["feedback is sent trimmed", "  第 2 步先备份\n", "第 2 步先备份"],
  ])("%s", (_name, typed, sent) => {
    render(<ApprovalHost />);
    const p = enqueue(plan("p"));
    fireEvent.click(screen.getByRole("button", { name: "修改计划" }));
    const area = screen.getByPlaceholderText("例：第 2 步请先备份原文件；方案 B 改用 Python 实现…");
    expect(document.activeElement).toBe(area);
    expect(area.getAttribute("rows")).toBe("3");
    expect(screen.getByText("说明需要修改的地方（可选），AI 会根据意见修订后重新提交：")).not.toBeNull();
    fireEvent.change(area, { target: { value: typed } });
    fireEvent.click(screen.getByRole("button", { name: "发送修改意见" }));
    expect(p.reject).toHaveBeenCalledExactlyOnceWith(sent);
    expect(p.approve).not.toHaveBeenCalled();
  });

  it("the × leaves feedback mode and forgets the text", () => {
    render(<ApprovalHost />);
    const p = enqueue(plan("p"));
    fireEvent.click(screen.getByRole("button", { name: "修改计划" }));
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "再想想" } });
    fireEvent.click(screen.getByRole("button", { name: "取消修改" }));
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(screen.getByRole("button", { name: "批准，开始执行" })).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "修改计划" }));
    expect(screen.getByRole<HTMLTextAreaElement>("textbox").value).toBe("");
    expect(p.reject).not.toHaveBeenCalled();
  });
});
