// Lets code that runs outside a browser (Node, for integration tests) reach a
// running kelvro-headless host the way a page served by that host does: over the
// WebSocket ws://127.0.0.1:<port>/ipc?token=<t>.
//
// The page's connection is made once, when ./ipc is first evaluated, from the
// `window` it finds. Under Node there is none, so `connectHeadless` lays out the
// small part of one that the transport looks at (the page address with its token)
// and the WebSocket class to use, and only then loads ./ipc. It must therefore run
// before anything imports the platform (a Vitest setup file does).
import type { SocketConstructor } from "./transport";

export const TEXT_LOADED_TOO_EARLY =
  "connectHeadless must run before the platform is first imported (the page connection is already made)";

/**
 * Connects `invoke` of this process to kelvro-headless.
 * `pageUrl` is the URL of the host's ready line: http://127.0.0.1:<port>/?token=<t>.
 */
export async function connectHeadless(pageUrl: string, WebSocketImpl: SocketConstructor): Promise<void> {
  const url = new URL(pageUrl);
  if (!url.searchParams.get("token")) throw new Error(`no token in ${pageUrl}`);
  const scope = globalThis as Record<string, unknown>;
  if (scope.window !== undefined) throw new Error("connectHeadless is meant for Node, where there is no window");
  scope.window = { location: { href: url.href, protocol: url.protocol, host: url.host } };
  scope.WebSocket = WebSocketImpl;
  const ipc = await import("./ipc");
  if (ipc.transportKind() !== "websocket") throw new Error(TEXT_LOADED_TOO_EARLY);
}
