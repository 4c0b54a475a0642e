// `analyze_image`: one image of the working directory (or a dropped file's
// absolute path) described by the backend's vision model.
import { z } from "zod";
import type { Tool, ToolContext, ToolEvent } from "../../engine/tool";
import { isScopeRefusal } from "../../engine/workdir_files";
import { bytesToBase64 } from "../../platform/base64";
import type { ApiClient } from "../../shell/api/client";
import { ApiResponseError } from "../../shell/api/errors";
import { MIB, errorMessage, final, progress, textField } from "./common";

export const VISION_PATH = "/api/vision/analyze";
export const IMAGE_ANALYSIS_LIMIT = 6 * MIB;

const MEDIA_TYPES: Record<string, string> = {
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  png: "image/png",
  gif: "image/gif",
  webp: "image/webp",
};

const DESCRIPTION = [
  "Analyzes one image — the **vision capability for chat models that don't natively support images** (e.g. DeepSeek). The image goes to a vision model (Qwen3-VL-Flash) and a text description comes back.",
  "",
  "- path: relative to the working directory, or an absolute path when the user dropped an image directly into the chat input (pass it verbatim).",
  "- Formats: png, jpg, jpeg, gif, webp. Files > 6MB are rejected.",
  "- Without a question: a detailed description (subject, scene, OCR text, colors, objects, relations). With a question: an answer to it.",
  "",
  "Do NOT use it:",
  "- when the chat model takes images natively (The frontend routes around this tool automatically);",
  "- for images that are not local yet (download_to_outputs first);",
  "- for dense printed text (run_python with an OCR engine);",
  "- to draw diagrams (write a Mermaid code block instead).",
].join("\n");

const inputSchema = z.strictObject({
  path: z.string().min(1).describe("图片相对路径(workdir 内),如 outputs/screenshot.png 或 library/xxx.png"),
  question: z.string().max(2000).optional().describe("可选:要回答的具体问题。空 → 默认输出详细描述"),
});

/** A drive letter with a colon and a separator, two leading backslashes, or a leading "/". */
const ABSOLUTE = /^(?:[A-Za-z]:[\\/]|\\\\|\/)/;

function extensionOf(p: string): string {
  const dot = p.lastIndexOf(".");
  return dot < 0 ? "" : p.slice(dot + 1).toLowerCase();
}

export function createAnalyzeImageTool(client: Pick<ApiClient, "post">): Tool {
  return {
    name: "analyze_image",
    description: DESCRIPTION,
    inputSchema,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 50_000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions(input) {
      const p = textField(input, "path").trim();
      if (p === "") return Promise.resolve({ allowed: false, denyReason: "path 不能为空" });
      if (!MEDIA_TYPES[extensionOf(p)]) {
        return Promise.resolve({ allowed: false, denyReason: `不支持的图片格式(仅 jpg/png/gif/webp);path=${p}` });
      }
      return Promise.resolve({ allowed: true });
    },
    async *call(input, ctx: ToolContext): AsyncGenerator<ToolEvent> {
      const given = textField(input, "path");
      const trimmed = given.trim();
      const question = typeof input.question === "string" ? input.question.trim() : "";
      const refused = `path 无效或越界:${given}(workdir 相对路径必须在 conversation workdir 内)`;
      let absPath: string | null;
      // A path of the working folder is read below it: no link leads the reads out of it,
      // one swapped in after the path was checked included. An absolute path is an image
      // the user dropped into the chat.
      const handedOver = ABSOLUTE.test(trimmed);
      const files = handedOver ? ctx.files.outsideWorkdir : ctx.files;
      try {
        absPath = handedOver ? trimmed : await ctx.files.resolve(trimmed);
      } catch {
        absPath = null;
      }
      if (!absPath) {
        yield final(refused, true);
        return;
      }
      // A path the host refuses to look at is not "missing": the read below says why.
      if ((await files.exists(absPath).catch(() => null)) === false) {
        yield final(`图片不存在:${given}`, true);
        return;
      }
      const size = await files.stat(absPath).then((s) => s.size, () => null);
      if (size !== null && size > IMAGE_ANALYSIS_LIMIT) {
        yield final(`图片过大(${(size / MIB).toFixed(1)}MB > 上限 6MB);先压缩或裁剪`, true);
        return;
      }
      yield progress(`读图 ${given} ...`);
      let imageBase64: string;
      try {
        imageBase64 = bytesToBase64(await files.readFile(absPath));
      } catch (err) {
        yield final(!handedOver && isScopeRefusal(err) ? refused : `读图片失败:${errorMessage(err)}`, true);
        return;
      }
      yield progress(
        question ? `分析图片(回答"${question.length > 40 ? `${question.slice(0, 40)}…` : question}") ...` : "分析图片(生成详细描述) ...",
      );
      const body: Record<string, string> = { imageBase64, mediaType: MEDIA_TYPES[extensionOf(trimmed)]! };
      if (question) body.question = question;
      let reply: { description?: unknown } | null;
      try {
        reply = await client.post<{ description?: unknown } | null>(VISION_PATH, body, { signal: ctx.signal });
      } catch (err) {
        yield final(err instanceof ApiResponseError ? `vision 后端拒绝:${err.message}` : `vision 调用失败:${errorMessage(err)}`, true);
        return;
      }
      const description = typeof reply?.description === "string" ? reply.description.trim() : "";
      if (description === "") {
        yield final("vision 返回空描述", true);
        return;
      }
      const heading = question ? `# 图片分析:${question}` : "# 图片描述";
      yield final(`${heading}\n\n_来源:${given}_\n\n${description}`);
    },
  };
}
