import { describe, expect, it } from "vitest";
import { buildAttachmentBlock, parseAttachmentPath, recommendToolFor } from "../attachments";

const PDF_TEXT = "py__pdf_get_metadata 看页数,再 py__pdf_extract_text 抽内容(均接受绝对路径)";
const GENERIC = 'bash python -c "open(<path>).read()"';

describe("attachments", () => {
  it.each([
    { path: "C:\\x\\Report.PDF", name: "Report.PDF", ext: "pdf" },
    { path: "C:\\Users\\me\\报告.PDF", name: "报告.PDF", ext: "pdf" },
    { path: "/home/u/README", name: "README", ext: "" },
    { path: "/home/u/archive.tar.GZ", name: "archive.tar.GZ", ext: "gz" },
    { path: "/home/u/.env", name: ".env", ext: "env" },
  ])("parses $path", ({ path, name, ext }) => {
    expect(parseAttachmentPath(path)).toEqual({ name, ext, absPath: path });
  });

  it.each([
    { ext: "pdf", vision: false, text: PDF_TEXT },
    { ext: "docx", vision: true, text: "py__docx_get_outline 看大纲(接受绝对路径),或 bash python + python-docx" },
    { ext: "pptx", vision: false, text: "py__pptx_get_outline 看大纲(接受绝对路径),或 bash python + python-pptx" },
    { ext: "xlsx", vision: false, text: "py__data_describe / py__data_query(均接受绝对路径),或 bash python + pandas" },
    { ext: "png", vision: true, text: "当前模型原生支持视觉,图片已附在本消息中你能直接看到" },
    { ext: "png", vision: false, text: "调 analyze_image 工具(path=上方绝对路径)拿图像描述;**别** 用 bash 猜图内容" },
    { ext: "gif", vision: true, text: "当前模型原生支持视觉,图片已附在本消息中你能直接看到" },
    // A bmp is never sent as an image block and the image tool refuses it.
    { ext: "bmp", vision: true, text: "bmp 图片:先用 bash python + Pillow 转成 png,再调 analyze_image(path=转换后的绝对路径)" },
    { ext: "bmp", vision: false, text: "bmp 图片:先用 bash python + Pillow 转成 png,再调 analyze_image(path=转换后的绝对路径)" },
    { ext: "md", vision: false, text: GENERIC },
    { ext: "", vision: false, text: GENERIC },
  ])("recommends for $ext (vision $vision)", ({ ext, vision, text }) => {
    expect(recommendToolFor(ext, vision)).toBe(text);
  });

  it("builds the block: opening line, three lines a file, closing line and a blank line", () => {
    const block = buildAttachmentBlock([parseAttachmentPath("C:\\x\\Report.PDF"), parseAttachmentPath("/home/u/README")], false);
    expect(block).toBe(
      [
        "【已附加文件 — 用下方绝对路径直接调推荐工具,不要试图上传 library 或转其他形式】",
        "- Report.PDF",
        "  path: C:\\x\\Report.PDF",
        `  推荐: ${PDF_TEXT}`,
        "- README",
        "  path: /home/u/README",
        `  推荐: ${GENERIC}`,
        "【/已附加文件】",
        "",
      ].join("\n"),
    );
    expect(block.split("\n").slice(0, -1)).toHaveLength(8);
    expect(buildAttachmentBlock([], true)).toBe("");
  });
});
