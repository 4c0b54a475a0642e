// Markdown answers in a real browser: memoized streaming, formulas, diagrams with themes,
// failures and the PNG picture, and the citation popup.
import "../../shell/styles.css";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { page, userEvent } from "vitest/browser";
import { CitationStore, setCurrentCitationStore } from "../../engine/citations";
import { MarkdownView, observeNodeDraws } from "./markdown_view";
import { drawnSvg } from "./mermaid/pan_zoom";
import { svgSize, svgToPng } from "./mermaid/svg";
import { normalizeTexDelimiters } from "./tex";

const ARTIFACTS = "../../e2e/artifacts";
const WAIT = { timeout: 20_000 };

afterEach(() => {
  cleanup();
  observeNodeDraws(null);
  document.documentElement.classList.remove("dark");
});

const FLOWCHART = "graph TD\n  A[开始] --> B{检查}\n  B -->|是| C[完成]\n  B -->|否| A";

const DEMO = normalizeTexDelimiters(
  [
    "## 演示回答",
    "",
    "勾股定理写作 \\(a^2 + b^2 = c^2\\),欧拉公式:",
    "",
    "$$e^{i\\pi} + 1 = 0$$",
    "",
    "- [x] 解析 Markdown",
    "- [ ] 画出图表",
    "",
    "| 语言 | 用途 |",
    "|:--|--:|",
    "| TypeScript | 前端 |",
    "| C++ | 宿主 |",
    "",
    "```ts",
    "export function add(a: number, b: number): number {",
    "  return a + b; // 相加",
    "}",
    "```",
    "",
    "```mermaid",
    FLOWCHART,
    "```",
    "",
    "参见资料 [^1]。",
  ].join("\n"),
);

function Frame({ source, streaming }: { source: string; streaming?: boolean }) {
  return (
    <div style={{ width: 760, padding: 16 }} className="bg-background text-foreground">
      <MarkdownView source={source} streaming={streaming} />
    </div>
  );
}

async function readyDiagram(): Promise<HTMLElement> {
  const card = await screen.findByTestId("mermaid-diagram", undefined, WAIT);
  await waitFor(() => expect(card.dataset.state).toBe("ready"), WAIT);
  return card;
}

