import { describe, expect, it } from "vitest";
import { extensionOf, mimeTypeOf, TextExtractor } from "./text_extractor";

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
    ["报告.PDF", "pdf", "application/pdf"],
    ["archive.tar.gz", "gz", "application/octet-stream"],
    ["README", "readme", "application/octet-stream"],
    ["notes.md", "md", "text/markdown"],
  ])("%s has extension %s and MIME type %s", (name, extension, mime) => {
    expect(extensionOf(name)).toBe(extension);
    expect(mimeTypeOf(extensionOf(name))).toBe(mime);
  });
});
