// Imports documents into the knowledge library of a running kelvro-headless from
// the test's own process, as the library page does: bundled with vite for Node
// (see library.spec.ts) and connected over the host's loopback WebSocket before
// any module that talks to the host is loaded.
import { WebSocket } from "ws";
import { connectHeadless } from "../platform/node_transport";
import type { SocketConstructor } from "../platform/transport";
import type { runImport } from "./library_import_run";

export type { ImportedDocument } from "./library_import_run";

/**
 * Imports into the host at `hostUrl`. The connection's globals go again once the import is
 * done: a later test in the same worker process imports into its own host through a bundle
 * of its own, and its connection must find no page globals in place.
 */
export async function importDocuments(hostUrl: string, ...rest: Parameters<typeof runImport>): ReturnType<typeof runImport> {
  const scope = globalThis as { window?: unknown; WebSocket?: unknown };
  const { window: before, WebSocket: socket } = scope;
  try {
    await connectHeadless(hostUrl, WebSocket as unknown as SocketConstructor);
    const { runImport: run } = await import("./library_import_run");
    return await run(...rest);
  } finally {
    scope.window = before;
    scope.WebSocket = socket;
  }
}
