// Import against the real host and stand-in: blobs stored once per content, the
// six readable kinds read (PDF, Word and PowerPoint by the real sidecar script),
// unreadable and empty files marked, and the default Space made on demand.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { eq } from "drizzle-orm";
import ExcelJS from "exceljs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { path as hostPath } from "../platform";
import { DbHandle } from "../shell/db/handle";
import { spaces } from "../shell/db/schema";
import { startSidecar, stopSidecar } from "../sidecar/client";
import { integrationHosts, skipReason } from "../test/hosts";
import { bulkyDocx, bulkyXlsx, paragraphDocx } from "../test/zip_fixture";
import { LibraryImporter, type ImportProgress } from "./importer";
import { libraryHarness } from "./itest_harness";
import { LibraryRepo } from "./library_repo";
import { sidecarCaller } from "./library_services";
import { TextExtractor } from "./text_extractor";
import { shareBackend } from "../test/backend_control";

await shareBackend();

const enabled = integrationHosts() !== null;
const PYTHON_HOST = fileURLToPath(new URL("../../python-host/main.py", import.meta.url));
const PYTHON_FIXTURES = fileURLToPath(new URL("../../python-host/", import.meta.url));

/** Writes a PDF, a Word file and a two-slide presentation (the second slide untitled) with the python fixtures. */
function writeOfficeFiles(folder: string): void {
  const script = [
    "import sys, docx",
    `sys.path.insert(0, ${JSON.stringify(PYTHON_FIXTURES)})`,
    "from test_main import make_pdf, make_pptx",
    "folder = sys.argv[1]",
    "make_pdf(folder + '/report.pdf', ['Quarterly revenue grew', 'Second page text'], 'Report')",
    "d = docx.Document()",
    "d.core_properties.title = '年度报告'",
    "d.add_heading('第一章 概述', level=1)",
    "d.add_paragraph('正文第一段。')",
    "t = d.add_table(rows=1, cols=2)",
    "t.rows[0].cells[0].text = '格A'",
    "t.rows[0].cells[1].text = '格B'",
    "d.save(folder + '/plan.docx')",
    "make_pptx(folder + '/deck.pptx', [('开场', [['第一页要点']], '讲者备注'), ('', [['第二页内容']], '')])",
  ].join("\n");
  execFileSync("/usr/bin/python3", ["-c", script, folder]);
}

