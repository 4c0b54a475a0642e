// The composer in real Chromium, wired as the chat page wires it: keys, the
// input method, paste, chips and the mention registry with the picker, in both
// themes.
import "../../shell/styles.css";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { useRef, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { page, userEvent } from "vitest/browser";
import type { KnowledgeItem, Space } from "../../library/library_repo";
import { ImeEnterGuard } from "../../shell/auth/ime_enter_guard";
import { fallbackModels } from "../../shell/models/catalog";
import type { ChatSettings } from "../../shell/models/chat_settings";
import { createTodoStore } from "../../tools/planning/todo_store";
import { PermissionModeService } from "../../engine/permissions/mode";
import { mentionKey, mentionToken } from "../mentions";
import { ChatFooterBar } from "./chat_footer_bar";
import { ChatInput, type ChatInputHandle } from "./chat_input";
import { readComposerValue } from "./content";
import { MentionPicker, type PickerLibrary } from "./mention_picker";
import { MentionRegistry, useMentionRefs } from "./mention_registry";
import { TodoStrip } from "./todo_strip";

const ARTIFACTS = "../../e2e/artifacts";

afterEach(() => {
  cleanup();
  document.documentElement.classList.remove("dark");
});

const space = (id: string, name: string): Space => ({
  id,
  name,
  color: null,
  position: 0,
  isDefault: false,
  createdAt: 0,
  updatedAt: 0,
});

const item = (id: string, displayName: string, spaceId: string | null): KnowledgeItem => ({
  id,
  spaceId,
  displayName,
  blobHash: "",
  mimeType: "text/plain",
  sizeBytes: 1,
  sourceUrl: null,
  aiSummary: null,
  summaryStatus: "done",
  indexStatus: "done",
  createdAt: 0,
  updatedAt: 0,
  category: "library",
  sourceConversationId: null,
  sourceMessageId: null,
  localPath: null,
});

const LIBRARY: PickerLibrary = {
  listSpaces: () => Promise.resolve([space("sp1", "课程资料"), space("sp2", "论文")]),
  listAllLibrary: () => Promise.resolve([item("it1", "期中报告.pdf", "sp1"), item("it2", "笔记.md", null)]),
};

interface Clock {
  now: number;
}

function Page({
  onSend,
  handleRef,
  registry,
  clock,
  streaming = false,
}: {
  onSend: (text: string, keys: string[]) => void;
  handleRef: React.RefObject<ChatInputHandle | null>;
  registry: MentionRegistry;
  clock: Clock;
  streaming?: boolean;
}) {
  const [pickerOpen, setPickerOpen] = useState(false);
  const [settings, setSettings] = useState<ChatSettings>({ model: "deepseek-v4-pro", reasoningEffort: "high" });
  const refs = useMentionRefs(registry);
  const guard = useRef(new ImeEnterGuard({ now: () => clock.now })).current;
  return (
    <div style={{ width: 760, padding: 24 }} className="bg-background text-foreground">
      <ChatInput
        ref={handleRef}
        streaming={streaming}
        stats={{ chars: 0, inputTokens: 120_000 }}
        settings={settings}
        onSettingsChange={(patch) => setSettings((s) => ({ ...s, ...patch }))}
        onSend={(text, keys) => {
          onSend(text, keys);
          registry.clear();
          handleRef.current?.clear();
        }}
        onCancel={() => undefined}
        onMentionTrigger={() => setPickerOpen(true)}
        onContentChange={(value) => registry.prune(value.mentionKeys)}
        attachments={[{ name: "数据.xlsx", ext: "xlsx", absPath: "/tmp/数据.xlsx" }]}
        modelSource={{ list: () => Promise.resolve(fallbackModels()) }}
        imeGuard={guard}
      />
      <MentionPicker
        open={pickerOpen}
        onClose={() => setPickerOpen(false)}
        existing={refs}
        library={LIBRARY}
        onChoose={(ref) => {
          registry.add(ref);
          handleRef.current?.insertChip(ref.name, mentionKey(ref));
        }}
      />
    </div>
  );
}

function setup(options: { streaming?: boolean } = {}) {
  const onSend = vi.fn();
  const handleRef: React.RefObject<ChatInputHandle | null> = { current: null };
  const registry = new MentionRegistry();
  const clock: Clock = { now: 1_000 };
  render(<Page onSend={onSend} handleRef={handleRef} registry={registry} clock={clock} streaming={options.streaming} />);
  const field = screen.getByTestId("composer-field");
  const send = () => screen.getByTestId<HTMLButtonElement>("composer-send");
  return { onSend, handleRef, registry, clock, field, send };
}

const picker = () => screen.queryByRole("dialog");

async function chooseInPicker(name: string) {
  await waitFor(() => expect(screen.getAllByTestId("mention-option").length).toBeGreaterThan(0));
  const option = screen.getAllByTestId("mention-option").find((o) => o.querySelector(".truncate")?.textContent === name);
  await userEvent.click(option!);
  await waitFor(() => expect(picker()).toBeNull());
}

describe("ChatInput in Chromium", () => {
  it("opens the picker on '@' without typing it, and pastes an '@' as plain text", async () => {
    const { field } = setup();
    await userEvent.click(field);
    await userEvent.keyboard("a@");
    await waitFor(() => expect(picker()).not.toBeNull());
    expect(field.textContent).toBe("a");
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(picker()).toBeNull());

    field.focus();
    await userEvent.keyboard("{End}");
    const data = new DataTransfer();
    data.setData("text/plain", "x@y.com");
    data.setData("text/html", "<b>ignored</b>");
    field.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    expect(field.textContent).toBe("ax@y.com");
    expect(field.querySelector("b")).toBeNull();
    expect(picker()).toBeNull();
    const image = new DataTransfer();
    image.items.add(new File([new Uint8Array([1, 2])], "p.png", { type: "image/png" }));
    field.dispatchEvent(new ClipboardEvent("paste", { clipboardData: image, bubbles: true, cancelable: true }));
    expect(field.textContent).toBe("ax@y.com");
  });

  it("sends nothing for Enter inside a composition and 30 ms after it, then sends", async () => {
    const { field, clock, onSend } = setup();
    await userEvent.click(field);
    await userEvent.keyboard("你好");
    field.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true }));
    await userEvent.keyboard("{Enter}");
    expect(onSend).not.toHaveBeenCalled();
    field.dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: "世界" }));
    clock.now += 30;
    await userEvent.keyboard("{Enter}");
    expect(onSend).not.toHaveBeenCalled();
    expect(readComposerValue(field)).toEqual({ text: "你好", mentionKeys: [] });
    clock.now += 50;
    await userEvent.keyboard("{Enter}");
    expect(onSend).toHaveBeenCalledWith("你好", []);
    await waitFor(() => expect(field.textContent).toBe(""));
  });

  it("cannot send blanks and line breaks; the button follows the text", async () => {
    const { field, onSend, send } = setup();
    expect(send().disabled).toBe(true);
    expect(screen.getByTestId("composer-placeholder").textContent).toBe(
      "问点什么…   @ 引用资料 · Enter 发送 · Shift+Enter 换行",
    );
    await userEvent.click(field);
    await userEvent.keyboard("   {Shift>}{Enter}{/Shift}  {Shift>}{Enter}{/Shift}");
    expect(send().disabled).toBe(true);
    await userEvent.keyboard("{Enter}");
    expect(onSend).not.toHaveBeenCalled();
    await userEvent.keyboard("第二行");
    expect(send().disabled).toBe(false);
    expect(screen.queryByTestId("composer-placeholder")).toBeNull();
    await userEvent.click(send());
    expect(onSend).toHaveBeenCalledWith("第二行", []);
  });

  it("puts spaces around a chip chosen after a word, and a send carries its token and key", async () => {
    const { field, onSend, registry } = setup();
    await userEvent.click(field);
    await userEvent.keyboard("看看@");
    await chooseInPicker("课程资料");
    const ref = { kind: "space", spaceId: "sp1", name: "课程资料" } as const;
    expect(registry.list()).toEqual([ref]);
    expect(document.activeElement).toBe(field);
    await userEvent.keyboard("总结");
    await userEvent.keyboard("{Enter}");
    expect(onSend).toHaveBeenCalledWith(`看看 ${mentionToken(ref)} 总结`, ["s:sp1"]);
    expect(registry.list()).toEqual([]);
  });

  it("prunes a deleted chip from the registry, and the picker offers it again", async () => {
    const { field, registry } = setup();
    await userEvent.click(screen.getByTitle("引用资料 / 文件夹"));
    await chooseInPicker("期中报告.pdf");
    expect([...registry.keys()]).toEqual(["i:it1"]);
    await userEvent.click(screen.getByTitle("引用资料 / 文件夹"));
    await waitFor(() => expect(screen.getAllByTestId("mention-option")).toHaveLength(3));
    expect(screen.queryByText("期中报告.pdf")).toBeNull();
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(picker()).toBeNull());

    field.focus();
    await userEvent.keyboard("{End}{Backspace}{Backspace}");
    expect(field.querySelector("[data-mention-key]")).toBeNull();
    expect([...registry.keys()]).toEqual([]);
    await userEvent.click(screen.getByTitle("引用资料 / 文件夹"));
    await waitFor(() => expect(screen.getAllByTestId("mention-option")).toHaveLength(4));
    expect(screen.getByText("期中报告.pdf")).toBeTruthy();
  });

  it("rebuilds chips with setText, caret at the end, and reads them back", async () => {
    const { field, handleRef, onSend } = setup();
    const a = { kind: "item", itemId: "it9", name: "旧文件" } as const;
    const b = { kind: "space", spaceId: "sp9", name: "项目" } as const;
    const text = `请读${mentionToken(a)}\n和${mentionToken(b)}`;
    act(() => handleRef.current!.setText(text));
    const chips = [...field.querySelectorAll<HTMLElement>("[data-mention-key]")];
    expect(chips.map((c) => [c.dataset.mentionKey, c.textContent, c.contentEditable])).toEqual([
      ["i:it9", "@旧文件", "false"],
      ["s:sp9", "@项目", "false"],
    ]);
    expect(handleRef.current!.getValue()).toEqual({ text, mentionKeys: ["i:it9", "s:sp9"] });
    await userEvent.keyboard("!");
    await userEvent.keyboard("{Enter}");
    expect(onSend).toHaveBeenCalledWith(`${text}!`, ["i:it9", "s:sp9"]);
  });

  it("streams: the stop button cancels, Enter does nothing", async () => {
    const onCancel = vi.fn();
    const onSend = vi.fn();
    render(
      <ChatInput
        streaming
        settings={{ model: "deepseek-v4-flash", reasoningEffort: "off" }}
        onSettingsChange={vi.fn()}
        onSend={onSend}
        onCancel={onCancel}
        onMentionTrigger={vi.fn()}
        modelSource={{ list: () => Promise.resolve([]) }}
      />,
    );
    const field = screen.getByTestId("composer-field");
    await userEvent.click(field);
    await userEvent.keyboard("继续{Enter}");
    expect(onSend).not.toHaveBeenCalled();
    expect(screen.queryByTestId("composer-send")).toBeNull();
    await userEvent.click(screen.getByTitle("中断生成"));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});

