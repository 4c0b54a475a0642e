// The spreadsheet tools refuse a workbook that would unpack to far more than it
// weighs, before the workbook component reads it: through the real host, with the
// production bound (64 MiB of XML) and a file of a few dozen kilobytes.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { toolContext } from "../../engine/tests/helpers";
import { integrationHosts, skipReason } from "../../test/hosts";
import { bulkyXlsx } from "../../test/zip_fixture";
import { excelToolsHarness, type ExcelToolsHarness } from "./excel_itest_harness";

const enabled = integrationHosts() !== null;

describe.skipIf(!enabled)(`workbook bounds of the spreadsheet tools${skipReason()}`, () => {
  let h: ExcelToolsHarness["h"];
  let tools: ExcelToolsHarness["tools"];

  beforeAll(async () => {
    ({ h, tools } = await excelToolsHarness());
  });

  it.each([
    ["a sheet declaring 70 MB", () => bulkyXlsx(70 * 1024 * 1024), /^.*文件解压后过大:XML 部分共 \d+ 字节,超过上限 67108864 字节,已拒绝读取/],
    ["a sheet inflating beyond its declared 300 bytes", () => bulkyXlsx(200_000, 300), /文件解压后过大:xl\/worksheets\/sheet1\.xml 解压出的数据超过它声明的 300 字节/],
  ])("refuses %s", async (_name, bytes, message) => {
    const file = bytes();
    expect(file.length).toBeLessThan(200 * 1024);
    writeFileSync(join(h.root, "炸弹.xlsx"), file);
    for (const name of ["excel_read_cells", "excel_get_metadata"]) {
      const r = await h.run(tools[name]!, { path: "炸弹.xlsx" }, toolContext());
      expect(r.isError, name).toBe(true);
      expect(r.text, name).toMatch(message);
    }
  });
});
