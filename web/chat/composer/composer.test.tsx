// The composer's parts without a browser: the registry, reading the field back,
// the gauge, the pickers, the todo strip and the footer bar.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PermissionModeService, type ModeStorage } from "../../engine/permissions/mode";
import { resetLibraryStateForTests, setLibraryRepo } from "../../library/library_ui_store";
import type { LibraryRepo, Space } from "../../library/library_repo";
import type { ModelInfo } from "../../shell/models/catalog";
import { fallbackModels } from "../../shell/models/catalog";
import type { ChatSettings } from "../../shell/models/chat_settings";
import { createTodoStore, type TodoItem } from "../../tools/planning/todo_store";
import { ChatFooterBar } from "./chat_footer_bar";
import { ChatInput } from "./chat_input";
import { createChip, readComposerValue } from "./content";
import { ContextGauge, readGauge } from "./context_gauge";
import { MentionRegistry } from "./mention_registry";
import { ModelPicker, ReasoningPicker } from "./model_pickers";
import { TodoStrip } from "./todo_strip";

afterEach(cleanup);

describe("MentionRegistry", () => {
  it("adds once per key, notifies clear and prune only when something changes", () => {
    const registry = new MentionRegistry();
    const calls = vi.fn();
    registry.subscribe(calls);
    registry.clear();
    expect(calls).not.toHaveBeenCalled();
    registry.add({ kind: "space", spaceId: "a", name: "A" });
    registry.add({ kind: "space", spaceId: "a", name: "A again" });
    registry.add({ kind: "item", itemId: "b", name: "B" });
    expect(registry.list().map((r) => r.name)).toEqual(["A", "B"]);
    expect(calls).toHaveBeenCalledTimes(2);
    registry.prune(["s:a", "i:b", "i:zzz"]);
    expect(calls).toHaveBeenCalledTimes(2);
    registry.prune(["s:a"]);
    expect([...registry.keys()]).toEqual(["s:a"]);
    expect(calls).toHaveBeenCalledTimes(3);
    registry.replace([{ kind: "item", itemId: "c", name: "C" }]);
    expect([...registry.keys()]).toEqual(["i:c"]);
    registry.clear();
    expect(registry.list()).toEqual([]);
    expect(calls).toHaveBeenCalledTimes(5);
  });
});

describe("reading the field", () => {
  function field(html: string, chips: [string, string][] = []): HTMLElement {
    const root = document.createElement("div");
    root.innerHTML = html;
    for (const [key, name] of chips) {
      root.querySelector(`[data-slot="${key}"]`)!.replaceWith(createChip(document, name, key));
    }
    return root;
  }

  it.each<[string, string, [string, string][], string, string[]]>([
    ["plain text", "你好", [], "你好", []],
    ["a Space chip", 'a <i data-slot="s:sp1"></i> b', [["s:sp1", "项目"]], "a [[m:s:sp1|项目]] b", ["s:sp1"]],
    ["an item chip with unsafe characters", '<i data-slot="i:x|1"></i>', [["i:x|1", "报[告]"]], "[[m:i:x_1|报_告_]]", ["i:x|1"]],
    ["a chip of another kind is left out", 'x<i data-slot="u:1"></i>y', [["u:1", "网址"]], "xy", []],
    ["line breaks and blocks open lines", "one<br>two<div>three</div><p>four</p>", [], "one\ntwo\nthree\nfour", []],
    ["spans are walked into", "<span><b>粗</b>体</span>", [], "粗体", []],
  ])("%s", (_name, html, chips, text, keys) => {
    expect(readComposerValue(field(html, chips))).toEqual({ text, mentionKeys: keys });
  });

  it("does not walk inside a chip", () => {
    const root = document.createElement("div");
    const chip = createChip(document, "A", "s:1");
    chip.append(document.createTextNode("inner"));
    root.append(chip);
    expect(readComposerValue(root).text).toBe("[[m:s:1|A]]");
    expect(chip.getAttribute("contenteditable")).toBe("false");
    expect(chip.textContent).toBe("@Ainner");
  });
});

function model(fields: Partial<ModelInfo> & { id: string }): ModelInfo {
  return {
    provider: "p",
    vendorModel: "v",
    displayName: fields.id,
    tokenCostMultiplier: 1,
    supportsReasoning: false,
    supportedReasoningEfforts: ["off"],
    defaultReasoningEffort: "off",
    supportsTools: true,
    supportsStreamingReasoning: false,
    supportsVision: false,
    ...fields,
  };
}

/** The stand-in backend's catalog. */
const STAND_IN_MODELS: ModelInfo[] = [
  ...fallbackModels(),
  model({
    id: "test-small",
    provider: "kelvro",
    vendorModel: "test-small",
    displayName: "测试小窗口模型",
    supportsReasoning: true,
    supportedReasoningEfforts: ["off", "high", "max"],
    contextWindow: 10_000,
  }),
];

