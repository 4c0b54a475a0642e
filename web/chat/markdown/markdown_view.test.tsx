import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CitationStore, setCurrentCitationStore } from "../../engine/citations";
import { MarkdownView, observeNodeDraws } from "./markdown_view";

afterEach(cleanup);

function storeWith(...ids: number[]): CitationStore {
  const store = new CitationStore();
  for (const id of ids) {
    store.register({ id, title: `资料 ${id}`, source: `https://example.com/${id}`, snippet: `片段 ${id}\n第二行`, relevance: 0.874 });
  }
  return store;
}

describe("MarkdownView drawing", () => {
  it("draws GFM: headings, lists, task lists, tables, strikethrough, links and images", () => {
    const source = [
      "## 标题",
      "",
      "3. three",
      "4. four",
      "",
      "- [x] done",
      "- [ ] todo",
      "",
      "| a | b | c |",
      "|:--|:-:|--:|",
      "| 1 | 2 | 3 |",
      "",
      "~~old~~ **bold** *it* `code` https://example.org [site](https://example.com \"T\") ![pic](p.png \"P\")",
      "",
      "> quoted",
      "",
      "---",
    ].join("\n");
    const { container } = render(<MarkdownView source={source} />);
    expect(container.querySelector("h2")?.textContent).toBe("标题");
    expect(container.querySelector("ol")?.getAttribute("start")).toBe("3");
    const boxes = [...container.querySelectorAll<HTMLInputElement>("input[type=checkbox]")];
    expect(boxes.map((b) => [b.checked, b.disabled])).toEqual([[true, true], [false, true]]);
    expect([...container.querySelectorAll("thead th")].map((th) => (th as HTMLElement).style.textAlign)).toEqual(["left", "center", "right"]);
    expect(container.querySelectorAll("tbody td")).toHaveLength(3);
    expect(container.querySelector("del")?.textContent).toBe("old");
    expect(container.querySelector("strong")?.textContent).toBe("bold");
    expect(container.querySelector("em")?.textContent).toBe("it");
    const links = [...container.querySelectorAll("a")];
    expect(links.map((a) => [a.getAttribute("href"), a.target, a.rel])).toEqual([
      ["https://example.org", "_blank", "noopener noreferrer"],
      ["https://example.com", "_blank", "noopener noreferrer"],
    ]);
    const img = container.querySelector("img");
    expect([img?.getAttribute("src"), img?.alt, img?.title, img?.getAttribute("loading")]).toEqual(["p.png", "pic", "P", "lazy"]);
    expect(container.querySelector("blockquote")?.textContent).toBe("quoted");
    expect(container.querySelector("hr")).not.toBeNull();
  });

  it("shows raw HTML as text and draws no link for a script address", () => {
    const { container } = render(
      <MarkdownView source={'<div onclick="x()">block</div>\n\ninline <b>bold</b> [x](javascript:alert(1))'} />,
    );
    expect(container.querySelector("div[onclick]")).toBeNull();
    expect(container.querySelector("b")).toBeNull();
    expect(container.querySelector("pre.md-html")?.textContent).toBe('<div onclick="x()">block</div>');
    expect(container.textContent).toContain("inline <b>bold</b> x");
    expect(container.querySelector("a")).toBeNull();
  });

  it("draws formulas in a line and as blocks, with the fallback for broken ones", () => {
    const { container } = render(<MarkdownView source={"a $x^2$ b\n\n$$\n\\frac{a}\n$$\n\n$\\nope$"} />);
    expect(container.querySelector(".md-inline-math .katex")).not.toBeNull();
    expect(container.querySelector(".md-math .katex-display")).not.toBeNull();
    expect(container.querySelector(".md-inline-math .math-fallback-raw")?.textContent).toBe("\\nope");
  });

  it("draws $$…$$ written within a line as a display formula", () => {
    const { container } = render(<MarkdownView source={"前 $$x+1$$ 后 $y$"} />);
    expect(container.querySelectorAll(".katex-display")).toHaveLength(1);
    expect(container.querySelectorAll(".md-inline-math .katex")).toHaveLength(1);
  });

  it("highlights code with its language class and leaves plain or unknown code without one", () => {
    const { container } = render(<MarkdownView source={"```C++\nint x;\n```\n\n```vue\n<a>\n```\n\n```text\nhi\n```"} />);
    const pres = [...container.querySelectorAll("pre")];
    expect(pres.map((p) => p.getAttribute("data-language"))).toEqual(["cpp", null, null]);
    expect(pres[0]?.querySelector("code")?.className).toBe("language-cpp");
    expect(pres[0]?.querySelector(".token.keyword")?.textContent).toBe("int");
    expect(pres[1]?.querySelector("code")?.className).toBe("");
    expect(pres[1]?.querySelector("code")?.innerHTML).toBe("&lt;a&gt;");
  });

  it("shows a mermaid fence as code while streaming", () => {
    const { container } = render(<MarkdownView source={"```mermaid\ngraph TD; A-->B\n```"} streaming />);
    expect(container.querySelector("pre code")?.textContent).toBe("graph TD; A-->B");
    expect(container.querySelector("[data-testid=mermaid-diagram]")).toBeNull();
  });
});

