// The buttons of a diagram card and of the citation popup in a real browser: copying the
// source, SVG and PNG export through the save dialog and the file service, fitting and the
// zoom buttons, and opening a cited web address.
import "../../shell/styles.css";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { page, userEvent } from "vitest/browser";
import { CitationStore, setCurrentCitationStore } from "../../engine/citations";
import { save } from "../../platform/dialog";
import { writeFile } from "../../platform/fs";
import { openUrl } from "../../platform/opener";
import { dismissToast, getToasts } from "../../shell/kit";
import { MarkdownView } from "./markdown_view";
import { drawnSvg } from "./mermaid/pan_zoom";
import { svgSize } from "./mermaid/svg";

vi.mock("../../platform/dialog", () => ({ save: vi.fn() }));
vi.mock("../../platform/fs", () => ({ writeFile: vi.fn() }));
vi.mock("../../platform/opener", () => ({ openUrl: vi.fn(() => Promise.resolve()) }));
const saveMock = vi.mocked(save);
const writeMock = vi.mocked(writeFile);

const ARTIFACTS = "../../e2e/artifacts";
const WAIT = { timeout: 20_000 };
/**
 * Resolves at the second animation frame drawn `ms` or more after the call: by then an
 * animation of that length that began before the call has drawn its last frame, however
 * late the frames come.
 */
function framesPast(ms: number): Promise<void> {
  const from = performance.now();
  return new Promise((resolve) => {
    const step = (now: number) => (now - from >= ms ? requestAnimationFrame(() => resolve()) : requestAnimationFrame(step));
    requestAnimationFrame(step);
  });
}

const FLOWCHART = "graph LR\n  A[读取] --> B[整理] --> C[输出]";

function clearToasts() {
  for (const t of getToasts()) dismissToast(t.id);
}

beforeEach(clearToasts);
afterEach(() => {
  cleanup();
  clearToasts();
  saveMock.mockReset();
  writeMock.mockReset();
});

async function diagram(source = FLOWCHART): Promise<HTMLElement> {
  render(
    <div style={{ width: 720, padding: 16 }} className="bg-background text-foreground">
      <MarkdownView source={"```mermaid\n" + source + "\n```"} />
    </div>,
  );
  const card = await screen.findByTestId("mermaid-diagram", undefined, WAIT);
  await waitFor(() => expect(card.dataset.state).toBe("ready"), WAIT);
  return card;
}

const toastTexts = () => getToasts().map((t) => `${t.level}:${t.message}`);

/** The pan-and-zoom layer's offset and scale, read from its transform. */
function transformOf(card: HTMLElement): { x: number; y: number; scale: number } {
  const content = card.querySelector<HTMLElement>(".react-transform-component")!;
  const m = /translate\((-?[\d.e-]+)px, (-?[\d.e-]+)px\) scale\(([\d.e-]+)\)/.exec(content.style.transform);
  if (!m) throw new Error(`unexpected transform: ${content.style.transform}`);
  return { x: Number(m[1]), y: Number(m[2]), scale: Number(m[3]) };
}