describe("ContextGauge", () => {
  const noWindow = [model({ id: "bare" })];

  it.each<[string, number, string]>([
    ["below half", 99_999, "muted"],
    ["half", 100_000, "primary"],
    ["just below 0.8", 159_999, "primary"],
    ["0.8", 160_000, "warning"],
    ["0.92", 184_000, "destructive"],
    ["over the window", 300_000, "destructive"],
  ])("%s of the default 200 000 window", (_name, used, level) => {
    expect(readGauge(noWindow, "bare", { chars: 0, inputTokens: used }).level).toBe(level);
  });

  it("writes the tooltip with grouping, rounded percent and the soft limit", () => {
    expect(readGauge(noWindow, "bare", { chars: 0, inputTokens: 12_345 }).tooltip).toBe(
      "已用 12,345 / 模型上限 200,000 tokens (6%)",
    );
    const warned = readGauge(STAND_IN_MODELS, "test-small", {
      chars: 0,
      inputTokens: 1,
      budgetWarning: { currentInputTokens: 9_000, softLimitTokens: 8_000 },
    });
    expect(warned.tooltip).toBe("已用 9,000 / 模型上限 10,000 tokens (90%)\n软上限 8,000 tokens (触发自动压缩)");
    const zeroSoft = readGauge(noWindow, "bare", { chars: 0, budgetWarning: { currentInputTokens: 5, softLimitTokens: 0 } });
    expect(zeroSoft.tooltip).toBe("已用 5 / 模型上限 200,000 tokens (0%)");
    // An unknown model id reads the first entry's window.
    expect(readGauge(STAND_IN_MODELS, "nope", { chars: 0, inputTokens: 500_000 }).tooltip).toContain("(50%)");
  });

  it("shows an empty ring and the no-count text without any token count", () => {
    render(<ContextGauge models={noWindow} modelId="bare" stats={{ chars: 12 }} />);
    const gauge = screen.getByTestId("context-gauge");
    expect(gauge.getAttribute("title")).toBe("上下文用量:暂无");
    const arc = screen.getByTestId("context-gauge-arc");
    expect(Number(arc.getAttribute("stroke-dashoffset"))).toBeCloseTo(Number(arc.getAttribute("stroke-dasharray")));
    cleanup();
    render(<ContextGauge models={noWindow} modelId="bare" stats={{ chars: 0, inputTokens: 400_000 }} />);
    expect(Number(screen.getByTestId("context-gauge-arc").getAttribute("stroke-dashoffset"))).toBe(0);
  });
});

