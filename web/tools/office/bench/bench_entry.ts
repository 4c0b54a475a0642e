// The measured path of the spreadsheet benchmark (bundled and driven by
// excel_read_bench.mjs): `excel_read_cells` as a turn runs it, over the host.
import type { SocketConstructor } from "../../../platform/transport";

export async function connect(pageUrl: string, WebSocketImpl: SocketConstructor): Promise<void> {
  const { connectHeadless } = await import("../../../platform/node_transport");
  await connectHeadless(pageUrl, WebSocketImpl);
}

/** Runs `excel_read_cells` in the given folder and answers its result text. */
export async function readCells(folder: string, input: Record<string, unknown>): Promise<string> {
  const { WorkdirLocator } = await import("../../../engine/workdir");
  const { CitationStore } = await import("../../../engine/citations");
  const { createExcelReadCellsTool } = await import("../excel_tools");
  class Fixed extends WorkdirLocator {
    override ensureWorkdir(): Promise<string> {
      return Promise.resolve(folder);
    }
  }
  const none = { listAllLibrary: () => Promise.resolve([]), getFile: () => Promise.resolve(null) };
  const tool = createExcelReadCellsTool({ locator: new Fixed("bench"), library: none, blobs: none });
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

/** The workbook's bytes read through the file service alone, as the tool reads them; answers their length. */
export async function readBytes(file: string): Promise<number> {
  const { fs } = await import("../../../platform");
  return (await fs.readFile(file)).length;
}
