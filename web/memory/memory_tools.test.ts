import { afterEach, describe, expect, it, vi } from "vitest";
import { toolContext } from "../engine/tests/helpers";
import type { Tool } from "../engine/tool";
import { validateToolInput } from "../engine/validation";
import { fakeMemoryStore, memory } from "./fake_memory_store";
import { createDeleteMemoryTool, createSaveMemoryTool, createUpdateMemoryTool, TYPE_REFUSED_TEXT } from "./memory_tools";

async function run(tool: Tool, input: Record<string, unknown>) {
  const events = [];
  for await (const e of tool.call(input, toolContext())) events.push(e);
  expect(events).toHaveLength(1);
  return events[0] as { type: "final"; content: string; isError: boolean };
}

function setup(initial = [memory({ name: "写作风格", pinned: true, createdAt: 500, updatedAt: 600 })]) {
  const store = fakeMemoryStore(initial);
  const scheduled: string[] = [];
  const embedder = { scheduleEmbed: (id: string) => void scheduled.push(id) };
  return {
    store,
    scheduled,
    save: createSaveMemoryTool(store, embedder),
    update: createUpdateMemoryTool(store, embedder),
    remove: createDeleteMemoryTool(store),
    existing: initial[0]!,
  };
}

afterEach(() => vi.useRealTimers());

describe("save_memory", () => {
  it("saves a new memory trimmed, unpinned, and schedules its embedding", async () => {
    const { store, scheduled, save } = setup([]);
    const result = await run(save, { name: "  早起 ", description: " 习惯 ", type: "teaching", content: "\n每天六点起床\n" });
    const [saved] = [...store.rows.values()];
    expect(result).toEqual({ type: "final", content: `已保存新 memory「早起」(id=${saved!.id})`, isError: false });
    expect(saved).toMatchObject({ name: "早起", description: "习惯", content: "每天六点起床", type: "teaching", pinned: false });
    expect(scheduled).toEqual([saved!.id]);
  });

  it("a save under an existing name keeps its id, creation time and pin, and clears the embedding", async () => {
    const { store, save, existing } = setup([
      memory({ name: "写作风格", pinned: true, createdAt: 500, embedding: Float32Array.of(1, 0), dim: 2, embeddingModel: "m" }),
    ]);
    const result = await run(save, { name: "写作风格", description: "新", type: "user", content: "简洁" });
    expect(result.content).toBe(`已更新 memory「写作风格」(id=${existing.id})`);
    expect(store.rows.size).toBe(1);
    expect(store.rows.get(existing.id)).toMatchObject({ createdAt: 500, pinned: true, content: "简洁", embedding: null, dim: null });
  });

  it("refuses a type outside the eight before the call, with the schema's other limits", async () => {
    const { save } = setup([]);
    const input = { name: "n", description: "d", type: "friend", content: "c" };
    const validated = validateToolInput(save.name, save.inputSchema, input);
    expect(validated.ok).toBe(true);
    expect(await save.checkPermissions!(input, toolContext())).toEqual({ allowed: false, denyReason: TYPE_REFUSED_TEXT });
    expect(await save.checkPermissions!({ ...input, type: "class" }, toolContext())).toEqual({ allowed: true });
    for (const bad of [{ ...input, name: "x".repeat(81) }, { ...input, content: "" }, { ...input, extra: 1 }]) {
      expect(validateToolInput(save.name, save.inputSchema, bad).ok).toBe(false);
    }
  });
});

describe("update_memory", () => {
  it("with only an unchanged pin answers (无变化) and still moves updatedAt", async () => {
    const { store, update, existing, scheduled } = setup();
    const result = await run(update, { idOrName: existing.id, pinned: true });
    expect(result).toEqual({ type: "final", content: "已更新 memory「写作风格」:(无变化)", isError: false });
    expect(store.rows.get(existing.id)!.updatedAt).toBeGreaterThan(existing.updatedAt);
    expect(scheduled).toEqual([]);
  });

  it.each([
    [{ content: " 新正文 " }, "内容", { content: "新正文", pinned: true }],
    [{ description: "新描述", pinned: false }, "内容 + 取消 pin", { description: "新描述", pinned: false }],
    [{ content: "   ", pinned: false }, "取消 pin", { content: "写作风格 的内容", pinned: false }],
  ])("%j changes %s", async (fields, changes, expected) => {
    const { store, update, existing, scheduled } = setup();
    const result = await run(update, { idOrName: " 写作风格 ", ...fields });
    expect(result.content).toBe(`已更新 memory「写作风格」:${changes}`);
    expect(store.rows.get(existing.id)).toMatchObject(expected);
    expect(scheduled).toEqual(changes.startsWith("内容") ? [existing.id] : []);
  });

  it("an unknown id or name is an error result", async () => {
    const { update, remove, store } = setup();
    expect(await run(update, { idOrName: " 不存在 ", pinned: true })).toEqual({
      type: "final",
      content: "未找到 memory「不存在」",
      isError: true,
    });
    expect(await run(remove, { idOrName: "mem_x" })).toMatchObject({ content: "未找到 memory「mem_x」", isError: true });
    expect(store.log).toEqual([]);
  });
});

describe("delete_memory", () => {
  it("deletes by name and by id", async () => {
    const a = memory({ name: "甲" });
    const b = memory({ name: "乙" });
    const { store, remove } = setup([a, b]);
    expect((await run(remove, { idOrName: "甲" })).content).toBe("已删除 memory「甲」");
    expect((await run(remove, { idOrName: b.id })).content).toBe("已删除 memory「乙」");
    expect(store.rows.size).toBe(0);
  });

  it("the three tools never ask and run one at a time", () => {
    const { save, update, remove } = setup();
    for (const [tool, max] of [
      [save, 500],
      [update, 500],
      [remove, 1000],
    ] as const) {
      expect(tool).toMatchObject({ isConcurrencySafe: false, isDestructive: true, maxResultChars: max });
    }
  });
});
