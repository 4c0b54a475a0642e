// Pieces the web tools share: the request function, bounded body reads, size texts.
import { errorMessage } from "../../shell/api/errors";
import type { ToolEvent } from "../../engine/tool";
import { http } from "../../platform";
import { VENDOR_WEBSITE } from "../../shell/settings/build_info";

/** A GET through the host's HTTP service; tests hand in another. */
export type FetchFn = typeof http.fetch;
export type FetchReply = Awaited<ReturnType<FetchFn>>;

export const hostFetch: FetchFn = (input, init) => http.fetch(input, init);

/** The User-Agent of the requests the tools send themselves. */
export const WEB_USER_AGENT = `Kelvro/1.0 (+${VENDOR_WEBSITE}) AI-fetcher`;

/** The most redirects one request follows. */
export const MAX_REDIRECTS = 10;
export const TEXT_TOO_MANY_REDIRECTS = `重定向超过 ${MAX_REDIRECTS} 次`;

export const MIB = 1024 * 1024;

export { errorMessage };

/** Lets the host drop a reply whose body nobody reads. */
export function discardBody(reply: FetchReply): void {
  reply.body?.cancel().catch(() => undefined);
}

/** Whether the status is a redirect the tools follow themselves. */
export function isRedirect(status: number): boolean {
  return status >= 300 && status <= 399;
}

export type BodyRead = { ok: true; bytes: number } | { ok: false; bytesRead: number };

/**
 * Reads a body piece by piece into `sink`. Once more than `limit` bytes have come,
 * the stream is cancelled (nothing more is transferred) and the count so far is
 * answered. Transport and sink errors are thrown.
 */
export async function readBounded(
  body: ReadableStream<Uint8Array>,
  limit: number,
  sink: (piece: Uint8Array) => void | Promise<void>,
): Promise<BodyRead> {
  const reader = body.getReader();
  let total = 0;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return { ok: true, bytes: total };
      total += value.length;
      if (total > limit) {
        await reader.cancel().catch(() => undefined);
        return { ok: false, bytesRead: total };
      }
      await sink(value);
    }
  } catch (err) {
    await reader.cancel().catch(() => undefined);
    throw err;
  } finally {
    reader.releaseLock();
  }
}

/** "<n> B", KB and MB with one decimal, GB with two. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 * MIB) return `${(bytes / MIB).toFixed(1)} MB`;
  return `${(bytes / (1024 * MIB)).toFixed(2)} GB`;
}

export function final(content: string, isError = false): ToolEvent {
  return { type: "final", content, isError };
}

export function progress(data: Record<string, unknown> | string): ToolEvent {
  return { type: "progress", data: typeof data === "string" ? { message: data } : data };
}

/** A text field of a tool's input ("" when it is missing or not text). */
export function textField(input: Record<string, unknown>, key: string): string {
  const value = input[key];
  return typeof value === "string" ? value : "";
}
