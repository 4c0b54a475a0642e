import ExcelJS from "exceljs";
import { describe, expect, it } from "vitest";
import { bulkyXlsx, zipFixture } from "../test/zip_fixture";
import { checkOfficePackage, OFFICE_UNPACK_LIMITS } from "./office_package";

const LIMITS = { xmlBytes: 10_000, totalBytes: 40_000, entries: 20 };

/** A package of `n` empty entries (stored). */
function manyEntries(n: number) {
  return zipFixture(Array.from({ length: n }, (_, i) => ({ name: `e/${i}.bin`, data: new Uint8Array(0), stored: true })));
}

describe("checkOfficePackage", () => {
  it.each([
    ["a small package", zipFixture([{ name: "a.xml", data: "<a/>" }]), null],
    ["bytes that are no ZIP (left to the reader)", Buffer.from("not a zip"), null],
    ["XML parts declared above their bound", bulkyXlsx(12_000), /^文件解压后过大:XML 部分共 \d+ 字节,超过上限 10000 字节,已拒绝读取$/],
    [
      "media declared above the total bound",
      zipFixture([{ name: "xl/media/a.png", data: new Uint8Array(41_000), stored: true }]),
      /^文件解压后过大:共 41000 字节,超过上限 40000 字节,已拒绝读取$/,
    ],
    [
      "an entry that inflates beyond what it declares",
      bulkyXlsx(30_000, 100),
      /^文件解压后过大:xl\/worksheets\/sheet1\.xml 解压出的数据超过它声明的 100 字节,已拒绝读取$/,
    ],
    ["as many entries as the bound", manyEntries(20), null],
    ["one entry more than the bound", manyEntries(21), /^文件包含的条目过多:共 21 个,超过上限 20 个,已拒绝读取$/],
    [
      "a stored entry longer than it declares",
      zipFixture([{ name: "a.bin", data: new Uint8Array(500), stored: true, declaredSize: 10 }]),
      /a\.bin 解压出的数据超过它声明的 10 字节/,
    ],
  ])("%s", async (_name, bytes, refused) => {
    const check = checkOfficePackage(new Uint8Array(bytes), LIMITS);
    if (refused === null) await expect(check).resolves.toBeUndefined();
    else await expect(check).rejects.toThrow(refused);
  });

  it("lets a real workbook through with the production bounds", async () => {
    const workbook = new ExcelJS.Workbook();
    workbook.addWorksheet("表").getCell("A1").value = "值";
    const bytes = new Uint8Array(await workbook.xlsx.writeBuffer());
    await expect(checkOfficePackage(bytes)).resolves.toBeUndefined();
    expect(OFFICE_UNPACK_LIMITS).toEqual({ xmlBytes: 64 * 1024 * 1024, totalBytes: 512 * 1024 * 1024, entries: 10_000 });
  });

  it("refuses 60,000 empty entries with the production bounds, before inflating any", async () => {
    const bytes = new Uint8Array(manyEntries(60_000));
    await expect(checkOfficePackage(bytes)).rejects.toThrow("文件包含的条目过多:共 60000 个,超过上限 10000 个,已拒绝读取");
    await expect(checkOfficePackage(new Uint8Array(manyEntries(10_000)))).resolves.toBeUndefined();
  });

  it("ends the check when the turn stops", async () => {
    const controller = new AbortController();
    controller.abort(new Error("已中断"));
    await expect(checkOfficePackage(new Uint8Array(bulkyXlsx(100)), LIMITS, controller.signal)).rejects.toThrow("已中断");
  });
});
