// `download_to_outputs`: a remote file streamed into the working directory (never
// held whole in memory; the host writes the body into the file itself), every
// redirect hop checked before it is requested, and the file registered as an output.
import { z } from "zod";
import type { Tool, ToolContext, ToolEvent } from "../../engine/tool";
import type { WorkdirFiles } from "../../engine/workdir_files";
import { path } from "../../platform";
import {
  MAX_REDIRECTS,
  MIB,
  TEXT_TOO_MANY_REDIRECTS,
  WEB_USER_AGENT,
  discardBody,
  errorMessage,
  final,
  formatSize,
  hostFetch,
  isRedirect,
  type FetchFn,
  type FetchReply,
  textField,
} from "./common";
import { registerOutput, type OutputItemStore } from "./outputs";
import { checkPublicUrl } from "./url_check";

export const DOWNLOAD_LIMIT = 100 * MIB;
export const DOWNLOAD_RESPONSE_TIMEOUT_MS = 300_000;
/** The whole download, its body included: a body that trickles on for longer is stopped. */
export const DOWNLOAD_TOTAL_TIMEOUT_MS = 30 * 60_000;
const LIMIT_TEXT = formatSize(DOWNLOAD_LIMIT);

const DESCRIPTION = [
  "Downloads a remote file by URL into the conversation's working directory. **Not** added to the library (no indexing, no summarization).",
  "",
  '- For "download this PDF" requests and bulk downloads — prefer this over `library_save` because background index/summary queues don\'t fire; afterwards the user can pick files for `library_save`.',
  "- Streams the download (max 100MB, larger rejected) with SSRF validation.",
  "- The extension comes from the URL or the Content-Type; the file lands as an artifact in the user's outputs list.",
  "- Give direct file links (for paper sites the PDF link, not the abstract page).",
  "- file_name: with extension, no path characters.",
  "",
  "Do NOT use it:",
  "- without an exact URL (use web_search first);",
  "- for one short page (use web_fetch);",
  "- for a URL already downloaded in this conversation.",
].join("\n");

const inputSchema = z.strictObject({
  url: z.string().describe("文件直链(http/https)"),
  file_name: z.string().optional().describe("产物文件名(含扩展名);省略时按 URL / Content-Disposition 推断"),
});

const OOXML = "application/vnd.openxmlformats-officedocument";
/** The types the library knows, by extension. */
const TYPE_OF_EXTENSION: Record<string, string> = {
  pdf: "application/pdf",
  txt: "text/plain",
  md: "text/markdown",
  docx: `${OOXML}.wordprocessingml.document`,
  pptx: `${OOXML}.presentationml.presentation`,
  xlsx: `${OOXML}.spreadsheetml.sheet`,
};
const EXTENSION_OF_TYPE: Record<string, string> = Object.fromEntries(
  Object.entries(TYPE_OF_EXTENSION).map(([ext, type]) => [type, ext]),
);

/** The lower-cased text after a name's last dot (cut at "?"), when it is 1 to 8 letters or digits. */
export function extensionOf(name: string): string | null {
  const dot = name.lastIndexOf(".");
  if (dot < 0 || dot === name.length - 1) return null;
  const ext = name.slice(dot + 1).split("?")[0]!.toLowerCase();
  return /^[a-z0-9]{1,8}$/.test(ext) ? ext : null;
}

