// `request_upload`: the model asks the user for files it cannot reach. The chat page
// shows an upload card with the reason; the user picks files or skips; the picked
// files are imported into the library and the tool reports what came in. The call
// waits for the user as long as it takes and ends at once when its turn is aborted.
import { z } from "zod";
import { newQueueItemId } from "../engine/ids";
import { approvalQueue, type ApprovalQueue, type UploadedFile } from "../engine/permissions/approval_queue";
import type { Tool, ToolEvent } from "../engine/tool";

export const UPLOAD_EXTENSIONS = ["txt", "md", "pdf", "docx", "pptx", "xlsx"] as const;

export interface ImportedUpload {
  id: string;
  displayName: string;
  sizeBytes: number;
}

export interface UploadOutcome {
  imported: ImportedUpload[];
  failed: { path: string; error: string }[];
  cancelled: boolean;
  cancelReason: string | null;
}

/** What the tool needs of the library. */
export interface UploadImporter {
  /** The id of the library's default Space, created when there is none. */
  ensureDefaultSpace(): Promise<string>;
  importOne(file: { absPath: string; fileName: string; spaceId: string }): Promise<ImportedUpload>;
}

const DESCRIPTION = `Asks the user to upload one or more files into the library.

You have no direct access to the user's file system. This tool pops a file picker in which the user **manually** selects files; they are then ingested into the knowledge library.

When to call:
- The user wants to upload or import material.
- You need material that is not in the library yet (suggest "you can upload an xxx and I'll analyze it").
- **Do NOT** call when the user is merely mentioning a filename.

Fields:
- reason: tells the user why; shown in the picker dialog.
- spaceId (optional): the target Space; defaults to the user's default Space (Space ids come from library_list).
- extensions (optional): restricts the picker, e.g. ["pdf", "docx"].

Supported formats: pdf / docx / pptx / xlsx / txt / md.

The result gives the number of chosen files, each new item's id and the failures. If the user cancels, returns \`cancelled: true\` — adjust your direction, don't sit waiting.

## When NOT to use
- To install an MCP server (use install_mcp_server).
- For a URL the user pasted (use download_to_outputs).
- To open an existing library item (use its id).`;

export const UPLOAD_ADVICE = "AI 可基于现有信息继续,或换种方式获取所需资料(如 download_to_outputs / library_search)。";
export const UPLOAD_ABORTED_TEXT = "会话取消";

const final = (content: string, isError = false): ToolEvent => ({ type: "final", content, isError });
const message = (err: unknown): string => (err instanceof Error ? err.message : String(err));

/** "u_" + epoch milliseconds + "_" + six base-36 characters. */
export const newUploadRequestId = (): string => newQueueItemId("u");

/** The picker's extensions: the given ones lower-cased without one leading ".", only supported ones; all six when none remain. */
export function allowedExtensionsOf(given: unknown): string[] {
  const list = Array.isArray(given) ? given : [];
  const kept: string[] = [];
  for (const value of list) {
    const ext = String(value).toLowerCase().replace(/^\./, "");
    if ((UPLOAD_EXTENSIONS as readonly string[]).includes(ext) && !kept.includes(ext)) kept.push(ext);
  }
  return kept.length > 0 ? kept : [...UPLOAD_EXTENSIONS];
}

/** "<n> B", "<n.n> KB" or "<n.n> MB". */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** Imports the picked files in order; a file that fails never stops the others. */
export async function importPicked(importer: UploadImporter, files: readonly UploadedFile[], spaceId: string): Promise<UploadOutcome> {
  const outcome: UploadOutcome = { imported: [], failed: [], cancelled: false, cancelReason: null };
  for (const file of files) {
    const dot = file.fileName.lastIndexOf(".");
    const ext = dot >= 0 ? file.fileName.slice(dot + 1).toLowerCase() : "";
    if (!(UPLOAD_EXTENSIONS as readonly string[]).includes(ext)) {
      outcome.failed.push({ path: file.absPath, error: `不支持的格式 .${ext}(仅 pdf/docx/pptx/xlsx/txt/md)` });
      continue;
    }
    try {
      const item = await importer.importOne({ absPath: file.absPath, fileName: file.fileName, spaceId });
      outcome.imported.push({ id: item.id, displayName: item.displayName, sizeBytes: item.sizeBytes });
    } catch (err) {
      outcome.failed.push({ path: file.absPath, error: message(err) });
    }
  }
  return outcome;
}

