import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeMemoryStore, memory } from "./fake_memory_store";
import { memoryAgeText, memoryTypeBadge, MemorySettings } from "./memory_settings";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("memory age and badges", () => {
  it.each([
    [30_000, "刚刚"],
    [90_000, "1m"],
    [59 * 60_000, "59m"],
    [3 * 3_600_000, "3h"],
    [6 * 86_400_000, "6d"],
  ])("%i ms ago reads %s", (ago, expected) => {
    const now = Date.UTC(2026, 2, 11, 12);
    expect(memoryAgeText(now - ago, now)).toBe(expected);
  });

  it("eight days ago on 3 March reads 3/3", () => {
    const changed = new Date(2026, 2, 3, 9, 30).getTime();
    expect(memoryAgeText(changed, changed + 8 * 86_400_000)).toBe("3/3");
  });

  it.each([
    ["user", "关于我", "info"],
    ["feedback", "偏好", "success"],
    ["class", "群组", "warning"],
    ["subject", "领域", "neutral"],
    ["teaching", "工作流", "info"],
    ["custom", "custom", "neutral"],
  ])("type %s shows %s in %s", (type, label, variant) => {
    expect(memoryTypeBadge(type)).toEqual({ label, variant });
  });
});

const rowNames = () => screen.queryAllByTestId("memory-name").map((n) => n.textContent);

// Rendering is slow on a loaded machine; the waits are no measurement.
describe("MemorySettings", { timeout: 30_000 }, () => {
  it("says so when there are no memories", async () => {
    render(<MemorySettings store={fakeMemoryStore()} />);
    expect(await screen.findByText("还没有记忆。对话中说「帮我记住…」，AI 会用 save_memory 工具自动保存。")).toBeTruthy();
    expect(screen.getByText("AI 记住的关于你的信息")).toBeTruthy();
  });

  it("lists pinned first, expands a row, pins, and follows the store's changes", async () => {
    const older = memory({ name: "旧的", updatedAt: 100, content: "第一行\n第二行", embeddingModel: "emb-1", dim: 4 });
    const newer = memory({ name: "新的", updatedAt: 200 });
    const pinned = memory({ name: "置顶的", updatedAt: 50, pinned: true, type: "feedback" });
    const store = fakeMemoryStore([older, newer, pinned]);
    render(<MemorySettings store={store} />);
    await screen.findByText("AI 记住的关于你的信息 · 3 条");
    expect(rowNames()).toEqual(["置顶的", "新的", "旧的"]);

    const row = screen.getByText("旧的").closest("[role=button]") as HTMLElement;
    fireEvent.click(row);
    expect(screen.getByTestId("memory-content").textContent).toBe("第一行\n第二行");
    expect(screen.getByText("embedding: emb-1 · dim 4")).toBeTruthy();
    fireEvent.keyDown(row, { key: "Enter" });
    expect(screen.queryByTestId("memory-content")).toBeNull();

    fireEvent.click(within(row).getByRole("button", { name: "置顶(召回时优先)" }));
    // "置顶的" already has its 取消置顶: wait for the second one, which the pin brings.
    await vi.waitFor(() => expect(screen.getAllByRole("button", { name: "取消置顶" })).toHaveLength(2));
    // Both pinned now: the newer change first.
    expect(rowNames()).toEqual(["旧的", "置顶的", "新的"]);
    // The pin button does not expand the row.
    expect(screen.queryByTestId("memory-content")).toBeNull();

    await act(() => store.save(memory({ name: "工具刚存的", updatedAt: 0 })));
    await screen.findByText("AI 记住的关于你的信息 · 4 条");
  });

  it("deletes after the dialog, and a failing delete leaves the list", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const a = memory({ name: "甲" });
    const b = memory({ name: "乙" });
    const store = fakeMemoryStore([a, b]);
    store.failWhen("delete", (id) => id === b.id);
    render(<MemorySettings store={store} />);
    await screen.findByText("AI 记住的关于你的信息 · 2 条");

    const rowOf = (name: string) => screen.getByText(name).closest("[role=button]") as HTMLElement;
    fireEvent.click(within(rowOf("甲")).getByRole("button", { name: "删除" }));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("删除记忆")).toBeTruthy();
    expect(within(dialog).getByText('"甲" 删除后无法恢复，AI 也会忘记这条信息。')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(store.rows.size).toBe(2);

    fireEvent.click(within(rowOf("甲")).getByRole("button", { name: "删除" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "删除" }));
    await screen.findByText("AI 记住的关于你的信息 · 1 条");
    expect(rowNames()).toEqual(["乙"]);

    fireEvent.click(within(rowOf("乙")).getByRole("button", { name: "删除" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "删除" }));
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith("[memory-settings] 操作失败:", expect.any(Error)));
    expect(rowNames()).toEqual(["乙"]);
  });

  it("says how many memories a recall cannot reach for their embedding dimension, until they are gone", async () => {
    const vector = (dim: number) => new Float32Array(dim).fill(1);
    const older = [4, 4, 2].map((dim, i) => memory({ name: `旧模型${i}`, embedding: vector(dim), dim, embeddingModel: "emb-old" }));
    const current = memory({ name: "新模型", embedding: vector(3), dim: 3, embeddingModel: "emb-new" });
    const store = fakeMemoryStore([...older, current, memory({ name: "还没向量" })]);
    render(<MemorySettings store={store} />);
    await screen.findByText("AI 记住的关于你的信息 · 5 条");
    // No dimension seen yet: nothing to compare with.
    expect(screen.queryByRole("note")).toBeNull();

    act(() => store.setEmbeddingDim(3));
    const note = await screen.findByRole("note");
    expect(note.textContent).toBe(
      "注意：有 3 条记忆是用另一个 embedding 模型建的（向量 2、4 维，当前模型 3 维），召回时按相关度检索不到它们（置顶的照常带上）；要检索它们，需要删除后让 AI 重新记住。",
    );

    for (const m of older) await act(() => store.delete(m.id));
    await screen.findByText("AI 记住的关于你的信息 · 2 条");
    await vi.waitFor(() => expect(screen.queryByRole("note")).toBeNull());
  });
});