describe("diagram card buttons", () => {
  it("copies the source, and reports a refused clipboard", async () => {
    const card = await diagram();
    const write = vi.spyOn(navigator.clipboard, "writeText").mockResolvedValueOnce(undefined);
    await userEvent.click(screen.getByTitle("复制 Mermaid 源码到剪贴板"));
    await waitFor(() => expect(toastTexts()).toEqual(["success:Mermaid 源码已复制"]));
    expect(write).toHaveBeenCalledWith(FLOWCHART);

    clearToasts();
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    write.mockRejectedValueOnce(new Error("not allowed"));
    await userEvent.click(screen.getByTitle("复制 Mermaid 源码到剪贴板"));
    await waitFor(() => expect(toastTexts()).toEqual(["error:复制失败"]));
    expect(logged).toHaveBeenCalledWith("[mermaid] 复制失败", expect.any(Error));
    expect(card.dataset.state).toBe("ready");
  });

  it("exports the SVG as UTF-8 to the chosen path; a cancelled dialog writes nothing", async () => {
    const card = await diagram();
    saveMock.mockResolvedValueOnce(null);
    await userEvent.click(screen.getByTitle("导出 SVG"));
    await waitFor(() => expect(saveMock).toHaveBeenCalledTimes(1));
    expect(writeMock).not.toHaveBeenCalled();
    expect(toastTexts()).toEqual([]);

    saveMock.mockResolvedValueOnce("/home/u/图表.svg");
    writeMock.mockResolvedValueOnce(undefined);
    await userEvent.click(screen.getByTitle("导出 SVG"));
    await waitFor(() => expect(toastTexts()).toEqual(["success:已保存到 /home/u/图表.svg"]));
    const options = saveMock.mock.calls[1]![0]!;
    expect(options.defaultPath).toMatch(/^mermaid-\d+\.svg$/);
    expect(options.filters).toEqual([{ name: "SVG 矢量图", extensions: ["svg"] }]);
    const [path, bytes] = writeMock.mock.calls[0]!;
    expect(path).toBe("/home/u/图表.svg");
    const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    expect(text).toBe(card.querySelector("[data-testid=mermaid-layer]")!.shadowRoot!.innerHTML);
    expect(text).toContain("读取");
  });

  it("exports a PNG picture at three times the diagram's size, and reports a failed write", async () => {
    const card = await diagram();
    const size = svgSize(drawnSvg(card)!.outerHTML)!;
    saveMock.mockResolvedValueOnce("/home/u/图表.png");
    writeMock.mockResolvedValueOnce(undefined);
    await userEvent.click(screen.getByTitle("导出 PNG"));
    await waitFor(() => expect(toastTexts()).toEqual(["success:已保存到 /home/u/图表.png"]), WAIT);
    const options = saveMock.mock.calls[0]![0]!;
    expect(options.defaultPath).toMatch(/^mermaid-\d+\.png$/);
    expect(options.filters).toEqual([{ name: "PNG 图片", extensions: ["png"] }]);
    const png = writeMock.mock.calls[0]![1];
    const bitmap = await createImageBitmap(new Blob([png.slice()], { type: "image/png" }));
    expect([bitmap.width, bitmap.height]).toEqual([Math.round(size.width * 3), Math.round(size.height * 3)]);

    clearToasts();
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    saveMock.mockResolvedValueOnce("/readonly/图表.png");
    writeMock.mockRejectedValueOnce("磁盘已满");
    await userEvent.click(screen.getByTitle("导出 PNG"));
    await waitFor(() => expect(toastTexts()).toEqual(["error:保存失败:磁盘已满"]), WAIT);
    expect(logged).toHaveBeenCalledWith("[mermaid] PNG 导出失败", "磁盘已满");
  });

  it("fits the diagram into the view, centred, and zooms by 1.25 around the centre within 0.1 to 5", async () => {
    const card = await diagram();
    const view = card.querySelector<HTMLElement>(".react-transform-wrapper")!;
    const size = svgSize(drawnSvg(card)!.outerHTML)!;
    const w = view.clientWidth;
    const h = view.clientHeight;
    const fit = Math.min(w / size.width, h / size.height, 1) * 0.95;
    await waitFor(() => expect(transformOf(card).scale).toBeCloseTo(fit, 4), WAIT);
    const fitted = transformOf(card);
    expect(fitted.x).toBeCloseTo((w - size.width * fit) / 2, 1);
    expect(fitted.y).toBeCloseTo((h - size.height * fit) / 2, 1);
    await page.elementLocator(card).screenshot({ path: `${ARTIFACTS}/markdown-diagram-fitted.png` });

    // The diagram point under the view's centre stays there while zooming.
    const centre = (t: { x: number; y: number; scale: number }) => [(w / 2 - t.x) / t.scale, (h / 2 - t.y) / t.scale];
    const [cx, cy] = centre(fitted);
    await userEvent.click(screen.getByTitle("放大 (Ctrl+滚轮)"));
    await waitFor(() => expect(transformOf(card).scale).toBeCloseTo(fit * 1.25, 4), WAIT);
    const [zx, zy] = centre(transformOf(card));
    expect(zx).toBeCloseTo(cx!, 1);
    expect(zy).toBeCloseTo(cy!, 1);
    await userEvent.click(screen.getByTitle("缩小 (Ctrl+滚轮)"));
    await waitFor(() => expect(transformOf(card).scale).toBeCloseTo(fit, 4), WAIT);

    // Step by step to either end: the scale stops at 5 and at 0.1.
    for (const [title, factor, limit] of [
      ["放大 (Ctrl+滚轮)", 1.25, 5],
      ["缩小 (Ctrl+滚轮)", 1 / 1.25, 0.1],
    ] as const) {
      for (let step = 0; step < 40 && Math.abs(transformOf(card).scale - limit) > 1e-4; step++) {
        const prev = transformOf(card).scale;
        const next = factor > 1 ? Math.min(limit, prev * factor) : Math.max(limit, prev * factor);
        fireEvent.click(screen.getByTitle(title));
        await waitFor(() => expect(transformOf(card).scale).toBeCloseTo(next, 4), WAIT);
      }
      expect(transformOf(card).scale).toBeCloseTo(limit, 4);
      // One more step at the limit: past the 200 ms a step animates, the scale has stayed.
      fireEvent.click(screen.getByTitle(title));
      await framesPast(200);
      expect(transformOf(card).scale).toBeCloseTo(limit, 4);
    }
    expect(card.textContent).toContain("拖拽平移 · Ctrl+滚轮缩放");
  });

  it("scrolls the page on a plain wheel and zooms only with Control held; a double click does not zoom", async () => {
    const card = await diagram();
    await waitFor(() => expect(transformOf(card).scale).toBeLessThan(1), WAIT);
    const before = transformOf(card).scale;
    const view = card.querySelector<HTMLElement>(".react-transform-wrapper")!;
    const box = view.getBoundingClientRect();
    const at = { clientX: box.left + box.width / 2, clientY: box.top + box.height / 2, bubbles: true, cancelable: true };
    view.dispatchEvent(new WheelEvent("wheel", { ...at, deltaY: -200 }));
    await userEvent.dblClick(view);
    expect(transformOf(card).scale).toBe(before);
    await userEvent.keyboard("{Control>}");
    view.dispatchEvent(new WheelEvent("wheel", { ...at, deltaY: -200, ctrlKey: true }));
    await userEvent.keyboard("{/Control}");
    await waitFor(() => expect(transformOf(card).scale).toBeGreaterThan(before), WAIT);
  });
});

describe("citation popup", () => {
  it("opens a cited web address in the browser", async () => {
    const store = new CitationStore();
    store.register({ id: 5, title: "标准文本", source: "https://example.com/std", snippet: "摘录" });
    setCurrentCitationStore("links", store);
    render(<MarkdownView source="依据 [^5]。" />);
    await userEvent.click(screen.getByRole("button", { name: "5" }));
    await userEvent.click(await screen.findByTitle("在浏览器打开"));
    expect(vi.mocked(openUrl)).toHaveBeenCalledExactlyOnceWith("https://example.com/std");
  });
});