describe("model and reasoning pickers", () => {
  function renderPickers(settings: ChatSettings, streaming = false) {
    const change = vi.fn();
    render(
      <div>
        <ModelPicker models={STAND_IN_MODELS} settings={settings} streaming={streaming} onSettingsChange={change} />
        <ReasoningPicker models={STAND_IN_MODELS} settings={settings} streaming={streaming} onSettingsChange={change} />
      </div>,
    );
    const button = (id: string) => within(screen.getByTestId(id)).getAllByRole("button")[0]!;
    return { change, modelButton: button("model-picker"), reasoningButton: button("reasoning-picker") };
  }

  it("lists the stand-in catalog with costs and tooltips and changes the model", () => {
    const { change, modelButton } = renderPickers({ model: "deepseek-v4-pro", reasoningEffort: "max" });
    expect(modelButton.textContent).toBe("DeepSeek V4 Pro");
    fireEvent.click(modelButton);
    const entries = screen.getAllByRole("menuitemradio");
    expect(entries.map((e) => [e.textContent, e.getAttribute("title"), e.getAttribute("aria-checked")])).toEqual([
      ["DeepSeek V4 Flash", "deepseek/deepseek-chat", "false"],
      ["DeepSeek V4 Pro×12", "deepseek/deepseek-reasoner · 成本 ×12 · 支持推理", "true"],
      ["测试小窗口模型", "kelvro/test-small · 支持推理", "false"],
    ]);
    fireEvent.click(entries[2]!);
    expect(change).toHaveBeenCalledWith({ model: "test-small" });
    expect(screen.queryByRole("menuitemradio")).toBeNull();
  });

  it("shows a disabled 关闭 with its tooltip for a model without reasoning, whatever the settings hold", () => {
    const { reasoningButton } = renderPickers({ model: "deepseek-v4-flash", reasoningEffort: "max" });
    expect(reasoningButton.textContent).toBe("关闭");
    expect(reasoningButton).toHaveProperty("disabled", true);
    expect(reasoningButton.getAttribute("title")).toBe("当前模型不支持深度思考");
    fireEvent.click(reasoningButton);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("picks a level, closes on Escape and a press outside, and is disabled while streaming", () => {
    const { change, reasoningButton } = renderPickers({ model: "test-small", reasoningEffort: "high" });
    expect(reasoningButton.textContent).toBe("标准");
    fireEvent.click(reasoningButton);
    expect(screen.getAllByRole("menuitemradio").map((e) => [e.textContent, e.getAttribute("aria-checked")])).toEqual([
      ["关闭", "false"],
      ["标准", "true"],
      ["深度", "false"],
    ]);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(reasoningButton);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(reasoningButton);
    fireEvent.click(screen.getByRole("menuitemradio", { name: "深度" }));
    expect(change).toHaveBeenCalledWith({ reasoningEffort: "max" });
    cleanup();
    const streaming = renderPickers({ model: "test-small", reasoningEffort: "high" }, true);
    expect(streaming.modelButton).toHaveProperty("disabled", true);
    expect(streaming.reasoningButton).toHaveProperty("disabled", true);
  });

  it("labels the button with the settings' id when the list is empty", () => {
    render(<ModelPicker models={[]} settings={{ model: "x-1", reasoningEffort: "off" }} streaming={false} onSettingsChange={vi.fn()} />);
    expect(screen.getByRole("button").textContent).toBe("x-1");
  });
});

describe("TodoStrip", () => {
  it("shows the first five of seven and +2 项, following the store", () => {
    const store = createTodoStore();
    const { container } = render(<TodoStrip conversationId="c1" store={store} />);
    expect(container.textContent).toBe("");
    const todos: TodoItem[] = [
      { content: "读代码", status: "completed" },
      { content: "写测试", status: "in_progress", activeForm: "正在写测试" },
      { content: "修复", status: "in_progress" },
      { content: "四", status: "pending" },
      { content: "五", status: "pending" },
      { content: "六", status: "pending" },
      { content: "七", status: "pending" },
    ];
    act(() => store.set("c1", todos));
    const items = screen.getAllByTestId("todo-item");
    expect(items.map((i) => [i.textContent, i.dataset.status])).toEqual([
      ["读代码", "completed"],
      ["正在写测试", "in_progress"],
      ["修复", "in_progress"],
      ["四", "pending"],
      ["五", "pending"],
    ]);
    expect(items[0]!.className).toContain("line-through");
    expect(screen.getByText("+2 项")).toBeTruthy();
    act(() => store.set("c1", todos.slice(0, 5)));
    expect(screen.queryByText(/项$/)).toBeNull();
    act(() => store.set("other", todos));
    expect(screen.getAllByTestId("todo-item")).toHaveLength(5);
  });
});

describe("ChatFooterBar", () => {
  const memory = (): ModeStorage => {
    const map = new Map<string, string>();
    return { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v) };
  };
  const space = (id: string, name: string, position: number): Space => ({
    id,
    name,
    color: null,
    position,
    isDefault: false,
    createdAt: 0,
    updatedAt: 0,
  });

  beforeEach(() => {
    resetLibraryStateForTests();
    const spaces = [space("sp1", "课程", 0), space("sp2", "论文", 1)];
    setLibraryRepo({
      listSpaces: () => Promise.resolve(spaces),
      listItems: () => Promise.resolve([]),
    } as unknown as LibraryRepo);
  });
  afterEach(() => {
    setLibraryRepo();
    resetLibraryStateForTests();
  });

  it("offers the four user modes in order, sets one, and follows changes made elsewhere", async () => {
    const modes = new PermissionModeService(memory());
    render(<ChatFooterBar conversationId="c1" modeSource={modes} readWorkdir={() => Promise.resolve(null)} />);
    const button = screen.getByTestId("footer-mode");
    expect(button.textContent).toBe("默认");
    expect(button.getAttribute("title")).toBe("权限模式：默认 — 影响工具调用审批策略");
    fireEvent.click(button);
    expect(screen.getAllByRole("menuitem").map((m) => m.textContent)).toEqual(["默认", "接受编辑", "自动", "绕过"]);
    fireEvent.click(screen.getByRole("menuitem", { name: "绕过" }));
    expect(modes.getMode()).toBe("bypass");
    expect(button.textContent).toBe("绕过");
    act(() => modes.enterPlanMode());
    expect(button.textContent).toBe("规划中");
    expect(button.dataset.mode).toBe("plan");
    act(() => modes.exitPlanMode());
    expect(button.textContent).toBe("绕过");
    await act(async () => undefined);
  });

  it("shows the folder's base name, or the default folder text, and drops an outdated read", async () => {
    const pending = new Map<string, (path: string | null) => void>();
    const read = (id: string) => new Promise<string | null>((resolve) => pending.set(id, resolve));
    const modes = new PermissionModeService(memory());
    const { rerender } = render(<ChatFooterBar conversationId="a" modeSource={modes} readWorkdir={read} />);
    rerender(<ChatFooterBar conversationId="b" modeSource={modes} readWorkdir={read} />);
    const label = screen.getByTestId("footer-workdir");
    await act(async () => pending.get("b")!("D:\\work\\项目\\"));
    expect(label.textContent).toBe("工作目录：项目");
    expect(label.getAttribute("title")).toBe("工作目录已锁定: D:\\work\\项目\\");
    await act(async () => pending.get("a")!("/tmp/stale"));
    expect(label.textContent).toBe("工作目录：项目");
    rerender(<ChatFooterBar conversationId="c" modeSource={modes} readWorkdir={read} />);
    await act(async () => pending.get("c")!(null));
    expect(label.textContent).toBe("工作目录：对话目录（默认）");
    expect(label.getAttribute("title")).toBe("本对话用 YQ 自动创建的对话目录（创建时已确定，无法修改）");
  });

  it("picks the library Space from its menu", async () => {
    const modes = new PermissionModeService(memory());
    render(<ChatFooterBar conversationId="c1" modeSource={modes} readWorkdir={() => Promise.resolve(null)} />);
    const button = screen.getByTestId("footer-space");
    expect(button.textContent).toBe("全部资料库");
    expect(button.getAttribute("title")).toBe("资料库 Space — 影响 library_search 的范围");
    fireEvent.click(button);
    await waitFor(() => expect(screen.getAllByRole("menuitem").map((m) => m.textContent)).toEqual(["全部资料库", "课程", "论文"]));
    fireEvent.click(screen.getByRole("menuitem", { name: "论文" }));
    await waitFor(() => expect(button.textContent).toBe("论文"));
    fireEvent.click(button);
    await waitFor(() => expect(screen.getAllByRole("menuitem")).toHaveLength(3));
    fireEvent.click(screen.getByRole("menuitem", { name: "全部资料库" }));
    await waitFor(() => expect(button.textContent).toBe("全部资料库"));
  });
});

describe("the composer's model list", () => {
  it.each<[string, () => Promise<ModelInfo[]>, string[]]>([
    ["replaced by the catalog's list", () => Promise.resolve(STAND_IN_MODELS.slice(2)), ["测试小窗口模型"]],
    ["an empty list keeps the built-in one", () => Promise.resolve([]), ["DeepSeek V4 Flash", "DeepSeek V4 Pro"]],
    ["a failing catalog keeps the built-in one", () => Promise.reject(new Error("offline")), ["DeepSeek V4 Flash", "DeepSeek V4 Pro"]],
  ])("%s", async (_name, list, names) => {
    const source = { list: vi.fn(list) };
    const input = (streaming: boolean) => (
      <ChatInput
        streaming={streaming}
        settings={{ model: "none", reasoningEffort: "off" }}
        onSettingsChange={vi.fn()}
        onSend={vi.fn()}
        onCancel={vi.fn()}
        onMentionTrigger={vi.fn()}
        modelSource={source}
      />
    );
    const { rerender } = render(input(false));
    await act(async () => undefined);
    // Redrawn, still asked only once.
    rerender(input(true));
    rerender(input(false));
    fireEvent.click(within(screen.getByTestId("model-picker")).getAllByRole("button")[0]!);
    expect(screen.getAllByRole("menuitemradio").map((e) => e.textContent?.replace(/×\d+$/, ""))).toEqual(names);
    expect(source.list).toHaveBeenCalledTimes(1);
  });
});

describe("the composer's attachments and drop target", () => {
  it("shows one chip per file with its remove button, and the overlay while dragging", () => {
    const remove = vi.fn();
    const props = {
      streaming: false,
      settings: { model: "deepseek-v4-flash", reasoningEffort: "off" } as ChatSettings,
      onSettingsChange: vi.fn(),
      onSend: vi.fn(),
      onCancel: vi.fn(),
      onMentionTrigger: vi.fn(),
      modelSource: { list: () => Promise.resolve([]) },
      attachments: [
        { name: "a.pdf", ext: "pdf", absPath: "/d/a.pdf" },
        { name: "b.png", ext: "png", absPath: "/d/b.png" },
      ],
      onRemoveAttachment: remove,
    };
    const { rerender } = render(<ChatInput {...props} />);
    expect(screen.queryByText("松开以附加文件")).toBeNull();
    const chips = within(screen.getByTestId("composer-attachments"));
    expect(chips.getByText("b.png").parentElement!.getAttribute("title")).toBe("/d/b.png");
    fireEvent.click(chips.getAllByTitle("移除附件")[1]!);
    expect(remove).toHaveBeenCalledWith("/d/b.png");
    rerender(<ChatInput {...props} attachments={[]} isDragging />);
    expect(screen.getByText("松开以附加文件")).toBeTruthy();
    expect(screen.queryByTestId("composer-attachments")).toBeNull();
  });
});
