// The measured paths of the file-tools benchmark (bundled and driven by
// file_tools_bench.mjs). The platform is loaded only after the connection to the
// host is made.
import type { SocketConstructor } from "../../../platform/transport";

export async function connect(pageUrl: string, WebSocketImpl: SocketConstructor): Promise<void> {
  const { connectHeadless } = await import("../../../platform/node_transport");
  await connectHeadless(pageUrl, WebSocketImpl);
}

/** Runs one file tool in the given folder and answers its result text. */
export async function runTool(folder: string, name: string, input: Record<string, unknown>): Promise<string> {
  const { WorkdirLocator } = await import("../../../engine/workdir");
  const { CitationStore } = await import("../../../engine/citations");
  const { createFileTools } = await import("..");
  class Fixed extends WorkdirLocator {
    override ensureWorkdir(): Promise<string> {
      return Promise.resolve(folder);
    }
  }
  const tool = createFileTools(new Fixed("bench")).find((t) => t.name === name)!;
  const ctx = {
    conversationId: "bench",
    userId: "bench",
    signal: new AbortController().signal,
    citationStore: new CitationStore(1),
    discoveredTools: new Set<string>(),
    currentAssistantMessageId: "bench",
    depth: 0,
  };
  let text = "";
  for await (const event of tool.call(input, ctx)) if (event.type === "final") text = event.content;
  return text;
}

/**
 * The bare walk: `readDir` of every folder and, each awaited before the next,
 * `readFile` (answering the bytes read) or `stat` (answering the files) of every file.
 */
export async function bareWalk(folder: string, per: "readFile" | "stat"): Promise<number> {
  const { fs } = await import("../../../platform");
  let total = 0;
  const stack = [folder];
  while (stack.length > 0) {
    const dir = stack.pop()!;
    for (const entry of await fs.readDir(dir)) {
      const child = `${dir}/${entry.name}`;
      if (entry.isDirectory) stack.push(child);
      else if (entry.isFile && per === "readFile") total += (await fs.readFile(child)).length;
      else if (entry.isFile) total += (await fs.stat(child)) ? 1 : 0;
    }
  }
  return total;
}
