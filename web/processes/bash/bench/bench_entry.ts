// The measured path of the bash-tool benchmark (bundled and driven by
// bash_bench.mjs): one call of the tool, from its start to its final result.
// The platform is loaded only after the connection to the host is made.
import type { SocketConstructor } from "../../../platform/transport";

export async function connect(pageUrl: string, WebSocketImpl: SocketConstructor): Promise<void> {
  const { connectHeadless } = await import("../../../platform/node_transport");
  await connectHeadless(pageUrl, WebSocketImpl);
}

export async function documentDir(): Promise<string> {
  const { path } = await import("../../../platform");
  return path.documentDir();
}

/** Runs `command` through the bash tool in `workdir`; gives the final result's length and its progress events. */
export async function runBashTool(command: string, workdir: string, callId: string): Promise<{ chars: number; progress: number; isError: boolean }> {
  const { createBashTool } = await import("../bash_tool");
  const { toolContext } = await import("../../../engine/tests/helpers");
  const locator = { ensureWorkdir: () => Promise.resolve(workdir) } as never;
  const tool = createBashTool({ locator, scanChanges: () => Promise.resolve(0) });
  let progress = 0;
  for await (const e of tool.call({ command, timeoutMs: 600_000 }, toolContext({ conversationId: "conv_bench", toolUseId: callId }))) {
    if (e.type === "final") return { chars: e.content.length, progress, isError: e.isError === true };
    progress++;
  }
  throw new Error("the tool ended without a final result");
}
