// The spreadsheet tools over the real host: the web tools' harness (a working folder,
// each call run through the tool pipeline), a blob folder of its own in it, and the tools
// by name.
import { join } from "node:path";
import { expect } from "vitest";
import { toolContext } from "../../engine/tests/helpers";
import { BlobStore } from "../../library/blob_store";
import { LibraryRepo } from "../../library/library_repo";
import { openDatabase } from "../../shell/db/handle";
import { webHarness } from "../web/itest_harness";
import { createExcelTools } from "./excel_tools";
import type { LibraryLookup } from "./workbook";

export async function excelToolsHarness(library: LibraryLookup = new LibraryRepo()) {
  await openDatabase();
  const h = await webHarness();
  const blobs = new BlobStore({ root: () => Promise.resolve(join(h.root, "blobs")) });
  const tools = Object.fromEntries(createExcelTools({ locator: h.locator, library, blobs }).map((t) => [t.name, t]));
  /** The tool's answer, parsed; the call must succeed. */
  const json = async (name: string, input: Record<string, unknown>, ctx = toolContext()) => {
    const r = await h.run(tools[name]!, input, ctx);
    expect(r.isError, r.text).toBe(false);
    return JSON.parse(r.text) as Record<string, unknown>;
  };
  return { h, blobs, tools, json };
}

export type ExcelToolsHarness = Awaited<ReturnType<typeof excelToolsHarness>>;
