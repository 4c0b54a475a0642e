// The measured path of the workbook package benchmark (bundled and driven by
// workbook_package_bench.mjs): a workbook loaded and written as the spreadsheet tools do,
// with the package mended around the component, and by the component alone.
import ExcelJS from "exceljs";
import { finishPackage, keepNames, preparePackage } from "../../../office/workbook_package";

const view = (bytes: Uint8Array) => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;

/** Loads and writes the workbook through the mended package; answers the written size. */
export async function roundTrip(bytes: Uint8Array): Promise<number> {
  const prepared = await preparePackage(bytes);
  const workbook = new ExcelJS.Workbook();
  await workbook.xlsx.load(view(prepared.bytes));
  keepNames(workbook, prepared.names);
  return (await finishPackage(new Uint8Array(await workbook.xlsx.writeBuffer()), workbook)).length;
}

/** Loads and writes the workbook by the component alone; answers the written size. */
export async function componentOnly(bytes: Uint8Array): Promise<number> {
  const workbook = new ExcelJS.Workbook();
  await workbook.xlsx.load(view(bytes));
  return new Uint8Array(await workbook.xlsx.writeBuffer()).length;
}

/** The mending before loading alone; answers the size the component is given. */
export async function prepareOnly(bytes: Uint8Array): Promise<number> {
  return (await preparePackage(bytes)).bytes.length;
}
