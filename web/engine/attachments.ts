// The attachment block: the files attached to a message, each with its absolute
// path and the tool to open it with, put in front of the text for the model.
import type { Attachment } from "./messages";

/** The extensions the chat input accepts. */
export const ATTACHABLE_EXTENSIONS = ["pdf", "docx", "pptx", "xlsx", "md", "txt", "png", "jpg", "jpeg", "webp", "gif", "bmp"] as const;

/** The images a vision model receives as image blocks. */
const VISION_IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "webp", "gif"]);

const RECOMMENDATIONS: Record<string, string> = {
  pdf: "py__pdf_get_metadata 看页数,再 py__pdf_extract_text 抽内容(均接受绝对路径)",
  docx: "py__docx_get_outline 看大纲(接受绝对路径),或 bash python + python-docx",
  pptx: "py__pptx_get_outline 看大纲(接受绝对路径),或 bash python + python-pptx",
  xlsx: "py__data_describe / py__data_query(均接受绝对路径),或 bash python + pandas",
  bmp: "bmp 图片:先用 bash python + Pillow 转成 png,再调 analyze_image(path=转换后的绝对路径)",
};

export const VISION_IMAGE_TEXT = "当前模型原生支持视觉,图片已附在本消息中你能直接看到";
export const ANALYZE_IMAGE_TEXT = "调 analyze_image 工具(path=上方绝对路径)拿图像描述;**别** 用 bash 猜图内容";
export const GENERIC_TEXT = 'bash python -c "open(<path>).read()"';

export const ATTACHMENT_BLOCK_OPEN = "【已附加文件 — 用下方绝对路径直接调推荐工具,不要试图上传 library 或转其他形式】";
export const ATTACHMENT_BLOCK_CLOSE = "【/已附加文件】";

/** The attachment of an absolute path (backslashes count as slashes for the name). */
export function parseAttachmentPath(absPath: string): Attachment {
  const segments = absPath.replace(/\\/g, "/").split("/");
  const name = segments[segments.length - 1] ?? "";
  const dot = name.lastIndexOf(".");
  return { name, ext: dot === -1 ? "" : name.slice(dot + 1).toLowerCase(), absPath };
}

/** How the model should open one file of this extension. */
export function recommendToolFor(ext: string, supportsVision: boolean): string {
  if (VISION_IMAGE_EXTENSIONS.has(ext)) return supportsVision ? VISION_IMAGE_TEXT : ANALYZE_IMAGE_TEXT;
  return RECOMMENDATIONS[ext] ?? GENERIC_TEXT;
}

/** The block for the attachments in order, ending with a line break; empty for none. */
export function buildAttachmentBlock(attachments: readonly Attachment[], supportsVision: boolean): string {
  if (attachments.length === 0) return "";
  const lines = [ATTACHMENT_BLOCK_OPEN];
  for (const a of attachments) {
    lines.push(`- ${a.name}`, `  path: ${a.absPath}`, `  推荐: ${recommendToolFor(a.ext, supportsVision)}`);
  }
  lines.push(ATTACHMENT_BLOCK_CLOSE, "");
  return lines.join("\n");
}
