import { describe, expect, it } from "vitest";
import { IncrementalMarkdown } from "./incremental";
import { parseMarkdown } from "./parse";

// Texts where a later piece changes how earlier text parses, or where a block boundary
// is easy to misjudge.
const TRICKY: Record<string, string> = {
  "fenced code with blank lines, closed later": "intro\n\n```ts\nconst a = 1;\n\n\nconst b = 2;\n```\n\nafter\n\nmore\n",
  "fence of tildes and a longer closing fence": "p\n\n~~~\nx\n\n```\nstill code\n~~~~\n\nq\n",
  "list that becomes loose": "- one\n- two\n\n- three\n\nend\n\n- four\n\n  indented part of four\n\nlast\n",
  "ordered list and a new bullet list": "1. a\n2. b\n\n* c\n\n3. d\n\ntext\n",
  "indented code then text": "para\n\n    code line\n\n    more code\n\nflush\n\nagain\n",
  "setext heading underline arriving later": "first\n\nsecond line\n===\n\nthird\n---\n\nx\n",
  "lazy continuation of a quotation": "> quoted\nlazy line\n\n> again\n\nplain\n\n>\n> tail\n",
  "tables": "| a | b |\n|:--|--:|\n| 1 | 2 |\n\n| c |\n|---|\n| 3 |\n| 4 |\n\nafter\n",
  "a table whose delimiter row comes later": "head | row\n\nnext | row\n--- | ---\nx | y\n\nz\n",
  "math blocks": "text $a$\n\n$$\nx^2\n\n+ y\n$$\n\n$$\n\\frac{1}{2}\n$$\n\nend $b$ done\n",
  "html blocks": "<div>\nhtml\n\n</div>\n\n<!-- a\n\ncomment -->\n\n<pre>\n\nx\n</pre>\n\ntext\n",
  "CRLF line endings": "a\r\n\r\n```\r\ncode\r\n\r\n```\r\n\r\n- x\r\n\r\n- y\r\n\r\nz\r\n",
  "a reference definition after its use": "see [foo] and [bar][foo]\n\nmiddle\n\n[foo]: https://example.com \"T\"\n\nend\n",
  "a reference definition before its use": "[foo]: https://example.com\n\nmiddle\n\nsee [foo]\n\n[Foo]\n",
  "footnotes defined later": "cite [^1] and [^note]\n\nbody\n\n[^note]: a note\n\n    more of it\n\n[^1]: one\n\nend\n",
  "citations without definitions": "a [^1] b [^2][^3]\n\n- item [^4]\n\n| t |\n|---|\n| [^5] |\n",
  "thematic breaks and headings": "# h1\n\n***\n\n## h2 ##\n\ntext\n- - -\n\n___\n\n#",
  "blank lines holding blanks and tabs": "a\n \t \nb\n\n\t\nc\n   \n    d\n\ne\n",
  "task lists and nesting": "- [ ] todo\n- [x] done\n  - nested\n\n    deeper\n\n> - in quote\n>\n> more\n\nout\n",
  "byte order mark and NUL": "\uFEFFfirst\n\n\u0000second\n\n\uFEFFthird\n",
  "Chinese prose with emphasis across pieces": "## 标题\n\n这是 **粗体** 和 *斜体*,以及 `代码`。\n\n第二段~~删除~~文字。\n\n1. 一\n2. 二\n",
};

function streamed(text: string, size: number): { parser: IncrementalMarkdown; steps: Array<{ source: string; tree: unknown }> } {
  const parser = new IncrementalMarkdown();
  const steps: Array<{ source: string; tree: unknown }> = [];
  for (let end = Math.min(size, text.length); ; end = Math.min(end + size, text.length)) {
    const source = text.slice(0, end);
    steps.push({ source, tree: parser.parse(source) });
    if (end === text.length) break;
  }
  return { parser, steps };
}

describe("IncrementalMarkdown", () => {
  it.each(Object.entries(TRICKY))("gives the tree of a full parse at every piece: %s", (_name, text) => {
    for (const size of [1, 4, 10]) {
      for (const { source, tree } of streamed(text, size).steps) {
        expect(tree, `${JSON.stringify(source)} in pieces of ${size}`).toEqual(parseMarkdown(source));
      }
    }
  });

  it("gives the tree of a full parse over mixed texts built from the tricky ones", () => {
    // Lines of the texts above shuffled together (fixed seed), so blocks meet in orders no
    // one wrote down.
    const lines = Object.values(TRICKY).flatMap((text) => text.split("\n"));
    let seed = 7;
    const next = () => {
      seed = (seed * 1103515245 + 12345) % 2 ** 31;
      return seed / 2 ** 31;
    };
    for (let round = 0; round < 30; round++) {
      const picked = Array.from({ length: 30 }, () => lines[Math.floor(next() * lines.length)] ?? "");
      const text = picked.join("\n");
      for (const { source, tree } of streamed(text, 1 + Math.floor(next() * 12)).steps) {
        expect(tree, JSON.stringify(source)).toEqual(parseMarkdown(source));
      }
    }
  });

  it("gives the tree of a full parse when an earlier part of the text is rewritten", () => {
    // As the answer's TeX delimiters become $$ once their closing one arrives.
    const parser = new IncrementalMarkdown();
    const texts = [
      "a\n\nb\n\n\\[x\n\nc\n\nd",
      "a\n\nb\n\n$$x\n\nc\n\nd$$\n\ne\n\nf",
      "a\n\nB\n\n$$x\n\nc\n\nd$$\n\ne\n\nf\n\ng",
      "other\n\ntext\n\nentirely\n",
    ];
    for (const text of texts) expect(parser.parse(text)).toEqual(parseMarkdown(text));
  });

  it("keeps the trees of finished blocks and parses only from the last one", () => {
    const text = Array.from({ length: 60 }, (_, i) => `### 第 ${i} 节\n\n说明 **${i}** 与公式 $x_${i}$。\n\n- 甲\n- 乙`).join("\n\n");
    const parser = new IncrementalMarkdown();
    const before = parser.parse(text);
    const after = parser.parse(`${text}\n- 丙 [^1]`);
    expect(parser.mode).toBe("tail");
    expect(after).toEqual(parseMarkdown(`${text}\n- 丙 [^1]`));
    // Everything before the last list is the very same objects.
    expect(after.children.length).toBe(before.children.length);
    const last = after.children.length - 1;
    for (let i = 0; i < last; i++) expect(after.children[i]).toBe(before.children[i]);
    expect(after.children[last]).not.toBe(before.children[last]);
    expect(parser.parse(`${text}\n- 丙 [^1]`)).toBe(after);
    expect(parser.mode).toBe("same");
  });

  it("parses the whole text when a definition may reach across blocks", () => {
    const parser = new IncrementalMarkdown();
    parser.parse("see [foo]\n\nmiddle\n\nmore\n\n");
    parser.parse("see [foo]\n\nmiddle\n\nmore\n\n[foo]: /u\n");
    expect(parser.mode).toBe("full");
    parser.parse("[x]: /u\n\nmiddle\n\nmore\n\nnext\n\n");
    parser.parse("[x]: /u\n\nmiddle\n\nmore\n\nnext\n\n[x]\n");
    expect(parser.mode).toBe("full");
  });
});
