// `generate_image`: one picture from the backend, saved in the working directory's
// root and registered as an output.
import { z } from "zod";
import type { Tool, ToolContext, ToolEvent } from "../../engine/tool";
import { writeIntoWorkdir } from "../../engine/workdir_files";
import { errorMessage, textField } from "./common";
import type { ImageGenClient } from "./image_gen_client";
import { registerOutput, type OutputItemStore } from "./outputs";

const DESCRIPTION = [
  "Generates one image into the conversation's working directory — for covers, illustrations, concept art and posters.",
  "",
  "- Spell out subject + style + palette in the prompt.",
  '- size: "1024x1024" (default, square), "1024x1536" (portrait), "1536x1024" (landscape).',
  '- quality: "low" (fastest), "medium" (default), "high" (sharper, slower).',
  "- file_name: without extension; defaults to a slug of the prompt.",
  "- One image generation is **expensive** — call only when the user explicitly asks for an image, max one per response.",
  "- Avoid prompts that need rendered text (Chinese glyphs especially poor), faces of named real people, or protected likenesses.",
  "",
  "Do NOT use it:",
  "- unasked (generation costs real money);",
  "- for a slide deck (use generate_pptx);",
  "- for data charts (use py__data_plot);",
  '- to add an image to a presentation (use py__pptx_modify with "insert_image_to_slide");',
  "- when a suitable image is already in the library (use library_get(name, with_path=true)).",
].join("\n");

const inputSchema = z.strictObject({
  prompt: z.string().min(4).describe("图片描述。指明主体 + 风格 + 配色效果更佳"),
  size: z.enum(["1024x1024", "1024x1536", "1536x1024"]).optional().describe("尺寸,默认 1024x1024"),
  quality: z.enum(["low", "medium", "high"]).optional().describe("质量档,默认 medium"),
  file_name: z.string().max(60).optional().describe("产物文件名(不含 .png 后缀);省略时按 prompt 前几字取"),
});

const EXTENSIONS: Record<string, string> = {
  "image/png": ".png",
  "image/jpeg": ".jpg",
  "image/webp": ".webp",
  "image/gif": ".gif",
};

/** A file-name-safe short form of a text (at most 40 characters; "image" when nothing is left). */
export function imageSlug(text: string): string {
  // eslint-disable-next-line no-control-regex
  const kept = text.replace(/[<>:/\\|?*"\u0000-\u001f]/g, "").trim().replace(/\s+/g, "_");
  return (kept || "image").slice(0, 40);
}

/** The name of a generated image: the slug, "-", the epoch seconds modulo 100000, the extension of its type. */
export function generatedImageName(prompt: string, fileName: string | undefined, mimeType: string, nowMs: number): string {
  const base = fileName !== undefined && fileName !== "" ? imageSlug(fileName) : imageSlug(prompt.slice(0, 16));
  const suffix = Math.floor(nowMs / 1000) % 100_000;
  return `${base}-${suffix}${EXTENSIONS[mimeType] ?? ".png"}`;
}

export interface GenerateImageOptions {
  images: Pick<ImageGenClient, "generate">;
  store: OutputItemStore;
  now?: () => number;
}

const failure = (error: string): ToolEvent => ({ type: "final", content: JSON.stringify({ success: false, error }), isError: true });

export function createGenerateImageTool(options: GenerateImageOptions): Tool {
  const now = options.now ?? Date.now;
  return {
    name: "generate_image",
    description: DESCRIPTION,
    inputSchema,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 1000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions(input) {
      if (textField(input, "prompt").trim() === "") return Promise.resolve({ allowed: false, denyReason: "prompt 不能为空" });
      return Promise.resolve({ allowed: true });
    },
    async *call(input, ctx: ToolContext): AsyncGenerator<ToolEvent> {
      const prompt = textField(input, "prompt");
      const size = typeof input.size === "string" ? input.size : undefined;
      const quality = typeof input.quality === "string" ? input.quality : "medium";
      yield { type: "progress", data: { phase: "generating", prompt, ...(size ? { size } : {}), quality } };
      let image;
      try {
        image = await options.images.generate({ prompt, quality, ...(size ? { size } : {}) }, ctx.signal);
      } catch (err) {
        yield failure(errorMessage(err));
        return;
      }
      yield { type: "progress", data: { phase: "persisting", size_bytes: image.bytes.length, mime: image.mimeType } };
      const fileName = typeof input.file_name === "string" ? input.file_name : undefined;
      const name = generatedImageName(prompt, fileName, image.mimeType, now());
      try {
        const absPath = await writeIntoWorkdir(ctx.files, name, image.bytes);
        await registerOutput(options.store, ctx, { name, mimeType: image.mimeType, sizeBytes: image.bytes.length, absPath });
      } catch (err) {
        yield failure(`图片入库失败:${errorMessage(err)}`);
        return;
      }
      const output = { path: name, file_name: name, mime_type: image.mimeType, size_bytes: image.bytes.length, model: image.model };
      yield { type: "final", content: JSON.stringify({ success: true, outputs: [output] }), isError: false };
    },
  };
}
