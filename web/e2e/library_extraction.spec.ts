// The library reading real files through the real host: Word and PDF files uploaded
// before any chat turn (the sidecar starts for them), a failed item retried from its
// menu, office files that would unpack to far more than they weigh, and items that a
// killed program left unfinished, picked up at the next start.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Page } from "@playwright/test";
import { bulkyDocx, bulkyXlsx, paragraphDocx } from "../test/zip_fixture";
import { restartSignedIn } from "./chat_helpers";
import { itemRow, onePagePdf, openItemMenu, openLibrary, openNewSpace, uploadFiles, writeFiles } from "./library_files";
import { expect, test, type App } from "./fixtures";

/** Anything that crosses the host, the sidecar, the backend or the model on a loaded machine. */
const SLOW = { timeout: 90_000 };

/** A Word file with a title and two paragraphs, written by the system's python-docx. */
function wordFile(home: string, name: string): string {
  const folder = join(home, "下载", "资料");
  mkdirSync(folder, { recursive: true });
  const path = join(folder, name);
  const script = [
    "import sys, docx",
    "d = docx.Document()",
    "d.add_heading('季度计划', level=1)",
    "d.add_paragraph('第一季度完成问卷设计与发放。')",
    "d.add_paragraph('第二季度整理数据并撰写报告。')",
    "d.save(sys.argv[1])",
  ].join("\n");
  execFileSync("/usr/bin/python3", ["-c", script, path]);
  return path;
}

/** Creates a Space from the overview, opens it and uploads the files through the picker. */
async function uploadIntoNewSpace(app: App, library: Locator, space: string, paths: string[]): Promise<Locator> {
  await openNewSpace(app, library, space);
  const list = await uploadFiles(app, library, paths);
  await expect(list.getByRole("listitem")).toHaveCount(paths.length, SLOW);
  return list;
}

const status = (list: Locator, name: string) => itemRow(list, name).getByTestId("index-status");

/** The summary the details show for an item. */
async function summaryOf(page: Page, list: Locator, name: string): Promise<Locator> {
  await (await openItemMenu(list, name)).getByRole("menuitem", { name: "详情" }).click();
  const detail = page.getByRole("dialog", { name });
  await expect(detail).toBeVisible();
  return detail;
}

test("Word and PDF files uploaded before any chat turn are read by the sidecar and indexed; a failed item is retried from its menu", async ({
  signedIn: app,
  script,
  backend,
  phone,
  shot,
}) => {
  const { page } = app;
  // The first file's embedding is refused three times: it ends failed.
  await script({ path: "/api/embedding/batch", times: 3, steps: [{ status: 400, body: { message: "向量服务暂不可用" } }] });
  const [notes] = writeFiles(app.host.home, { "会议纪要.md": "# 例会\n\n周三讨论了发布时间与测试安排。" });
  const library = await openLibrary(page);
  const list = await uploadIntoNewSpace(app, library, "课题资料", [notes]);
  await expect(status(list, "会议纪要.md")).toHaveText("失败", SLOW);
  await expect.poll(async () => (await backend.requests({ path: "/api/embedding/batch", phone })).length).toBe(3);
  // An item that cannot be searched shows why in place of a summary.
  const failed = await summaryOf(page, list, "会议纪要.md");
  await expect(failed).toContainText("(索引失败: 向量服务拒绝了这次请求(HTTP 400),请检查向量模型的配置后重试。详情:向量服务暂不可用)");
  await failed.getByRole("button", { name: "关闭" }).last().click();

  // Only a failed item offers 重试; it runs the item again, which now gets indexed.
  const menu = await openItemMenu(list, "会议纪要.md");
  await expect(menu.getByRole("menuitem")).toHaveText(["重试", "详情", "删除"]);
  await shot("library-failed-item-menu");
  await menu.getByRole("menuitem", { name: "重试" }).click();
  await expect(status(list, "会议纪要.md")).toHaveText("已索引", SLOW);
  await expect((await openItemMenu(list, "会议纪要.md")).getByRole("menuitem")).toHaveText(["详情", "删除"]);
  await itemRow(list, "会议纪要.md").getByRole("button", { name: "会议纪要.md 的菜单" }).click();

  // No chat turn has run: the sidecar starts for the Word file and the PDF.
  const word = wordFile(app.host.home, "季度计划.docx");
  const [pdf] = writeFiles(app.host.home, { "调查报告.pdf": onePagePdf("Survey report of the district") });
  await app.queueDialog([word, pdf]);
  await library.getByRole("button", { name: "上传文件" }).click();
  await expect(list.getByRole("listitem")).toHaveCount(3, SLOW);
  for (const name of ["季度计划.docx", "调查报告.pdf"]) await expect(status(list, name)).toHaveText("已索引", SLOW);
  await shot("library-office-files-indexed");
  const detail = await summaryOf(page, list, "季度计划.docx");
  await expect(detail.getByTestId("extracted-preview")).toContainText("第一季度完成问卷设计与发放。");
  expect(await backend.requests({ path: "/api/aiproxy/stream", phone, kind: "main" })).toHaveLength(0);
});