describe("redrawing", () => {
  afterEach(() => observeNodeDraws(null));

  it("at the end of a stream draws again only the blocks that hold code", () => {
    const source = "# 标题\n\n一段 **文字** 和 $x^2$。\n\n- 一\n- 二\n\n| a |\n|---|\n| 1 |\n\n> 引用\n>\n> ```ts\n> let a = 1;\n> ```\n\n```mermaid\ngraph TD; A-->B\n```";
    const drawn: string[] = [];
    const { rerender, container } = render(<MarkdownView source={source} streaming />);
    expect(container.querySelector("pre code")?.textContent).toBe("let a = 1;");
    observeNodeDraws((signature) => drawn.push(signature.split("@")[0]!));
    rerender(<MarkdownView source={source} streaming />);
    expect(drawn).toEqual([]);
    rerender(<MarkdownView source={source} />);
    // The quotation (not its paragraph) with its code, and the diagram's fence; nothing else.
    expect(drawn.sort()).toEqual(["blockquote", "code", "code"]);
  });
});

describe("citations", () => {
  it("links [^2] and [^3] as chips, disabling the one without a record", () => {
    setCurrentCitationStore("c1", storeWith(2));
    render(<MarkdownView source="见 [^2] [^3] 与 [^abc]。" />);
    const chips = screen.getAllByRole("button");
    expect(chips.map((c) => [c.textContent, c.title, (c as HTMLButtonElement).disabled])).toEqual([
      ["2", "资料 2", false],
      ["3", "[^3]:无对应资料(可能 LLM 编造)", true],
    ]);
    expect(document.body.textContent).toContain("与 [^abc]。");
  });

  it("turns a defined numeric footnote into a chip and draws no definition", () => {
    setCurrentCitationStore("c1", storeWith(1));
    const { container } = render(<MarkdownView source={"引用 [^1] 和 [^x]\n\n[^1]: 定义一\n[^x]: 定义 x"} />);
    expect(screen.getAllByRole("button").map((c) => c.textContent)).toEqual(["1"]);
    expect(container.textContent).not.toContain("定义");
  });

  it("redraws chips when the active store changes", () => {
    setCurrentCitationStore("c1", storeWith());
    render(<MarkdownView source="x [^4]" />);
    expect(screen.getByRole<HTMLButtonElement>("button").disabled).toBe(true);
    act(() => setCurrentCitationStore("c2", storeWith(4)));
    expect(screen.getByRole<HTMLButtonElement>("button").disabled).toBe(false);
  });

  it("opens the record's popup and closes it on Escape, the backdrop, the close buttons", () => {
    setCurrentCitationStore("c1", storeWith(2));
    render(<MarkdownView source="x [^2]" />);
    const open = () => fireEvent.click(screen.getByRole("button", { name: "2" }));
    open();
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("[^2]");
    expect(dialog.textContent).toContain("来源:https://example.com/2");
    expect(dialog.textContent).toContain("相关度:87%");
    expect(screen.getByTitle("在浏览器打开")).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    open();
    fireEvent.mouseDown(screen.getByRole("dialog"));
    expect(screen.queryByRole("dialog")).not.toBeNull();
    fireEvent.mouseDown(screen.getByTestId("citation-backdrop"));
    expect(screen.queryByRole("dialog")).toBeNull();
    for (const which of [0, 1]) {
      open();
      const closers = screen.getAllByRole("button", { name: "关闭" });
      expect(closers).toHaveLength(2);
      fireEvent.click(closers[which]!);
      expect(screen.queryByRole("dialog")).toBeNull();
    }
  });
});

