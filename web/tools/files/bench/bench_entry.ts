// The measured paths of the file-tools benchmark (bundled and driven by
// file_tools_bench.mjs). The platform is loaded only after the connection to the
// host is made.
import { finalText, fixedWorkdir } from "../../../engine/bench/run_tool";
import type { SocketConstructor } from "../../../platform/transport";

export async function connect(pageUrl: string, WebSocketImpl: SocketConstructor): Promise<void> {
  const { connectHeadless } = await import("../../../platform/node_transport");
  await connectHeadless(pageUrl, WebSocketImpl);
}

/** Runs one file tool in the given folder and answers its result text. */
export async function runTool(folder: string, name: string, input: Record<string, unknown>): Promise<string> {
  const { createFileTools } = await import("..");
  const locator = await fixedWorkdir(folder);
  const tool = createFileTools(locator).find((t) => t.name === name)!;
  return finalText(tool, input, locator);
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
