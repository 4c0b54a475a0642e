// Runs one tool call as a turn does, for the benchmarks of the tools. The engine's modules load
// on the first call, after the benchmark has connected to the host.
import type { Tool } from "../tool";
import type { WorkdirLocator } from "../workdir";

/** A working-folder locator that always answers `folder`. */
export async function fixedWorkdir(folder: string): Promise<WorkdirLocator> {
  const { WorkdirLocator: Locator } = await import("../workdir");
  class Fixed extends Locator {
    override ensureWorkdir(): Promise<string> {
      return Promise.resolve(folder);
    }
  }
  return new Fixed("bench");
}

/** Runs `tool` once with `input` in a main-agent context (its file calls in `locator`'s folder) and answers its final text. */
export async function finalText(tool: Tool, input: Record<string, unknown>, locator?: WorkdirLocator): Promise<string> {
  const { CitationStore } = await import("../citations");
  const { WorkdirLocator: Locator } = await import("../workdir");
  const { workdirFiles } = await import("../workdir_files");
  const ctx = {
    conversationId: "bench",
    userId: "bench",
    signal: new AbortController().signal,
    citationStore: new CitationStore(1),
    discoveredTools: new Set<string>(),
    currentAssistantMessageId: "bench",
    depth: 0,
    files: workdirFiles(locator ?? new Locator("bench"), "bench"),
  };
  let text = "";
  for await (const event of tool.call(input, ctx)) if (event.type === "final") text = event.content;
  return text;
}
