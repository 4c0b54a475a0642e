// The measured path of the spreadsheet benchmark (bundled and driven by
// excel_read_bench.mjs): `excel_read_cells` as a turn runs it, over the host.
import { finalText, fixedWorkdir } from "../../../engine/bench/run_tool";
import type { SocketConstructor } from "../../../platform/transport";

export async function connect(pageUrl: string, WebSocketImpl: SocketConstructor): Promise<void> {
  const { connectHeadless } = await import("../../../platform/node_transport");
  await connectHeadless(pageUrl, WebSocketImpl);
}

/** Runs `excel_read_cells` in the given folder and answers its result text. */
export async function readCells(folder: string, input: Record<string, unknown>): Promise<string> {
  const { createExcelReadCellsTool } = await import("../excel_tools");
  const none = { listAllLibrary: () => Promise.resolve([]), getFile: () => Promise.resolve(null) };
  const locator = await fixedWorkdir(folder);
  const tool = createExcelReadCellsTool({ locator, library: none, blobs: none });
  return finalText(tool, input, locator);
}

/** The workbook's bytes read through the file service alone, as the tool reads them; answers their length. */
export async function readBytes(file: string): Promise<number> {
  const { fs } = await import("../../../platform");
  return (await fs.readFile(file)).length;
}
