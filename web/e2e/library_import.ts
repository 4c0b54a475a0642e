// Imports documents into the knowledge library of a running kelvro-headless from
// the test's own process, as the library page does: bundled with vite for Node
// (see library.spec.ts) and connected over the host's loopback WebSocket before
// any module that talks to the host is loaded.
import { WebSocket } from "ws";
import { connectHeadless } from "../platform/node_transport";
import type { SocketConstructor } from "../platform/transport";
import type { runImport } from "./library_import_run";

export type { ImportedDocument } from "./library_import_run";

export async function importDocuments(hostUrl: string, ...rest: Parameters<typeof runImport>): ReturnType<typeof runImport> {
  await connectHeadless(hostUrl, WebSocket as unknown as SocketConstructor);
  const { runImport: run } = await import("./library_import_run");
  return run(...rest);
}
