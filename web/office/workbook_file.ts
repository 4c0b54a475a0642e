// The workbook component, loaded on first use, and a workbook read from and written to
// the bytes of an .xlsx file: the package's size checked before anything unpacks it, and
// what the component does not read or write the way other programs store it mended around it.
import type { Workbook } from "exceljs";
import { checkOfficePackage } from "./office_package";
import { finishPackage, keepNames, preparePackage } from "./workbook_package";

export type ExcelModule = typeof import("exceljs");

let excelModule: Promise<ExcelModule> | null = null;

/** The workbook component; its own chunk, loaded by the first call that needs it. */
export function loadExcel(): Promise<ExcelModule> {
  excelModule ??= import("exceljs").then((mod) => ((mod as { default?: ExcelModule }).default ?? mod));
  excelModule.catch(() => {
    excelModule = null;
  });
  return excelModule;
}

export async function newWorkbook(): Promise<Workbook> {
  const ExcelJS = await loadExcel();
  return new ExcelJS.Workbook();
}

/** Loads .xlsx bytes; a reader error is thrown with its message. An abort of `signal` ends the size check. */
export async function workbookFromBytes(bytes: Uint8Array, signal?: AbortSignal): Promise<Workbook> {
  // Nothing unpacks a workbook beyond the bounds (a small file may inflate to gigabytes).
  await checkOfficePackage(bytes, undefined, signal);
  const workbook = await newWorkbook();
  // What the component would not read, or not read right, is mended around it.
  const prepared = await preparePackage(bytes);
  const given = prepared.bytes;
  // The reader takes a buffer; hand it exactly the file's bytes.
  const view = given.byteOffset === 0 && given.byteLength === given.buffer.byteLength ? given.buffer : given.slice().buffer;
  await workbook.xlsx.load(view as ArrayBuffer);
  keepNames(workbook, prepared.names);
  return workbook;
}

/** The bytes of a workbook as an .xlsx file. */
export async function workbookBytes(workbook: Workbook): Promise<Uint8Array> {
  const out = await workbook.xlsx.writeBuffer();
  return finishPackage(new Uint8Array(out), workbook);
}
