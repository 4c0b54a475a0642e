import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TextBlock } from "../blocks";

// The renderer's module answers only when a test lets it (or fails it).
const gate = vi.hoisted(() => {
  let open: () => void = () => undefined;
  let fail: (err: Error) => void = () => undefined;
  const reset = () =>
    new Promise<void>((resolve, reject) => {
      open = resolve;
      fail = reject;
    });
  const g = {
    promise: reset(),
    open: () => open(),
    fail: (err: Error) => fail(err),
    reset: () => {
      g.promise = reset();
    },
  };
  return g;
});

vi.mock("../markdown", async (importOriginal) => {
  await gate.promise;
  return importOriginal();
});

afterEach(() => {
  cleanup();
});

const SOURCE = "# 周报\n\n这是**重点**。";

function answer(text: string): TextBlock {
  const block = new TextBlock();
  block.append(text);
  block.markComplete();
  return block;
}

async function drawAnswer() {
  const { TextBlockView } = await import("./text_views");
  return render(<TextBlockView block={answer(SOURCE)} streaming={false} />);
}

/** Whether any text of the view is seen: inside an element without the invisible class. */
function visibleText(): string {
  const box = screen.getByTestId("text-block");
  const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  let out = "";
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.parentElement?.closest(".invisible")) out += node.textContent ?? "";
  }
  return out;
}

// Loading the real renderer takes a while on a busy machine.
const SLOW = { timeout: 60_000 };

describe("LazyMarkdown", () => {
  it("keeps the text's box but shows no raw markup until the renderer arrives, then renders it", async () => {
    const { rerender } = await drawAnswer();
    const pending = screen.getByTestId("markdown-pending");
    expect(pending.textContent).toBe(SOURCE);
    expect(visibleText()).toBe("");
    expect(screen.queryByRole("heading")).toBeNull();

    await act(async () => {
      gate.open();
      await gate.promise;
    });
    expect(await screen.findByRole("heading", { name: "周报" }, SLOW)).toBeTruthy();
    expect(screen.queryByTestId("markdown-pending")).toBeNull();
    expect(visibleText()).not.toContain("**");
    expect(visibleText()).not.toContain("#");

    // Once loaded, a newly drawn answer renders at once, without a pending frame.
    const { TextBlockView } = await import("./text_views");
    rerender(<TextBlockView block={answer("## 第二段")} streaming={false} />);
    expect(screen.getByRole("heading", { name: "第二段" })).toBeTruthy();
  }, 120_000);

  it("shows the text plain when the renderer cannot be loaded, and tries again for a later view", async () => {
    // A fresh view module and renderer module, so that the renderer is loaded anew.
    vi.resetModules();
    vi.doMock("../markdown", async (importOriginal) => {
      await gate.promise;
      return importOriginal();
    });
    gate.reset();
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const first = await drawAnswer();
    await act(async () => {
      gate.fail(new Error("chunk gone"));
      await gate.promise.catch(() => undefined);
    });
    await vi.waitFor(() => expect(screen.queryByTestId("markdown-pending")).toBeNull(), SLOW);
    expect(visibleText()).toBe(SOURCE);
    // The loader's error, which may come from another context than this file's `Error`.
    expect(error).toHaveBeenCalledWith("[markdown] 渲染器加载失败,按纯文本显示:", expect.objectContaining({ message: expect.any(String) }));
    first.unmount();

    gate.reset();
    await drawAnswer();
    expect(visibleText()).toBe(SOURCE);
    await act(async () => {
      gate.open();
      await gate.promise;
    });
    expect(await screen.findByRole("heading", { name: "周报" }, SLOW)).toBeTruthy();
  }, 120_000);
});