describe.skipIf(!enabled)(`library import through the host${skipReason()}`, () => {
  let h: Awaited<ReturnType<typeof libraryHarness>>;

  beforeAll(async () => {
    h = await libraryHarness();
  });
  afterAll(async () => {
    await h?.settle();
    await stopSidecar().catch(() => undefined);
  });

  it("stores the bytes of one file once and makes an item per import, with progress in order", async () => {
    const space = await h.repo.createSpace({ name: "导入 itest" });
    const file = h.file("same.txt", "同一份内容,导入两次。");
    const seen: ImportProgress[] = [];
    const result = await h.importer.importFiles({
      files: [
        { absPath: file, fileName: "same.txt" },
        { absPath: file, fileName: "same.txt" },
      ],
      targetSpaceId: space.id,
      onProgress: (p) => seen.push(p),
    });
    expect(result.failed).toEqual([]);
    const [a, b] = result.imported;
    expect(a!.id).not.toBe(b!.id);
    expect(a!.blobHash).toBe(createHash("sha256").update(readFileSync(file)).digest("hex"));
    expect(b!.blobHash).toBe(a!.blobHash);
    expect(seen.slice(0, 5).map((p) => p.phase)).toEqual(["hashing", "extracting", "saving", "enqueuingSummary", "done"]);

    const root = await hostPath.join(await hostPath.documentDir(), "kelvro", "blobs");
    const folder = join(root, a!.blobHash.slice(0, 2));
    expect(readdirSync(folder).filter((f) => f.startsWith(a!.blobHash))).toEqual([a!.blobHash]);
    expect(await h.blobs.getFile(a!.blobHash)).toBe(join(folder, a!.blobHash));
    expect(readFileSync(join(folder, a!.blobHash))).toEqual(readFileSync(file));
    expect(await h.blobs.getFile("../../etc/passwd")).toBeNull();
    await h.settle();
    expect(await h.repo.getItem(a!.id)).toMatchObject({ indexStatus: "done", summaryStatus: "done" });
  });

  it("two stores of the same new bytes at once leave one blob and no temporary file", async () => {
    const bytes = new TextEncoder().encode(`并发 ${Date.now()} ${Math.random()}`);
    const [x, y] = await Promise.all([h.blobs.putBytes(bytes), h.blobs.putBytes(bytes)]);
    expect(y).toBe(x);
    const file = (await h.blobs.getFile(x))!;
    expect(readdirSync(join(file, "..")).filter((f) => f.startsWith(x))).toEqual([x]);
  });

  it.each([
    {
      name: "notes.MD",
      content: "# 笔记\n\n内容",
      mime: "text/markdown",
      index: "pending",
      summary: null,
      summaryStatus: "pending",
    },
    {
      name: "archive.zip",
      content: "PK\u0003\u0004",
      mime: "application/octet-stream",
      index: "unsupported",
      summary: "(类型 .zip 不支持文本提取,未生成摘要)",
      summaryStatus: "unsupported",
    },
    {
      name: "a.txt",
      content: "",
      mime: "text/plain",
      index: "failed",
      summary: "(提取失败: 文本提取返回空内容)",
      summaryStatus: "failed",
    },
  ])("$name is stored as $mime with index status $index", async ({ name, content, mime, index, summary, summaryStatus }) => {
    const item = await h.importer.importOne({ absPath: h.file(name, content), fileName: name, targetSpaceId: null });
    expect(item).toMatchObject({ displayName: name, mimeType: mime, spaceId: null });
    expect(await h.blobs.getFile(item.blobHash)).not.toBeNull();
    if (index === "pending") {
      expect(await h.repo.getExtractedText(item.id)).toBe(content);
      return;
    }
    expect(await h.repo.getItem(item.id)).toMatchObject({ indexStatus: index, aiSummary: summary, summaryStatus });
  });

  it("a file that cannot be read fails alone and the next one is imported", async () => {
    const missing = join(h.folder, "gone.txt");
    const seen: ImportProgress[] = [];
    const result = await h.importer.importFiles({
      files: [
        { absPath: missing, fileName: "gone.txt" },
        { absPath: h.file("ok.txt", "在这里"), fileName: "ok.txt" },
      ],
      onProgress: (p) => seen.push(p),
    });
    expect(result.failed).toHaveLength(1);
    expect(result.failed[0]).toMatchObject({ path: missing });
    expect(result.failed[0]!.error).not.toBe("");
    expect(seen.find((p) => p.filePath === missing && p.phase === "failed")?.error).toBe(result.failed[0]!.error);
    expect(result.imported.map((i) => i.displayName)).toEqual(["ok.txt"]);
  });

  it("without a target the default Space is used, and made when there is none", async () => {
    await DbHandle.delete(spaces).where(eq(spaces.isDefault, true));
    const result = await h.importer.importFiles({ files: [{ absPath: h.file("default.txt", "默认空间"), fileName: "default.txt" }] });
    const space = await h.repo.getSpace(result.imported[0]!.spaceId!);
    expect(space).toMatchObject({ name: "默认", isDefault: true });
    const again = await h.importer.importFiles({ files: [{ absPath: h.file("default2.txt", "第二个"), fileName: "default2.txt" }] });
    expect(again.imported[0]!.spaceId).toBe(space!.id);
  });

  it("reads a workbook's dates, cached formula results and rich text", async () => {
    const workbook = new ExcelJS.Workbook();
    const sheet = workbook.addWorksheet("预算");
    sheet.getCell("A1").value = "项目";
    sheet.getCell("B1").value = new Date(Date.UTC(2024, 0, 31));
    sheet.getCell("A2").value = 3;
    sheet.getCell("B2").value = { formula: "A2*2", result: 6 };
    sheet.getCell("C2").value = { formula: "A9" };
    sheet.getCell("A4").value = { richText: [{ text: "粗体" }, { text: "正常" }] };
    sheet.getCell("B4").value = { text: "链接", hyperlink: "https://example.com" };
    sheet.getCell("C4").value = true;
    workbook.addWorksheet("空表");
    const file = h.file("book.xlsx", new Uint8Array(await workbook.xlsx.writeBuffer()));
    const result = await h.extractor.extract(file, ".XLSX");
    expect(result.warning).toBeUndefined();
    expect(result.text).toBe(
      ["", "[工作表 预算]", "项目\t2024-01-31T00:00:00.000Z", "3\t6", "粗体正常\t链接\ttrue", "", "[工作表 空表]"].join("\n"),
    );
    expect(result.approximateLength).toBe(result.text.length);
    expect((await h.extractor.extract(h.file("bad.xlsx", "not a zip"), "xlsx")).warning).toMatch(/^XLSX 抽取失败:/);
  });

  it("a workbook another program wrote with notes on its cells is read", async () => {
    const file = h.file("notes.xlsx", "");
    const script = [
      "import sys, openpyxl",
      "from openpyxl.comments import Comment",
      "wb = openpyxl.Workbook()",
      "ws = wb.active",
      "ws.title = '名单'",
      "ws['A1'] = '姓名'",
      "ws['A2'] = '张三'",
      "ws['A2'].comment = Comment('班长', '老师')",
      "wb.save(sys.argv[1])",
    ].join("\n");
    execFileSync("/usr/bin/python3", ["-c", script, file]);
    const result = await h.extractor.extract(file, "xlsx");
    expect(result.warning).toBeUndefined();
    expect(result.text).toBe(["", "[工作表 名单]", "姓名", "张三"].join("\n"));
  });

  it("without a running sidecar a PDF import fails its extraction and still makes the item", async () => {
    await stopSidecar();
    const item = await h.importer.importOne({
      absPath: h.file("lonely.pdf", "%PDF-1.4"),
      fileName: "lonely.pdf",
      targetSpaceId: null,
    });
    expect(await h.repo.getItem(item.id)).toMatchObject({
      mimeType: "application/pdf",
      indexStatus: "failed",
      aiSummary: "(提取失败: PDF 抽取失败:sidecar 未启动)",
    });
  });

  it("reads a PDF, a Word file and a presentation through the real sidecar script", async () => {
    await startSidecar({
      pythonExe: "/usr/bin/python3",
      hostMain: PYTHON_HOST,
      packagesBase: null,
      packagesExtra: null,
      conversationsRoot: null,
    });
    writeOfficeFiles(h.folder);
    const pdf = await h.extractor.extract(join(h.folder, "report.pdf"), "pdf");
    expect(pdf.text).toContain("Quarterly revenue grew");
    expect(pdf.text).toContain("Second page text");
    const word = await h.extractor.extract(join(h.folder, "plan.docx"), "docx");
    expect(word.text).toBe(["# 年度报告", "第一章 概述", "正文第一段。", "格A", "格B"].join("\n"));
    const deck = await h.importer.importOne({ absPath: join(h.folder, "deck.pptx"), fileName: "deck.pptx", targetSpaceId: null });
    expect(await h.repo.getExtractedText(deck.id)).toBe(
      ["", "[幻灯片 1]", "# 开场", "第一页要点", "备注:讲者备注", "", "[幻灯片 2]", "第二页内容"].join("\n"),
    );
    expect(existsSync(join(h.folder, "deck.pptx"))).toBe(true);
  });

  it("an office file that would unpack beyond the bounds fails its item with the reason, read by the page or by the sidecar", async () => {
    await startSidecar({ pythonExe: "/usr/bin/python3", hostMain: PYTHON_HOST, packagesBase: null, packagesExtra: null, conversationsRoot: null });
    // The page's bounds, lowered for the test; the sidecar keeps its production bound (16 MiB of XML for its readers).
    const extractor = new TextExtractor({ sidecarCall: sidecarCaller, unpackLimits: { xmlBytes: 100_000, totalBytes: 800_000 } });
    const importer = new LibraryImporter(h.blobs, h.repo, extractor, h.summaries, h.indexing);
    const cases = [
      ["big-sheet.xlsx", bulkyXlsx(1_000_000), /^\(提取失败: XLSX 抽取失败:文件解压后过大:XML 部分共 \d+ 字节,超过上限 100000 字节,已拒绝读取\)$/],
      ["lying-sheet.xlsx", bulkyXlsx(50_000, 200), /^\(提取失败: XLSX 抽取失败:文件解压后过大:xl\/worksheets\/sheet1\.xml 解压出的数据超过它声明的 200 字节/],
      ["bomb.docx", bulkyDocx(65 * 1024 * 1024), new RegExp(`^\\(提取失败: DOCX 抽取失败:.*文件解压后过大:XML 部分共 \\d+ 字节,超过上限 ${16 * 1024 * 1024} 字节`)],
    ] as const;
    for (const [name, bytes, reason] of cases) {
      expect(bytes.length).toBeLessThan(1024 * 1024);
      const item = await importer.importOne({ absPath: h.file(name, bytes), fileName: name, targetSpaceId: null });
      const stored = await h.repo.getItem(item.id);
      expect(stored, name).toMatchObject({ indexStatus: "failed", summaryStatus: "failed" });
      expect(stored!.aiSummary, name).toMatch(reason);
      expect(await h.repo.getExtractedText(item.id), name).toBeNull();
    }
  });

  it("what one document may cost is bounded: a small Word file of 17 MiB of paragraphs is refused before it is parsed, a text past the bound is not kept", async () => {
    await startSidecar({ pythonExe: "/usr/bin/python3", hostMain: PYTHON_HOST, packagesBase: null, packagesExtra: null, conversationsRoot: null });
    // Under the package bound (64 MiB), over what the readers accept (16 MiB): parsed, it took
    // the sidecar and the host gigabytes and minutes. The text bound lowered for the test.
    const extractor = new TextExtractor({ sidecarCall: sidecarCaller, textLimit: 2000 });
    const importer = new LibraryImporter(h.blobs, h.repo, extractor, h.summaries, h.indexing);
    const cases = [
      ["inflating.docx", paragraphDocx(17 * 1024 * 1024), `^\\(提取失败: DOCX 抽取失败:.*文件解压后过大:XML 部分共 \\d+ 字节,超过上限 ${16 * 1024 * 1024} 字节,已拒绝读取\\)$`],
      ["wordy.docx", paragraphDocx(20_000, "长文"), "^\\(提取失败: 文档文字过多:共 \\d+ 字节,超过上限 2000 字节,已拒绝收入,请拆成几份再导入\\)$"],
      ["wordy.txt", "第一行文字\n".repeat(200), "^\\(提取失败: 文档文字过多:共 3200 字节,超过上限 2000 字节,已拒绝收入,请拆成几份再导入\\)$"],
    ] as const;
    for (const [name, bytes, reason] of cases) {
      expect(Buffer.byteLength(bytes)).toBeLessThan(256 * 1024);
      const item = await importer.importOne({ absPath: h.file(name, bytes), fileName: name, targetSpaceId: null });
      const stored = await h.repo.getItem(item.id);
      expect(stored, name).toMatchObject({ indexStatus: "failed", summaryStatus: "failed" });
      expect(stored!.aiSummary, name).toMatch(new RegExp(reason));
      expect(await h.repo.getExtractedText(item.id), name).toBeNull();
    }
    // Within the bound a Word file of the same paragraphs is read whole.
    const small = await importer.importOne({ absPath: h.file("short.docx", paragraphDocx(300, "短文")), fileName: "short.docx", targetSpaceId: null });
    expect(await h.repo.getExtractedText(small.id)).toMatch(/^# Word Document(\n短文)+$/);
  });

  it("plain text is stored by the host as it reads the file: its byte-order mark dropped, a text of white space alone refused", async () => {
    const kept = await h.importer.importOne({ absPath: h.file("bom.md", "\ufeff# 标题\r\n\n正文 \"引号\"\n"), fileName: "bom.md", targetSpaceId: null });
    expect(await h.repo.getExtractedText(kept.id)).toBe("# 标题\r\n\n正文 \"引号\"\n");
    const blank = await h.importer.importOne({ absPath: h.file("blank.txt", "\u3000 \n\t\u00a0\ufeff"), fileName: "blank.txt", targetSpaceId: null });
    expect(await h.repo.getItem(blank.id)).toMatchObject({ indexStatus: "failed", aiSummary: "(提取失败: 文本提取返回空内容)", summaryStatus: "failed" });
    expect(await h.repo.getExtractedText(blank.id)).toBeNull();
  });

  it("an import that fails after its item was made leaves the item failed, never pending", async () => {
    class FailingRepo extends LibraryRepo {
      override async setExtractedTextFromFile(): Promise<boolean> {
        throw new Error("磁盘已满");
      }
    }
    const repo = new FailingRepo();
    const importer = new LibraryImporter(h.blobs, repo, h.extractor, h.summaries, h.indexing);
    const result = await importer.importFiles({ files: [{ absPath: h.file("full.md", "# 写不进去"), fileName: "full.md" }] });
    expect(result.failed.map((f) => f.error)).toEqual(["磁盘已满"]);
    const [item] = (await repo.listAllLibrary()).filter((i) => i.displayName === "full.md");
    expect(item).toMatchObject({ indexStatus: "failed", summaryStatus: "failed", aiSummary: "(提取失败: 磁盘已满)" });
  });

  it("a failed item is processed again from its blob, and the items the last run left unfinished are picked up", async () => {
    await stopSidecar();
    writeOfficeFiles(h.folder);
    const word = await h.importer.importOne({ absPath: join(h.folder, "plan.docx"), fileName: "plan.docx", targetSpaceId: null });
    expect(await h.repo.getItem(word.id)).toMatchObject({ indexStatus: "failed" });

    await startSidecar({ pythonExe: "/usr/bin/python3", hostMain: PYTHON_HOST, packagesBase: null, packagesExtra: null, conversationsRoot: null });
    expect(await h.importer.reprocess(word.id)).toBe(true);
    await h.settle();
    expect(await h.repo.getItem(word.id)).toMatchObject({ indexStatus: "done", summaryStatus: "done" });
    expect(await h.repo.getExtractedText(word.id)).toContain("正文第一段。");

    // As a quit leaves them: one item waiting with its text, one in the middle of its
    // indexing without text yet, one indexed whose summary never came.
    const space = await h.repo.createSpace({ name: "上次未完成" });
    const insert = async (name: string, content: string) => {
      const hash = await h.blobs.putBytes(new TextEncoder().encode(content));
      return h.repo.insertItem({ displayName: name, blobHash: hash, mimeType: "text/markdown", sizeBytes: content.length, spaceId: space.id });
    };
    const waiting = await insert("waiting.md", "# 等待\n\n排队中的资料。");
    await h.repo.setExtractedText(waiting.id, "# 等待\n\n排队中的资料。");
    const midway = await insert("midway.md", "# 中途\n\n索引到一半的资料。");
    await h.repo.updateIndexStatus(midway.id, "indexing");
    const unsummarized = await insert("summary.md", "# 摘要\n\n只差摘要。");
    await h.repo.setExtractedText(unsummarized.id, "# 摘要\n\n只差摘要。");
    await h.repo.updateIndexStatus(unsummarized.id, "done");
    await h.repo.updateSummary({ itemId: unsummarized.id, summary: null, status: "generating" });

    const { resumed } = await h.importer.resumeUnfinished();
    expect(resumed).toEqual(expect.arrayContaining([waiting.id, midway.id, unsummarized.id]));
    await h.settle();
    for (const item of await h.repo.listItems(space.id)) {
      expect(item, item.displayName).toMatchObject({ indexStatus: "done", summaryStatus: "done" });
    }
    expect(await h.repo.getExtractedText(midway.id)).toBe("# 中途\n\n索引到一半的资料。");
  });
});
