// The measured paths of the file-history benchmark (bundled and driven by
// file_history_bench.mjs). The platform is loaded only after the connection to
// the host is made.
import type { SocketConstructor } from "../../platform/transport";

export async function connect(pageUrl: string, WebSocketImpl: SocketConstructor): Promise<void> {
  const { connectHeadless } = await import("../../platform/node_transport");
  await connectHeadless(pageUrl, WebSocketImpl);
}

export async function newConversation(id: string): Promise<void> {
  const { DbHandle } = await import("../../shell/db/handle");
  const { conversations } = await import("../../shell/db/schema");
  await DbHandle.insert(conversations).values({ id, createdAt: 1, updatedAt: 1 });
}

export async function history(conversationId: string, workdir: string) {
  const { getFileHistory } = await import("..");
  return getFileHistory(conversationId, workdir);
}

/** One `stat` of the file service per path, each awaited before the next. */
export async function bareStats(paths: readonly string[]): Promise<void> {
  const { fs } = await import("../../platform");
  for (const p of paths) await fs.stat(p);
}

/** One `copy_file` of the file service per pair, each awaited before the next. */
export async function bareCopies(pairs: readonly (readonly [string, string])[]): Promise<void> {
  const { fs } = await import("../../platform");
  for (const [from, to] of pairs) await fs.copyFile(from, to);
}