describe("MentionPicker in Chromium", () => {
  function renderPicker(library: PickerLibrary, existing = [] as Parameters<typeof MentionPicker>[0]["existing"]) {
    const onChoose = vi.fn();
    const onClose = vi.fn();
    render(<MentionPicker open onClose={onClose} existing={existing} onChoose={onChoose} library={library} />);
    return { onChoose, onClose };
  }
  const highlighted = () => screen.getAllByTestId("mention-option").find((o) => o.getAttribute("aria-selected") === "true");

  it("moves the highlight with the keys, filters, and chooses with Enter", async () => {
    const { onChoose, onClose } = renderPicker(LIBRARY);
    const search = screen.getByTestId("mention-search");
    await waitFor(() => expect(document.activeElement).toBe(search));
    await waitFor(() => expect(screen.getAllByTestId("mention-option")).toHaveLength(4));
    expect(screen.getByText("Space")).toBeTruthy();
    expect(screen.getByText("文件")).toBeTruthy();
    expect(highlighted()!.textContent).toContain("课程资料");
    await userEvent.keyboard("{ArrowUp}");
    expect(highlighted()!.textContent).toContain("课程资料");
    await userEvent.keyboard("{ArrowDown}{ArrowDown}{ArrowDown}{ArrowDown}{ArrowDown}");
    expect(highlighted()!.textContent).toBe("笔记.mdEnter");
    // The item's Space is named below it.
    expect(screen.getByText("期中报告.pdf").parentElement!.textContent).toBe("期中报告.pdf课程资料");
    await userEvent.keyboard("报告");
    await waitFor(() => expect(screen.getAllByTestId("mention-option")).toHaveLength(1));
    expect(highlighted()!.textContent).toContain("期中报告.pdf");
    await userEvent.keyboard("{Enter}");
    expect(onChoose).toHaveBeenCalledWith({ kind: "item", itemId: "it1", name: "期中报告.pdf" });
    expect(onClose).toHaveBeenCalled();
  });

  it.each<[string, PickerLibrary, string, boolean, string]>([
    ["no match", LIBRARY, "zzz", false, "没找到匹配项"],
    ["all added", { listSpaces: () => Promise.resolve([space("sp1", "课程资料")]), listAllLibrary: () => Promise.resolve([]) }, "", true, "可选资料都已添加"],
    ["empty library", { listSpaces: () => Promise.resolve([]), listAllLibrary: () => Promise.resolve([]) }, "", false, "资料库还是空的"],
  ])("shows the empty text: %s", async (_name, library, query, added, text) => {
    renderPicker(library, added ? [{ kind: "space", spaceId: "sp1", name: "课程资料" }] : []);
    await waitFor(() => expect(screen.queryByText("加载中…")).toBeNull());
    if (query) await userEvent.type(screen.getByTestId("mention-search"), query);
    await waitFor(() => expect(screen.getByText(text)).toBeTruthy());
  });

  it("logs a failing load and keeps the lists", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    renderPicker({ listSpaces: () => Promise.reject(new Error("db gone")), listAllLibrary: () => Promise.resolve([]) });
    await waitFor(() => expect(screen.getByText("资料库还是空的")).toBeTruthy());
    expect(error).toHaveBeenCalledWith("[MentionPicker] 拉资料库失败:", expect.any(Error));
  });
});

