// Links in the working folder against the real host, for the spreadsheet, deck and
// animation tools: a file they write under a name that is a link leading out of the
// folder is refused, a workbook or picture they read is never taken from outside the
// folder (a link swapped in after the path was checked included), and links that stay
// inside keep working.
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import ExcelJS from "exceljs";
import JSZip from "jszip";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { HttpAiProvider } from "../../engine/provider";
import type { Tool } from "../../engine/tool";
import { makeBackendTransport } from "../../engine/transport";
import { openDatabase } from "../../shell/db/handle";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { SwappingLocator } from "../files/itest_harness";
import { MemoryOutputs, webHarness } from "../web/itest_harness";
import { createExcelTools } from "./excel_tools";
import { createGenerateAnimationTool } from "./generate_animation";
import { createGeneratePptxTool } from "./generate_pptx";
import { BlobStore } from "../../library/blob_store";
import { LibraryRepo } from "../../library/library_repo";
import { shareBackend } from "../../test/backend_control";

// The animation tool asks the model through the backend.
await shareBackend();

const enabled = integrationHosts() !== null;
// A 4×3 PNG, and a different 1×1 one standing for a picture outside the folder.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAHklEQVR4nGPgzLwlbZXtsz7g/wwGBjgLKMoAZwFFAR3/Dstb4YwoAAAAAElFTkSuQmCC", "base64");
const OUTSIDE_PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");

async function workbookWith(file: string, text: string): Promise<void> {
  const wb = new ExcelJS.Workbook();
  wb.addWorksheet("表").getCell("A1").value = text;
  mkdirSync(join(file, ".."), { recursive: true });
  await wb.xlsx.writeFile(file);
}

async function deckMedia(file: string): Promise<Buffer[]> {
  const zip = await JSZip.loadAsync(readFileSync(file));
  const names = Object.keys(zip.files).filter((n) => n.startsWith("ppt/media/") && !n.endsWith("/"));
  return Promise.all(names.map(async (n) => Buffer.from(await zip.file(n)!.async("uint8array"))));
}

