// Files a library test uploads, and the way into the library page.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Page } from "@playwright/test";
import { expect, type App } from "./fixtures";

/** Writes the files into a folder of the test's home outside the application's own folders; answers their paths. */
export function writeFiles(home: string, files: Record<string, string | Buffer>): string[] {
  const folder = join(home, "下载", "资料");
  mkdirSync(folder, { recursive: true });
  return Object.entries(files).map(([name, body]) => {
    const path = join(folder, name);
    writeFileSync(path, body);
    return path;
  });
}

/** A PDF of the given objects (the first is the catalog), written by hand; `trailer` adds entries to its trailer. */
export function pdfOf(objects: readonly string[], trailer = ""): Buffer {
  let out = "%PDF-1.4\n";
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  out += offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("");
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R${trailer} >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

/** A one-page PDF with a line of text. */
export function onePagePdf(line: string): Buffer {
  const content = `BT /F1 18 Tf 72 760 Td (${line}) Tj ET`;
  return pdfOf([
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ]);
}

export async function openLibrary(page: Page): Promise<Locator> {
  await page.getByRole("button", { name: "资料库" }).first().click();
  const library = page.getByTestId("library-page");
  await expect(library).toBeVisible();
  return library;
}

/** Creates a Space from the overview and opens it. */
export async function openNewSpace(app: App, library: Locator, name: string): Promise<void> {
  await library.getByRole("button", { name: "新建 Space" }).click();
  const dialog = app.page.getByRole("dialog", { name: "新建 Space" });
  await dialog.getByPlaceholder("例如：项目笔记 / 研究资料 / 开发文档").fill(name);
  await dialog.getByRole("button", { name: "创建" }).click();
  await library.getByRole("button", { name, exact: true }).click();
  await expect(library.locator("header")).toContainText(name);
}

/** Uploads the files into the open Space through the picker; answers the file list. */
export async function uploadFiles(app: App, library: Locator, paths: readonly string[]): Promise<Locator> {
  await app.queueDialog([...paths]);
  await library.getByRole("button", { name: "上传文件" }).click();
  return library.getByRole("list", { name: "资料列表" });
}

/** The row of a file in the file list. */
export function itemRow(list: Locator, name: string): Locator {
  return list.getByRole("listitem").filter({ hasText: name });
}

/** Opens the menu of a row the way a user does: over the row, then its button. */
export async function openItemMenu(list: Locator, name: string): Promise<Locator> {
  const item = itemRow(list, name);
  await item.hover();
  await item.getByRole("button", { name: `${name} 的菜单` }).click();
  const menu = item.getByRole("menu");
  await expect(menu).toBeVisible();
  return menu;
}