describe("the composer area in both themes", () => {
  it.each(["light", "dark"])("draws the todo strip, composer and footer bar (%s)", async (theme) => {
    if (theme === "dark") document.documentElement.classList.add("dark");
    const todos = createTodoStore();
    todos.set("c1", [
      { content: "读需求", status: "completed" },
      { content: "写实现", status: "in_progress", activeForm: "正在写实现" },
      { content: "补测试", status: "pending" },
    ]);
    const modes = new PermissionModeService({ getItem: () => null, setItem: () => undefined });
    const handle: React.RefObject<ChatInputHandle | null> = { current: null };
    render(
      <div data-testid="area" style={{ width: 880, padding: 24 }} className="bg-background text-foreground">
        <TodoStrip conversationId="c1" store={todos} />
        <ChatInput
          ref={handle}
          streaming={false}
          stats={{ chars: 0, inputTokens: 850_000 }}
          settings={{ model: "deepseek-v4-pro", reasoningEffort: "max" }}
          onSettingsChange={vi.fn()}
          onSend={vi.fn()}
          onCancel={vi.fn()}
          onMentionTrigger={vi.fn()}
          attachments={[{ name: "季度数据汇总.xlsx", ext: "xlsx", absPath: "/tmp/季度数据汇总.xlsx" }]}
          modelSource={{ list: () => Promise.resolve(fallbackModels()) }}
        />
        <ChatFooterBar conversationId="c1" modeSource={modes} readWorkdir={() => Promise.resolve("/home/me/项目")} />
      </div>,
    );
    act(() => handle.current!.setText(`帮我总结${mentionToken({ kind: "space", spaceId: "s1", name: "课程资料" })}的要点`));
    await waitFor(() => expect(screen.getByTestId("footer-workdir").textContent).toBe("工作目录：项目"));
    expect(screen.getByTestId("context-gauge").dataset.level).toBe("warning");
    await page.elementLocator(screen.getByTestId("area")).screenshot({ path: `${ARTIFACTS}/composer-${theme}.png` });
    await userEvent.click(within_(screen.getByTestId("model-picker")));
    await page.screenshot({ path: `${ARTIFACTS}/composer-model-menu-${theme}.png` });
    cleanup();
    render(<MentionPicker open onClose={vi.fn()} existing={[]} onChoose={vi.fn()} library={LIBRARY} />);
    await waitFor(() => expect(screen.getAllByTestId("mention-option")).toHaveLength(4));
    await userEvent.keyboard("{ArrowDown}");
    await page.screenshot({ path: `${ARTIFACTS}/mention-picker-${theme}.png` });
  });
});

function within_(root: HTMLElement): HTMLElement {
  return root.querySelector("button")!;
}