describe("MarkdownView in the browser", () => {
  it("draws the demo answer with a formula, a task list, code and a diagram", async () => {
    const store = new CitationStore();
    store.register({ id: 1, title: "勾股定理", source: "https://example.com/pythagoras", snippet: "直角三角形……" });
    setCurrentCitationStore("demo", store);
    const { container } = render(<Frame source={DEMO} />);
    const card = await readyDiagram();
    expect(container.querySelectorAll(".katex")).toHaveLength(2);
    expect(container.querySelectorAll("input[type=checkbox]")).toHaveLength(2);
    expect(container.querySelector("pre[data-language=typescript] .token.keyword")).not.toBeNull();
    const svg = drawnSvg(card)!;
    expect(svg.getAttribute("width")).toBe(String(svgSize(svg.outerHTML)?.width));
    await page.screenshot({ path: `${ARTIFACTS}/markdown-demo-answer.png` });
    await page.elementLocator(card).screenshot({ path: `${ARTIFACTS}/markdown-diagram.png` });
  });

  it("redraws only the blocks whose text changed while an answer streams in", async () => {
    const blocks = Array.from({ length: 40 }, (_, i) => `第 ${i} 段,带 **粗体** 和 $x_${i}$ 与 \`code\`。`);
    const full = blocks.join("\n\n") + "\n\n| a | b |\n|--|--|\n| 1 | 2 |\n\n最后一段正在写";
    const drawn: string[] = [];
    observeNodeDraws((sig) => drawn.push(sig));
    const { rerender, container } = render(<Frame source={full.slice(0, 200)} streaming />);
    for (let end = 200; end <= full.length; end += 37) {
      drawn.length = 0;
      rerender(<Frame source={full.slice(0, end)} streaming />);
      const top = drawn.filter((s) => /^(paragraph|table)@/.test(s));
      // At most the block that grew and a block that just began.
      expect(top.length).toBeLessThanOrEqual(2);
    }
    drawn.length = 0;
    rerender(<Frame source={full + "。"} streaming />);
    expect(drawn.filter((s) => s.startsWith("paragraph@"))).toHaveLength(1);
    expect(container.querySelectorAll("p")).toHaveLength(41);
    expect(container.querySelectorAll(".katex")).toHaveLength(40);
  });

  it("draws x^2 between backslash parentheses as a formula in an answer, as text in reasoning", () => {
    const text = "平方:\\(x^2\\)";
    const { container } = render(
      <>
        <div data-testid="answer"><MarkdownView source={normalizeTexDelimiters(text)} /></div>
        <div data-testid="reasoning"><MarkdownView source={text} /></div>
      </>,
    );
    expect(screen.getByTestId("answer").querySelector(".katex")).not.toBeNull();
    expect(screen.getByTestId("reasoning").querySelector(".katex")).toBeNull();
    expect(screen.getByTestId("reasoning").textContent).toBe("平方:(x^2)");
    expect(container.querySelector(".math-fallback-raw")).toBeNull();
  });

  it("shows a mermaid fence as code while streaming and as a diagram after, redrawn dark with the theme", async () => {
    const source = "图:\n\n```mermaid\n" + FLOWCHART + "\n```";
    const { rerender, container } = render(<Frame source={source} streaming />);
    expect(container.querySelector("pre code")?.textContent).toBe(FLOWCHART);
    expect(screen.queryByTestId("mermaid-diagram")).toBeNull();
    rerender(<Frame source={source} />);
    const light = drawnSvg(await readyDiagram())!.outerHTML;

    act(() => document.documentElement.classList.add("dark"));
    await waitFor(() => {
      const svg = drawnSvg(screen.getByTestId("mermaid-diagram"));
      expect(svg).not.toBeNull();
      expect(svg!.outerHTML).not.toBe(light);
    }, WAIT);
    const card = await readyDiagram();
    await page.elementLocator(card).screenshot({ path: `${ARTIFACTS}/markdown-diagram-dark.png` });
  });

  it("shows the error state of a broken source while the code tab still works", async () => {
    const broken = "graph TD\n  A --> (((";
    render(<Frame source={"```mermaid\n" + broken + "\n```"} />);
    const card = await screen.findByTestId("mermaid-diagram", undefined, WAIT);
    await waitFor(() => expect(card.dataset.state).toBe("error"), WAIT);
    expect(card.textContent).toContain("Mermaid 渲染失败");
    expect(card.textContent).toContain('点上方"代码"看 LLM 输出的实际 Mermaid 源码,反馈给 AI 修正。');
    expect(screen.getByTitle<HTMLButtonElement>("导出 PNG").disabled).toBe(true);
    expect(screen.getByTitle<HTMLButtonElement>("导出 SVG").disabled).toBe(true);
    expect(document.querySelectorAll("[id^=dmmd-], [id^=mmd-]")).toHaveLength(0);
    await userEvent.click(screen.getByRole("tab", { name: "代码" }));
    expect(card.querySelector("pre")?.textContent).toBe(broken);
  });

  it("leaves no script or event handler of a diagram label in the page", async () => {
    render(<Frame source={'```mermaid\ngraph TD\n  A["<img src=x onerror=alert(1)><script>alert(2)</script>"] --> B\n```'} />);
    const card = await readyDiagram();
    const drawing = drawnSvg(card)!.getRootNode() as ShadowRoot;
    const elements = [...card.querySelectorAll("*"), ...drawing.querySelectorAll("*")];
    expect(elements.length).toBeGreaterThan(card.querySelectorAll("*").length);
    expect(elements.filter((el) => el.localName === "script")).toEqual([]);
    const handlers = elements.flatMap((el) => el.getAttributeNames().filter((n) => n.startsWith("on")));
    expect(handlers).toEqual([]);
  });

  it("makes a PNG picture of a real diagram at three times its size", async () => {
    render(<Frame source={"```mermaid\n" + FLOWCHART + "\n```"} />);
    const svg = drawnSvg(await readyDiagram())!.outerHTML;
    const size = svgSize(svg)!;
    const png = await svgToPng(svg);
    const bitmap = await createImageBitmap(new Blob([png.slice()], { type: "image/png" }));
    expect([bitmap.width, bitmap.height]).toEqual([Math.round(size.width * 3), Math.round(size.height * 3)]);
    await expect(svgToPng("<svg xmlns='http://www.w3.org/2000/svg'><foo")).rejects.toThrow(
      "SVG 加载失败 — Mermaid SVG 可能含浏览器不识别的元素",
    );
  });

  it("closes the citation popup on Escape and on the backdrop", async () => {
    const store = new CitationStore();
    store.register({ id: 2, title: "资料二", source: "docs/a.md", snippet: "第一行\n第二行", relevance: 0.5 });
    setCurrentCitationStore("c", store);
    render(<Frame source="见 [^2]。" />);
    await userEvent.click(screen.getByRole("button", { name: "2" }));
    const dialog = await screen.findByRole("dialog");
    expect(dialog.getBoundingClientRect().width).toBe(480);
    expect(screen.queryByTitle("在浏览器打开")).toBeNull();
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await userEvent.click(screen.getByRole("button", { name: "2" }));
    await screen.findByRole("dialog");
    const backdrop = screen.getByTestId("citation-backdrop");
    fireEvent.mouseDown(backdrop);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });
});
