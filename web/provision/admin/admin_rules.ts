// What the administration page checks before it asks the backend, and how it writes sizes.

export const UPLOAD_LIMIT_BYTES = 52_428_800;
const PLUGIN_NAME = /^[a-z0-9][a-z0-9._-]{0,63}$/;
const VERSION_GLOB = /^(?:\*|(?:<=|<|>=|>)?\s*\d+\.\d+\.\d+(?:[-+][A-Za-z0-9_.-]+)?)$/;
const MAX_REASON = 512;

export const TEXT_BAD_NAME = "pluginName 需 kebab-case，1-64 字符";
export const TEXT_BAD_GLOB = "versionGlob 不合法（* / 1.2.3 / >=1.2.3 等）";
export const TEXT_BAD_REASON = "reason 必填且不超过 512 字符";
export const TEXT_NOT_ZIP = "仅接受 .zip 文件";

/** "${bytes} B", "${kilobytes} KB" with one decimal, or "${megabytes} MB" with two. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(2)} MB`;
}

export const TEXT_TOO_LARGE = `文件超过 ${formatSize(UPLOAD_LIMIT_BYTES)} 上限`;

export type EntryCheck =
  | { ok: true; entry: { pluginName: string; versionGlob: string; reason: string } }
  | { ok: false; error: string };

/** The trimmed entry, or the first rule it breaks. */
export function checkBlocklistEntry(pluginName: string, versionGlob: string, reason: string): EntryCheck {
  const name = pluginName.trim();
  const glob = versionGlob.trim() || "*";
  const why = reason.trim();
  if (!PLUGIN_NAME.test(name)) return { ok: false, error: TEXT_BAD_NAME };
  if (!VERSION_GLOB.test(glob)) return { ok: false, error: TEXT_BAD_GLOB };
  if (why.length < 1 || why.length > MAX_REASON) return { ok: false, error: TEXT_BAD_REASON };
  return { ok: true, entry: { pluginName: name, versionGlob: glob, reason: why } };
}

/** Why a file cannot be uploaded, or null. */
export function checkUploadFile(name: string, size: number): string | null {
  if (!name.toLowerCase().endsWith(".zip")) return TEXT_NOT_ZIP;
  if (size > UPLOAD_LIMIT_BYTES) return TEXT_TOO_LARGE;
  return null;
}

/** Lower-case hexadecimal SHA-256 of the bytes. */
export async function sha256Hex(data: ArrayBuffer | Uint8Array): Promise<string> {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The mismatch text when the server's digest is not exactly the local one, else null. */
export function digestMismatch(local: string | null, server: string): string | null {
  if (!local || local === server) return null;
  return `服务端 SHA256 跟本地不一致！本地=${local.slice(0, 12)}… 服务端=${server.slice(0, 12)}…`;
}
