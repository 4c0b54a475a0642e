// The chat page's message list and new-conversation page in real layout, with
// small stand-ins for the parts other modules draw.
import "../../shell/styles.css";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Block } from "../blocks";
import { ChatMainArea } from "./chat_main_area";
import { MessageList, type MessageListProps } from "./message_list";
import { text, tool, user } from "./test_blocks";

const report = JSON.stringify({ success: true, outputs: [{ file_name: "report.pdf", mime_type: "application/pdf", size_bytes: 2048 }] });

afterEach(() => {
  cleanup();
});

function List(props: Partial<MessageListProps> & { blocks: readonly Block[] }) {
  const [el, setEl] = useState<HTMLDivElement | null>(null);
  return (
    <div style={{ height: 700, display: "flex", flexDirection: "column" }}>
      <MessageList
        conversationId="c1"
        blocksVersion={1}
        streaming={false}
        scrollRef={setEl}
        scrollEl={el}
        onScroll={() => undefined}
        onWheel={() => undefined}
        onContentResize={() => undefined}
        onJump={() => undefined}
        onCopy={() => undefined}
        onBranch={() => undefined}
        onRewind={() => undefined}
        onToggle={() => undefined}
        onPreview={() => undefined}
        startAtEnd={false}
        {...props}
      />
    </div>
  );
}

function answers(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>('[data-message-item="answer"]')];
}

describe("MessageList", () => {
  it("offers copy on each finished answer, branch only on the last, rewind on stored user messages", async () => {
    const onBranch = vi.fn();
    const onRewind = vi.fn();
    render(
      <List
        blocks={[user("问一", "m1"), text("答一"), tool("make_pdf", report), user("问二"), text("答二")]}
        onBranch={onBranch}
        onRewind={onRewind}
      />,
    );
    await waitFor(() => expect(answers()).toHaveLength(2));
    const [first, last] = answers() as [HTMLElement, HTMLElement];
    expect(within(first).getAllByRole("button", { name: "复制" })).toHaveLength(1);
    expect(within(first).queryByRole("button", { name: "从此分支(复制当前对话到新会话)" })).toBeNull();
    expect(within(first).getByText("report.pdf")).toBeTruthy();
    expect(within(first).getByText("2.0KB")).toBeTruthy();
    fireEvent.click(within(last).getByRole("button", { name: "从此分支(复制当前对话到新会话)" }));
    expect(onBranch).toHaveBeenCalledTimes(1);
    // Only the user message with a stored id can be rewound.
    const rewinds = screen.getAllByRole("button", { name: "回到此条（还原文件 / 编辑重发）" });
    expect(rewinds).toHaveLength(1);
    fireEvent.click(rewinds[0]!);
    expect(onRewind).toHaveBeenCalledWith("m1");
  });

  it("while a turn streams shows no copy, branch or rewind, and keeps earlier output files", async () => {
    render(<List streaming blocks={[user("问一", "m1"), text("答一"), tool("make_pdf", report), user("问二", "m2"), text("答…", false)]} />);
    await waitFor(() => expect(answers()).toHaveLength(2));
    expect(screen.queryAllByTestId("answer-actions")).toHaveLength(0);
    expect(screen.queryByRole("button", { name: "从此分支(复制当前对话到新会话)" })).toBeNull();
    // The user's own messages keep their copy action.
    expect(screen.getAllByRole("button", { name: "复制" })).toHaveLength(2);
    expect(screen.queryByRole("button", { name: "回到此条（还原文件 / 编辑重发）" })).toBeNull();
    expect(within(answers()[0]!).getByText("report.pdf")).toBeTruthy();
  });

  it("the last answer's output files wait until nothing streams; results that failed give none", async () => {
    const blocks = [user("问", "m1"), tool("make_pdf", report), tool("make_pdf", report, true), text("好了")];
    const { rerender } = render(<List streaming blocks={blocks} />);
    await waitFor(() => expect(answers()).toHaveLength(1));
    expect(screen.queryByText("产出物")).toBeNull();
    rerender(<List streaming={false} blocks={blocks} />);
    await waitFor(() => expect(screen.getByText("产出物")).toBeTruthy());
    expect(screen.getAllByText("report.pdf")).toHaveLength(1);
  });

  it("shows the empty text without items", () => {
    render(<List blocks={[]} />);
    expect(screen.getByText("开始一段对话。")).toBeTruthy();
  });
});

describe("NewChatPage", () => {
  it("a starter prompt fills the composer and focuses it", async () => {
    render(<ChatMainArea />);
    const field = await screen.findByRole("textbox", { name: "消息" });
    expect(screen.getByRole("button", { name: /工作目录:.*对话目录\(默认\)/ })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /资料库/ }));
    await waitFor(() => expect(field.textContent).toBe("请从我的资料库里找一下关于...的内容,整理后总结。"));
    expect(document.activeElement).toBe(field);
    fireEvent.click(screen.getByRole("button", { name: /代码/ }));
    await waitFor(() => expect(field.innerText).toBe("我需要写一段代码。\n\n目标：\n语言/框架：\n约束（性能/兼容性/依赖等）："));
    expect(screen.getByRole("button", { name: "发送 (Enter)" }).hasAttribute("disabled")).toBe(false);
  });
});
