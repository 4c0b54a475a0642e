import { describe, expect, it } from "vitest";
import { extensionOf, mimeTypeOf, TextExtractor, textTooLargeText } from "./text_extractor";

const failingRead = () => Promise.reject(new Error("权限不足"));

describe("TextExtractor", () => {
  it.each([
    ["pdf", "PDF 抽取需要 sidecar caller 注入(text-extractor 选项 sidecarCall)"],
    ["docx", "DOCX 抽取需要 sidecar caller 注入"],
    ["pptx", "PPTX 抽取需要 sidecar caller 注入"],
    ["zip", "不支持的格式:.zip"],
    [".TXT", "读 txt 失败:权限不足"],
  ])("%s without what it needs warns %s and gives no text", async (extension, warning) => {
    const result = await new TextExtractor({ readTextFile: failingRead }).extract("/x/f", extension);
    expect(result).toEqual({ text: "", approximateLength: 0, warning });
  });

  it("builds the text of sidecar results and tolerates malformed ones", async () => {
    const answers: Record<string, unknown> = {
      pdf_extract_text: { text: 42 },
      docx_get_outline: {
        meta: { title: "" },
        paragraphs: [{ text: "段一" }, { text: "  " }, "garbage", { text: "段二" }],
        tables: [{ preview_cells: ["格", 3, "格二"] }, null],
      },
      pptx_get_outline: { slides: [{ title: "封面", texts: ["a", " ", 5], notes: " " }, "bad"] },
    };
    const calls: [string, Record<string, unknown>][] = [];
    const extractor = new TextExtractor({
      sidecarCall: (tool, args) => {
        calls.push([tool, args]);
        return Promise.resolve(answers[tool]);
      },
    });
    expect((await extractor.extract("/d/a.pdf", "pdf")).text).toBe("");
    expect((await extractor.extract("/d/a.docx", "docx")).text).toBe("段一\n段二\n格\n格二");
    expect((await extractor.extract("/d/a.pptx", "pptx")).text).toBe("\n[幻灯片 1]\n# 封面\na\n\n[幻灯片 2]");
    expect(calls).toEqual([
      ["pdf_extract_text", { path: "/d/a.pdf" }],
      ["docx_get_outline", { path: "/d/a.docx", max_paragraph_chars: 9999 }],
      ["pptx_get_outline", { path: "/d/a.pptx" }],
    ]);
    const broken = new TextExtractor({ sidecarCall: () => Promise.reject(new Error("sidecar 未启动")) });
    expect((await broken.extract("/d/a.docx", "docx")).warning).toBe("DOCX 抽取失败:sidecar 未启动");
  });

  it.each([
    ["a plain text file within the bound stays on the host", "a.TXT", 10, "", { file: "/d/a.TXT" }],
    ["a plain text file past it is refused by its size", "a.md", 11, "", { refused: textTooLargeText(11, 10) }],
    ["a plain text file that cannot be looked at", "gone.txt", -1, "", { refused: "读 txt 失败:没有这个文件" }],
    ["a Word file's text within the bound", "a.docx", 0, "中文一", { text: "中文一" }],
    ["a Word file's text past it, counted in UTF-8 bytes", "a.docx", 0, "中文一二", { refused: textTooLargeText(12, 10) }],
    ["a Word file without text", "a.docx", 0, " ", { refused: "文本提取返回空内容" }],
  ])("the text a document keeps: %s", async (_name, file, size, text, expected) => {
    const extractor = new TextExtractor({
      textLimit: 10,
      sizeOf: () => (size < 0 ? Promise.reject(new Error("没有这个文件")) : Promise.resolve(size)),
      readTextFile: () => Promise.reject(new Error("plain text is not read in the page")),
      sidecarCall: () => Promise.resolve({ paragraphs: [{ text }] }),
    });
    expect(await extractor.documentText(`/d/${file}`, extensionOf(file))).toEqual(expected);
  });

  it.each([
    ["报告.PDF", "pdf", "application/pdf"],
    ["archive.tar.gz", "gz", "application/octet-stream"],
    ["README", "readme", "application/octet-stream"],
    ["notes.md", "md", "text/markdown"],
  ])("%s has extension %s and MIME type %s", (name, extension, mime) => {
    expect(extensionOf(name)).toBe(extension);
    expect(mimeTypeOf(extensionOf(name))).toBe(mime);
  });
});