test.describe("with the sidecar's bound on unpacked office files lowered", () => {
  test.use({ hostArgs: ["--office-unpack-limit", "200000"] });

  test("office files that would unpack to far more than they weigh fail with the reason and nothing stays pending", async ({ signedIn: app, shot }) => {
    const { page } = app;
    const files = writeFiles(app.host.home, {
      // Read by the page, with its production bound (64 MiB of XML): 70 MB from a few dozen KB.
      "大表.xlsx": bulkyXlsx(70 * 1024 * 1024),
      // Read by the sidecar, with the lowered bound.
      "长文.docx": bulkyDocx(1024 * 1024),
    });
    const library = await openLibrary(page);
    const list = await uploadIntoNewSpace(app, library, "可疑文件", files);
    for (const name of ["大表.xlsx", "长文.docx"]) await expect(status(list, name)).toHaveText("失败", SLOW);
    await shot("library-unpack-bounds-failed");

    const sheet = await summaryOf(page, list, "大表.xlsx");
    await expect(sheet).toContainText(/提取失败: XLSX 抽取失败:文件解压后过大:XML 部分共 \d+ 字节,超过上限 67108864 字节,已拒绝读取/);
    await sheet.getByRole("button", { name: "关闭" }).last().click();
    const word = await summaryOf(page, list, "长文.docx");
    await expect(word).toContainText(/提取失败: DOCX 抽取失败:.*文件解压后过大:XML 部分共 \d+ 字节,超过上限 200000 字节,已拒绝读取/);
    await shot("library-unpack-bounds-reason");
    const rows = await app.host.query<{ index_status: string; summary_status: string }>(
      "SELECT index_status, summary_status FROM knowledge_items WHERE category = 'library'",
    );
    expect(rows).toEqual([
      { index_status: "failed", summary_status: "failed" },
      { index_status: "failed", summary_status: "failed" },
    ]);
  });
});

test("a small Word file that inflates past what the readers accept fails with the reason and costs nothing", async ({ signedIn: app, shot }) => {
  const { page } = app;
  // About 100 KB on disk, 17 MiB of paragraphs inflated: under the package bound, over the readers'.
  const [file] = writeFiles(app.host.home, { "膨胀文档.docx": paragraphDocx(17 * 1024 * 1024) });
  const library = await openLibrary(page);
  const list = await uploadIntoNewSpace(app, library, "大文档", [file]);
  await expect(status(list, "膨胀文档.docx")).toHaveText("失败", SLOW);
  const detail = await summaryOf(page, list, "膨胀文档.docx");
  await expect(detail).toContainText(
    new RegExp(`提取失败: DOCX 抽取失败:.*文件解压后过大:XML 部分共 \\d+ 字节,超过上限 ${16 * 1024 * 1024} 字节,已拒绝读取`),
  );
  await shot("library-inflating-docx-refused");
  const rows = await app.host.query<{ index_status: string; summary_status: string }>(
    "SELECT index_status, summary_status FROM knowledge_items WHERE category = 'library'",
  );
  expect(rows).toEqual([{ index_status: "failed", summary_status: "failed" }]);
});

test("items a killed program left waiting for their index are indexed at the next start", async ({ signedIn: app, script, shot }) => {
  const { page } = app;
  // The embedding request never answers while the first host lives.
  await script({ path: "/api/embedding/batch", steps: [{ sleep: 120_000 }] });
  const files = writeFiles(app.host.home, { "研究计划.md": "# 研究计划\n\n先做问卷,再做访谈。", "实验记录.txt": "第一周:发放问卷 120 份。" });
  const library = await openLibrary(page);
  const list = await uploadIntoNewSpace(app, library, "课题资料", files);
  await expect(status(list, "研究计划.md")).toHaveText("索引中", SLOW);
  await expect(status(list, "实验记录.txt")).toHaveText("待索引");

  await restartSignedIn(app);
  const again = await openLibrary(page);
  await again.getByRole("button", { name: "课题资料", exact: true }).click();
  const rows = again.getByRole("list", { name: "资料列表" });
  for (const name of ["研究计划.md", "实验记录.txt"]) await expect(status(rows, name)).toHaveText("已索引", SLOW);
  await shot("library-resumed-after-restart");
});