describe.skipIf(!enabled)(`office tools and links${skipReason()}`, () => {
  let h: Awaited<ReturnType<typeof webHarness>>;
  let root = "";
  let locator: SwappingLocator;
  /** A folder of the application's data folder, standing for it (the real one is shared by the suite). */
  let data = "";
  let tools: Record<string, Tool>;
  const at = (p: string) => join(root, p);

  beforeAll(async () => {
    await openDatabase();
    h = await webHarness();
  });

  beforeEach(async () => {
    const home = requireHosts().home;
    root = join(home, "Documents", "kelvro", "office-links-itest", uniqueId("wd"));
    mkdirSync(join(root, "sub"), { recursive: true });
    locator = new SwappingLocator(root);
    data = join(home, "data", "com.kelvro.app", uniqueId("appdata"));
    mkdirSync(data, { recursive: true });
    writeFileSync(join(data, "victim"), "victim");
    await workbookWith(join(data, "book.xlsx"), "机密");
    writeFileSync(join(data, "pic.png"), OUTSIDE_PNG);
    await workbookWith(at("sub/book.xlsx"), "自己的");
    writeFileSync(at("sub/pic.png"), PNG);
    const library = new LibraryRepo();
    const blobs = new BlobStore({ root: () => Promise.resolve(join(root, "blobs")) });
    tools = Object.fromEntries(
      [
        ...createExcelTools({ locator, library, blobs }),
        createGeneratePptxTool({ locator, store: new MemoryOutputs() }),
        createGenerateAnimationTool({
          provider: new HttpAiProvider({ transport: makeBackendTransport(h.client) }),
          locator,
          store: new MemoryOutputs(),
          now: () => 1_800_000_000_000,
        }),
      ].map((t) => [t.name, t]),
    );
  });

  const sheet = { name: "a", columns: [{ header: "x" }], rows: [["1"]] };

  it.each<[string, Record<string, unknown>, string]>([
    ["excel_export", { title: "导出", sheets: [sheet] }, "导出.xlsx"],
    ["excel_modify", { source_path: "sub/book.xlsx", output_name: "修改", operations: [{ type: "add_sheet", name: "新" }] }, "修改.xlsx"],
    ["generate_pptx", { title: "演示", slides: [{ layout: "section_header", title: "一" }] }, "演示.pptx"],
    ["generate_animation", { topic: "动画" }, "动画.html"],
  ])("%s does not write through a link of the output's name that leads out", async (name, input, output) => {
    symlinkSync(join(data, "victim"), at(output));
    const r = await h.run(tools[name]!, input, { in: locator });
    expect(r.isError, r.text).toBe(true);
    expect(r.text).toContain(`路径无效或越界:${output}`);
    expect(readFileSync(join(data, "victim"), "utf8")).toBe("victim");
  });

  /** Swaps the folder "swap" for a link to the data folder, or the file "swap/<name>" for a link to the data folder's file. */
  function swapper(kind: "folder" | "file", name: string) {
    return () => {
      if (kind === "folder") {
        renameSync(at("swap"), at("swap-real"));
        symlinkSync(data, at("swap"));
      } else {
        rmSync(at(`swap/${name}`));
        symlinkSync(join(data, name), at(`swap/${name}`));
      }
    };
  }

  it.each<["folder" | "file", string, Record<string, unknown>]>([
    ["folder", "excel_read_cells", { path: "swap/book.xlsx" }],
    ["file", "excel_read_cells", { path: "swap/book.xlsx" }],
    ["folder", "excel_get_metadata", { path: "swap/book.xlsx" }],
    ["file", "excel_modify", { source_path: "swap/book.xlsx", output_name: "抄出", operations: [{ type: "add_sheet", name: "新" }] }],
  ])("a workbook swapped for a link (%s) after the check is not read: %s", async (kind, name, input) => {
    await workbookWith(at("swap/book.xlsx"), "自己的");
    locator.swap = swapper(kind, "book.xlsx");
    const r = await h.run(tools[name]!, input, { in: locator });
    expect(locator.swap).toBeNull();
    expect(r.isError, r.text).toBe(true);
    expect(r.text).toContain("路径无效或越界:swap/book.xlsx");
    expect(r.text).not.toContain("机密");
    expect(existsSync(at("抄出.xlsx"))).toBe(false);
  });

  it.each(["folder", "file"] as const)("a deck picture swapped for a link (%s) after the check is left out", async (kind) => {
    mkdirSync(at("swap"), { recursive: true });
    writeFileSync(at("swap/pic.png"), PNG);
    locator.swap = swapper(kind, "pic.png");
    const r = await h.run(tools.generate_pptx!, { title: `换图${kind}`, slides: [{ layout: "image_full", image: "swap/pic.png" }] }, { in: locator });
    expect(r.isError, r.text).toBe(false);
    expect(locator.swap).toBeNull();
    expect(await deckMedia(at(`换图${kind}.pptx`))).toEqual([]);
  });

  it("links that stay inside the folder work for reading and writing", async () => {
    symlinkSync("sub", at("inner"));
    writeFileSync(at("sub/target.xlsx"), "");
    symlinkSync("sub/target.xlsx", at("内链.xlsx"));
    const read = await h.run(tools.excel_read_cells!, { path: "inner/book.xlsx" }, { in: locator });
    expect(read.isError, read.text).toBe(false);
    expect(JSON.parse(read.text)).toMatchObject({ rows: [["自己的"]] });
    const written = await h.run(tools.excel_export!, { title: "内链", sheets: [sheet] }, { in: locator });
    expect(written.isError, written.text).toBe(false);
    const back = new ExcelJS.Workbook();
    await back.xlsx.readFile(at("sub/target.xlsx"));
    expect(back.getWorksheet("a")!.getCell("A2").value).toBe("1");
    const deck = await h.run(tools.generate_pptx!, { title: "内图", slides: [{ layout: "image_full", image: "inner/pic.png" }] }, { in: locator });
    expect(deck.isError, deck.text).toBe(false);
    expect(await deckMedia(at("内图.pptx"))).toEqual([PNG]);
  });
});