/** The tool's result for an outcome that was not cancelled. */
export function uploadResultText(outcome: UploadOutcome): string {
  const lines: string[] = [];
  if (outcome.imported.length > 0) {
    lines.push(`✅ 已上传并入库 ${outcome.imported.length} 个文件:`);
    for (const item of outcome.imported) lines.push(`  - ${item.displayName}(id=${item.id}, ${sizeText(item.sizeBytes)})`);
  }
  if (outcome.failed.length > 0) {
    if (lines.length > 0) lines.push("");
    lines.push(`⚠️ ${outcome.failed.length} 个失败:`);
    for (const f of outcome.failed) lines.push(`  - ${f.path}: ${f.error}`);
  }
  if (lines.length === 0) return "用户没有选任何文件。";
  lines.push("", "后台正在生成摘要 + 向量索引(30 秒内可被 library_search 检索到)。");
  return lines.join("\n");
}

interface OpenRequest {
  settle(outcome: UploadOutcome): void;
  spaceId: string | null;
}

export interface RequestUploadTool extends Tool {
  /** The ids of the requests waiting for the user now. */
  openRequestIds(): string[];
}

export function createRequestUploadTool(importer: UploadImporter, queue: ApprovalQueue = approvalQueue): RequestUploadTool {
  const open = new Map<string, OpenRequest>();

  return {
    name: "request_upload",
    description: DESCRIPTION,
    inputSchema: z.object({
      reason: z.string().describe("上传原因(短句),会显示在用户的上传弹窗里"),
      spaceId: z.string().optional().describe("目标 Space id;不传放默认 Space"),
      extensions: z.array(z.string()).optional().describe('限制可选扩展名(如 ["pdf", "docx"])。不传则用全部支持格式'),
    }),
    isConcurrencySafe: false,
    isDestructive: false,
    maxResultChars: 2000,
    requiresApproval: () => Promise.resolve(false),
    openRequestIds: () => [...open.keys()],
    checkPermissions(input) {
      const reason = typeof input.reason === "string" ? input.reason.trim() : "";
      return Promise.resolve(reason === "" ? { allowed: false, denyReason: "reason 不能为空" } : { allowed: true });
    },
    async *call(input, ctx) {
      const reason = typeof input.reason === "string" ? input.reason.trim() : "";
      const givenSpace = typeof input.spaceId === "string" ? input.spaceId.trim() : "";
      const allowedExtensions = allowedExtensionsOf(input.extensions);
      if (ctx.signal.aborted) {
        yield final("调用前已被中断", true);
        return;
      }
      let spaceId: string;
      try {
        spaceId = givenSpace !== "" ? givenSpace : await importer.ensureDefaultSpace();
      } catch (err) {
        yield final(`⚠️ 默认 Space 不可用:${message(err)}\n\n${UPLOAD_ADVICE}`, true);
        return;
      }
      // The turn may have been aborted while the Space was looked up: no card then.
      if (ctx.signal.aborted) {
        yield final(`⚠️ ${UPLOAD_ABORTED_TEXT}\n\n${UPLOAD_ADVICE}`, true);
        return;
      }

      const requestId = newUploadRequestId();
      let answered = false;
      let settle!: (outcome: UploadOutcome) => void;
      const wait = new Promise<UploadOutcome>((resolve) => (settle = resolve));
      const cancelled = (cancelReason: string): UploadOutcome => ({ imported: [], failed: [], cancelled: true, cancelReason });
      open.set(requestId, { settle, spaceId });

      const onAbort = () => {
        queue.remove(requestId);
        if (answered) return;
        answered = true;
        settle(cancelled(UPLOAD_ABORTED_TEXT));
      };
      queue.enqueue({
        kind: "upload",
        id: requestId,
        reason,
        allowedExtensions,
        submit(files) {
          if (answered || !open.has(requestId)) return;
          answered = true;
          queue.complete(requestId);
          importPicked(importer, files, spaceId).then(settle, (err: unknown) => settle(cancelled(`文件上传异常: ${message(err)}`)));
        },
        cancel(cancelReason) {
          if (answered || !open.has(requestId)) return;
          answered = true;
          queue.complete(requestId);
          settle(cancelled(cancelReason));
        },
      });
      ctx.signal.addEventListener("abort", onAbort, { once: true });

      let outcome: UploadOutcome;
      try {
        yield { type: "progress", data: { awaiting_user: true, requestId, reason } };
        outcome = await wait;
      } finally {
        ctx.signal.removeEventListener("abort", onAbort);
        if (!answered) queue.remove(requestId);
        open.delete(requestId);
      }
      if (outcome.cancelled) {
        yield final(`⚠️ ${outcome.cancelReason || "用户取消了上传"}\n\n${UPLOAD_ADVICE}`, true);
        return;
      }
      yield final(uploadResultText(outcome), outcome.imported.length === 0);
    },
  };
}

declare module "../engine/shared_services" {
  interface SharedServiceTypes {
    /** The one `request_upload` tool of the process, made on first use with the library's importer. */
    requestUploadTool: RequestUploadTool;
  }
}