/** The file name a Content-Disposition header gives: `filename*` (percent-decoded), else `filename`. */
export function dispositionFileName(header: string | null): string | null {
  if (!header) return null;
  const extended = /filename\*\s*=\s*[^']*'[^']*'([^;]+)/i.exec(header);
  if (extended) {
    const raw = extended[1]!.trim();
    let value: string;
    try {
      value = decodeURIComponent(raw);
    } catch {
      value = raw;
    }
    if (value.trim() !== "") return value.trim();
  }
  const plain = /(?:^|;)\s*filename\s*=\s*(?:"([^"]*)"|([^;]*))/i.exec(header);
  const value = (plain?.[1] ?? plain?.[2] ?? "").trim();
  return value === "" ? null : value;
}

function lastPathSegment(url: URL): string | null {
  const segment = url.pathname.split("/").filter((s) => s !== "").at(-1);
  if (!segment) return null;
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

/** The extension of a download: the URL's path, the header's file name, the Content-Type, else "bin". */
export function downloadExtension(url: URL, headerName: string | null, contentType: string | null): string {
  const fromPath = extensionOf(url.pathname);
  if (fromPath) return fromPath;
  const fromHeader = headerName ? extensionOf(headerName) : null;
  if (fromHeader) return fromHeader;
  const type = (contentType ?? "").split(";")[0]!.trim().toLowerCase();
  return EXTENSION_OF_TYPE[type] ?? "bin";
}

/** The file name of a download: the given one, the header's, the URL's last segment or "download", with the extension. */
export function downloadFileName(given: string | null, headerName: string | null, url: URL, ext: string): string {
  // eslint-disable-next-line no-control-regex
  let name = (given || headerName || lastPathSegment(url) || "download").replace(/[<>:/\\|?*"\u0000-\u001f]/g, "_");
  if (!name.toLowerCase().endsWith(`.${ext}`)) {
    const dot = name.lastIndexOf(".");
    if (dot > 0) name = name.slice(0, dot);
    name = `${name}.${ext}`;
  }
  return name;
}

export interface DownloadOptions {
  store: OutputItemStore;
  fetch?: FetchFn;
  /** The wait for a response (300 s). */
  responseTimeoutMs?: number;
  /** The whole download, head and body (30 min). */
  totalTimeoutMs?: number;
}

/** A failure text that is the whole result. */
class DownloadFailure extends Error {}

/** A signal that aborts with another one, and once a time has passed (`passed` then true) unless stopped first. */
interface TimeLimit {
  signal: AbortSignal;
  readonly passed: boolean;
  stop(): void;
}

function timeLimited(signal: AbortSignal, ms: number): TimeLimit {
  const controller = new AbortController();
  const onAbort = () => controller.abort(signal.reason);
  if (signal.aborted) onAbort();
  else signal.addEventListener("abort", onAbort, { once: true });
  let passed = false;
  const timer = setTimeout(() => {
    passed = true;
    controller.abort();
  }, ms);
  return {
    signal: controller.signal,
    get passed() {
      return passed;
    },
    stop: () => clearTimeout(timer),
  };
}

/** "30 分钟" (from ten minutes on), "300 秒" or "1500 毫秒". */
function durationText(ms: number): string {
  if (ms >= 600_000 && ms % 60_000 === 0) return `${ms / 60_000} 分钟`;
  if (ms % 1000 === 0) return `${ms / 1000} 秒`;
  return `${ms} 毫秒`;
}

/** GET with every redirect hop checked before it is requested; answers the final reply. */
async function requestFollowingChecked(url: string, signal: AbortSignal, fetchFn: FetchFn, timeoutMs: number): Promise<FetchReply> {
  const limit = timeLimited(signal, timeoutMs);
  try {
    let current = url;
    for (let hops = 0; ; hops += 1) {
      let reply: FetchReply;
      try {
        reply = await fetchFn(current, {
          method: "GET",
          headers: { "User-Agent": WEB_USER_AGENT },
          redirect: "manual",
          signal: limit.signal,
        });
      } catch (err) {
        throw new DownloadFailure(`❌ 下载失败:${limit.passed ? `等待响应超过 ${durationText(timeoutMs)}` : errorMessage(err)}`);
      }
      if (!isRedirect(reply.status)) return reply;
      discardBody(reply);
      const location = reply.headers.get("location");
      if (!location) throw new DownloadFailure(`❌ 下载失败:HTTP ${reply.status}`);
      let target: string;
      try {
        target = new URL(location, current).href;
      } catch {
        throw new DownloadFailure("❌ 下载失败:url 格式不合法");
      }
      const refusal = checkPublicUrl(target, "download");
      if (refusal) throw new DownloadFailure(`❌ 下载失败:${refusal}`);
      if (hops >= MAX_REDIRECTS) throw new DownloadFailure(`❌ 下载失败:${TEXT_TOO_MANY_REDIRECTS}`);
      current = target;
    }
  } finally {
    // The turn's cancel keeps reaching the body stream through the signal.
    limit.stop();
  }
}

/**
 * Has the host write the body into `<name>.tmp` and renames it; the temporary
 * file never stays behind. The bytes go from the network to the file on the host,
 * without passing through the page. Every step is resolved below the working
 * folder, so neither file can lead out of it or into its `.git`.
 */
async function saveToFile(reply: FetchReply, target: string, files: WorkdirFiles): Promise<number> {
  const tmp = `${target}.tmp`;
  try {
    const saved = await files.saveBody(reply, tmp, { limit: DOWNLOAD_LIMIT });
    if (!saved.complete) throw new Error(`文件过大(下载至 ${formatSize(saved.bytes)},上限 ${LIMIT_TEXT})`);
    await files.rename(tmp, target);
    return saved.bytes;
  } catch (err) {
    await files.remove(tmp).catch(() => undefined);
    throw err;
  }
}

/** A repository's own folder, in any letter case: no download may take that name. */
function namesGitFolder(name: string): boolean {
  return name.toLowerCase() === ".git";
}

export function createDownloadToOutputsTool(options: DownloadOptions): Tool {
  const fetchFn = options.fetch ?? hostFetch;
  const timeoutMs = options.responseTimeoutMs ?? DOWNLOAD_RESPONSE_TIMEOUT_MS;
  const totalMs = options.totalTimeoutMs ?? DOWNLOAD_TOTAL_TIMEOUT_MS;
  const tooSlow = `下载超过 ${durationText(totalMs)}仍未完成,已停止(服务器发送过慢)`;
  return {
    name: "download_to_outputs",
    description: DESCRIPTION,
    inputSchema,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 1000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions(input) {
      const refusal = checkPublicUrl(textField(input, "url"), "download");
      if (refusal) return Promise.resolve({ allowed: false, denyReason: refusal });
      const name = typeof input.file_name === "string" ? input.file_name.trim() : "";
      if (name.includes("/") || name.includes("\\") || name.includes("..")) {
        return Promise.resolve({ allowed: false, denyReason: "file_name 不能含路径分隔符或 ..(只允许放在当前对话工作目录下)" });
      }
      if (namesGitFolder(name)) return Promise.resolve({ allowed: false, denyReason: "file_name 不能是 .git" });
      return Promise.resolve({ allowed: true });
    },
    async *call(input, ctx: ToolContext): AsyncGenerator<ToolEvent> {
      const url = textField(input, "url").trim();
      yield { type: "progress", data: { phase: "download", url } };
      // The turn's cancel and the limit on the whole download end the request, its body included.
      const total = timeLimited(ctx.signal, totalMs);
      try {
        yield* download(url, input, ctx, total);
      } finally {
        total.stop();
      }
    },
  };

  /** The request, the body into the file, and the output registered. */
  async function* download(url: string, input: Record<string, unknown>, ctx: ToolContext, total: TimeLimit): AsyncGenerator<ToolEvent> {
    let reply: FetchReply;
    try {
      reply = await requestFollowingChecked(url, total.signal, fetchFn, timeoutMs);
    } catch (err) {
      if (total.passed) yield final(`❌ 下载失败:${tooSlow}`, true);
      else yield final(err instanceof DownloadFailure ? err.message : `❌ 下载失败:${errorMessage(err)}`, true);
      return;
    }
    if (reply.status < 200 || reply.status > 299) {
      discardBody(reply);
      yield final(`❌ 下载失败:HTTP ${reply.status}`, true);
      return;
    }
    const declared = Number(reply.headers.get("content-length") ?? NaN);
    if (Number.isFinite(declared) && declared > DOWNLOAD_LIMIT) {
      discardBody(reply);
      yield final(`❌ 文件过大(${formatSize(declared)},上限 ${LIMIT_TEXT})`, true);
      return;
    }
    if (!reply.hasBody) {
      yield final("❌ 响应没有 body 流", true);
      return;
    }
    const finalUrl = new URL(url);
    const headerName = dispositionFileName(reply.headers.get("content-disposition"));
    const ext = downloadExtension(finalUrl, headerName, reply.headers.get("content-type"));
    const given = typeof input.file_name === "string" && input.file_name.trim() !== "" ? input.file_name.trim() : null;
    const name = downloadFileName(given, headerName, finalUrl, ext);

    let absPath: string;
    let bytes: number;
    try {
      absPath = await path.join(await ctx.files.folder(), name);
      if (namesGitFolder(name)) throw new Error("文件名不能是 .git");
      bytes = await saveToFile(reply, absPath, ctx.files);
    } catch (err) {
      discardBody(reply);
      yield final(`❌ 下载 / 写盘失败:${total.passed ? tooSlow : errorMessage(err)}`, true);
      return;
    }
    if (bytes === 0) {
      bytes = await ctx.files.stat(absPath).then((s) => s.size, () => 0);
      if (bytes === 0) {
        await ctx.files.remove(absPath).catch(() => undefined);
        yield final("❌ 下载到空文件,URL 可能错或被拒", true);
        return;
      }
    }
    let item: { id: string };
    try {
      item = await registerOutput(options.store, ctx, {
        name,
        mimeType: TYPE_OF_EXTENSION[ext] ?? "application/octet-stream",
        sizeBytes: bytes,
        absPath,
      });
    } catch (err) {
      yield final(`下载成功但入库失败:${errorMessage(err)}\n  文件已落盘:${absPath}`, true);
      return;
    }
    yield final(`已下载 → ${name}\n  类型:.${ext}\n  大小:${formatSize(bytes)}\n  产物 id:${item.id}`);
  }
}