describe("code highlighting while streaming", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const fence = (code: string) => "```js\n" + code;

  it("shows the escaped tail until the throttle highlights the whole code", () => {
    const { container, rerender } = render(<MarkdownView source={fence("const a = 1;")} streaming />);
    const code = () => container.querySelector("code")!;
    expect(code().querySelectorAll(".token.keyword")).toHaveLength(1);
    rerender(<MarkdownView source={fence("const a = 1;\nconst <b>")} streaming />);
    expect(code().querySelectorAll(".token.keyword")).toHaveLength(1);
    expect(code().innerHTML).toContain("\nconst &lt;b&gt;");
    act(() => {
      vi.advanceTimersByTime(1000);
    });
    expect(code().querySelectorAll(".token.keyword")).toHaveLength(2);
  });

  it("highlights at once when the code no longer extends what was highlighted, or streaming ends", () => {
    const { container, rerender } = render(<MarkdownView source={fence("let a;")} streaming />);
    const code = () => container.querySelector("code")!;
    rerender(<MarkdownView source={fence("var b;")} streaming />);
    expect(code().querySelector(".token.keyword")?.textContent).toBe("var");
    rerender(<MarkdownView source={fence("var b; let c;")} streaming />);
    expect(code().querySelectorAll(".token.keyword")).toHaveLength(1);
    rerender(<MarkdownView source={fence("var b; let c;")} />);
    expect(code().querySelectorAll(".token.keyword")).toHaveLength(2);
  });

  it("cancels the waiting highlight when the block goes away", () => {
    const { rerender, unmount } = render(<MarkdownView source={fence("let a;")} streaming />);
    rerender(<MarkdownView source={fence("let a; let b;")} streaming />);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("cancels the waiting highlight when the language changes", () => {
    const { container, rerender } = render(<MarkdownView source={"```js\nlet a;"} streaming />);
    rerender(<MarkdownView source={"```js\nlet a; let b;"} streaming />);
    expect(vi.getTimerCount()).toBe(1);
    rerender(<MarkdownView source={"```python\nlet a; let b;"} streaming />);
    expect(vi.getTimerCount()).toBe(0);
    expect(container.querySelector("code")?.className).toBe("language-python");
  });
});

describe("reference links and list spacing", () => {
  // The drawing of a text streamed in pieces of `size` characters, then marked finished.
  function drawnStreamed(text: string, size: number): string {
    const { container, rerender, unmount } = render(<MarkdownView source={text.slice(0, size)} streaming />);
    for (let end = size; end < text.length; end += size) rerender(<MarkdownView source={text.slice(0, end)} streaming />);
    rerender(<MarkdownView source={text} />);
    const html = container.innerHTML;
    unmount();
    return html;
  }
  function drawnWhole(text: string): string {
    const { container, unmount } = render(<MarkdownView source={text} />);
    const html = container.innerHTML;
    unmount();
    return html;
  }

  it("draws a reference link with a safe definition as a link and any other as its text", () => {
    const source = [
      "See [the docs][1] now.",
      "",
      "Also [Guide] and [bad][js] and [gone][none] and ![logo][img].",
      "",
      "[1]: https://example.com/docs \"Docs\"",
      "[guide]: https://example.com/guide",
      "[js]: javascript:alert(1)",
      "[img]: https://example.com/logo.png",
    ].join("\n");
    const { container } = render(<MarkdownView source={source} />);
    const paragraphs = [...container.querySelectorAll("p")].map((p) => p.textContent);
    expect(paragraphs).toEqual(["See the docs now.", "Also Guide and bad and [gone][none] and ."]);
    expect([...container.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href"), a.title, a.target])).toEqual([
      ["the docs", "https://example.com/docs", "Docs", "_blank"],
      ["Guide", "https://example.com/guide", "", "_blank"],
    ]);
    expect(container.querySelector("img")?.getAttribute("src")).toBe("https://example.com/logo.png");
    expect(container.querySelector("img")?.alt).toBe("logo");
  });

  it("draws tight lists without paragraphs in their items and loose ones with them", () => {
    const { container } = render(<MarkdownView source={"- a\n- b\n  - c\n\n1. x\n\n2. y\n\nend\n\n- [x] done\n- [ ] todo"} />);
    const [tight, nested, loose, tasks] = [...container.querySelectorAll("ul, ol")];
    expect(tight?.querySelectorAll(":scope > li > p")).toHaveLength(0);
    expect(tight?.firstElementChild?.innerHTML).toBe("a");
    expect(nested?.querySelectorAll("p")).toHaveLength(0);
    expect(loose?.querySelectorAll(":scope > li > p")).toHaveLength(2);
    expect(tasks?.querySelectorAll("p")).toHaveLength(0);
    expect([...(tasks?.querySelectorAll("li") ?? [])].map((li) => li.textContent)).toEqual(["done", "todo"]);
  });

  it("draws the same streamed in pieces as whole, a definition arriving after its use included", () => {
    const texts = [
      "See [the docs][1] now.\n\nmiddle\n\nmore text\n\n[1]: https://example.com/docs\n\nend\n",
      "See [docs] and [docs][].\n\n- one [docs]\n- two\n\n> quoted [docs]\n\n[docs]: https://example.com/a\n[docs]: https://example.com/b\n",
      "[early]: https://example.com/e\n\nuse [early] here\n\n- a\n- b\n\n- c\n\nlast [late]\n\n[late]: https://example.com/l\n",
    ];
    for (const text of texts) {
      const whole = drawnWhole(text);
      for (const size of [1, 3, 7, 16]) expect(drawnStreamed(text, size), `${JSON.stringify(text)} in pieces of ${size}`).toBe(whole);
    }
  });
});
