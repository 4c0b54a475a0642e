// The library view as a user works it, against the real host, the stand-in backend
// and its embeddings: Spaces created and deleted, files uploaded through the file
// picker and dropped on the window, their index status as it changes, the item
// menu and the details.
import type { Locator, Page } from "@playwright/test";
import { itemRow, onePagePdf, openItemMenu, openLibrary, writeFiles } from "./library_files";
import { expect, test, type App } from "./fixtures";

/** Anything that crosses the host, the backend or the model on a loaded machine. */
const SLOW = { timeout: 60_000 };

const PLAN_PARAGRAPH = "本课题研究城市社区的垃圾分类行为,先做问卷调查,再做三个月的入户观察,最后比较不同宣传方式的效果。";
/** Longer than the detail's preview of 1500 characters. */
const PLAN = `# 研究计划\n\n${PLAN_PARAGRAPH.repeat(40)}`;
const RECORD = "第一周:发放问卷 120 份,回收 97 份。第二周:入户观察 12 户。";

async function createSpace(page: Page, library: Locator, name: string): Promise<Locator> {
  await library.getByRole("button", { name: "新建 Space" }).click();
  const dialog = page.getByRole("dialog", { name: "新建 Space" });
  await dialog.getByPlaceholder("例如：项目笔记 / 研究资料 / 开发文档").fill(name);
  await dialog.getByRole("button", { name: "创建" }).click();
  await expect(dialog).toBeHidden();
  const card = spaceCard(library, name);
  await expect(card).toBeVisible();
  return card;
}

function spaceCard(library: Locator, name: string): Locator {
  return library.getByRole("button", { name, exact: true });
}

/** Opens the Space from the overview and uploads the files through the picker. */
async function uploadInto(app: App, library: Locator, space: string, paths: string[]): Promise<Locator> {
  await spaceCard(library, space).click();
  await expect(library.locator("header")).toContainText(space);
  await app.queueDialog(paths);
  await library.getByRole("button", { name: "上传文件" }).click();
  const list = library.getByRole("list", { name: "资料列表" });
  await expect(list.getByRole("listitem")).toHaveCount(paths.length, SLOW);
  return list;
}

/** The buttons of a dialog that carry a text (the close cross has none). */
function labelled(dialog: Locator): Locator {
  return dialog.getByRole("button").filter({ hasText: /\S/ });
}


async function knowledgeItems(app: App): Promise<{ display_name: string; space_name: string | null }[]> {
  return app.host.query(
    "SELECT k.display_name, s.name AS space_name FROM knowledge_items k LEFT JOIN spaces s ON s.id = k.space_id WHERE k.category = 'library' ORDER BY k.display_name",
  );
}

test("the library view creates a Space and opens it; the memory section starts empty", async ({ signedIn: { page }, shot }) => {
  await page.getByRole("button", { name: "资料库" }).first().click();
  const library = page.getByTestId("library-page");
  await expect(library).toBeVisible();
  await library.getByRole("button", { name: "新建 Space" }).click();
  const dialog = page.getByRole("dialog");
  await expect(dialog.getByRole("button", { name: "创建" })).toBeDisabled();
  await dialog.getByPlaceholder("例如：项目笔记 / 研究资料 / 开发文档").fill("论文资料");
  await dialog.getByRole("radio").nth(4).click();
  await shot("library-create-space");
  await dialog.getByRole("button", { name: "创建" }).click();
  const card = library.getByRole("button", { name: "论文资料", exact: true });
  await expect(card).toContainText("0 份资料");
  await shot("library-overview");
  await card.click();
  await expect(library.getByText("这个 Space 是空的")).toBeVisible();
  await expect(library.getByRole("button", { name: "上传文件" })).toBeVisible();
  await shot("library-space");

  await page.getByRole("button", { name: "设置" }).last().click();
  await expect(page.getByText("还没有记忆。对话中说「帮我记住…」，AI 会用 save_memory 工具自动保存。")).toBeVisible();
  await shot("memory-section-empty");
});

test("uploaded files wait for the index, get indexed, and show their summary and text in the details", async ({
  signedIn: app,
  backend,
  phone,
  script,
  shot,
}) => {
  const { page } = app;
  const paths = writeFiles(app.host.home, { "研究计划.md": PLAN, "实验记录.txt": RECORD });
  // The first embedding request is held until the second file has been seen waiting its turn.
  const hold = `library-upload-${phone}`;
  await script({ path: "/api/embedding/batch", steps: [{ hold }, { default: true }] });

  const library = await openLibrary(page);
  await createSpace(page, library, "课题资料");
  const list = await uploadInto(app, library, "课题资料", paths);

  const picker = (await app.dialogRequests()).find((r) => r.command === "open");
  expect(picker?.options).toMatchObject({
    multiple: true,
    filters: [{ name: "可索引文件", extensions: ["pdf", "docx", "pptx", "xlsx", "txt", "md"] }],
  });
  await expect(itemRow(list, "实验记录.txt").getByTestId("index-status")).toHaveText("待索引", SLOW);
  await expect(itemRow(list, "研究计划.md").getByTestId("file-badge")).toHaveText("MD");
  await expect(itemRow(list, "实验记录.txt").getByTestId("file-badge")).toHaveText("TXT");
  await shot("library-upload-waiting");
  await backend.releaseHold(hold);

  for (const name of ["研究计划.md", "实验记录.txt"]) await expect(itemRow(list, name).getByTestId("index-status")).toHaveText("已索引", SLOW);
  await shot("library-upload-indexed");

  // Imported files keep no path of their own: the menu offers only the details and deletion.
  const menu = await openItemMenu(list, "研究计划.md");
  await expect(menu.getByRole("menuitem")).toHaveText(["详情", "删除"]);
  await menu.getByRole("menuitem", { name: "详情" }).click();
  const detail = page.getByRole("dialog", { name: "研究计划.md" });
  await expect(detail.getByRole("heading", { name: "AI 摘要" })).toBeVisible(SLOW);
  await expect(detail).toContainText("研究计划.md");
  await expect(detail.getByText("text/markdown")).toBeVisible();
  await expect(detail.getByText("已索引")).toBeVisible();
  await expect(detail.getByRole("heading", { name: "提取文本（预览）" })).toBeVisible();
  const preview = await detail.getByTestId("extracted-preview").textContent();
  expect(preview).toBe(`${PLAN.slice(0, 1500)}…`);
  // The body scrolls under the footer: its button is never cut off.
  const close = detail.getByRole("button", { name: "关闭" }).last();
  await expect(close).toBeInViewport({ ratio: 1 });
  await shot("library-item-detail");
  await close.click();
  await expect(detail).toBeHidden();

  // Deleting asks first: "no" keeps the file, "yes" removes it from the list and the store.
  const question = "删除「实验记录.txt」？此操作不可撤销。";
  const asked = async () => (await app.dialogRequests()).filter((r) => r.options?.message === question).length;
  await app.queueDialog(false);
  await (await openItemMenu(list, "实验记录.txt")).getByRole("menuitem", { name: "删除" }).click();
  await expect.poll(asked).toBe(1);
  await expect(itemRow(list, "实验记录.txt")).toBeVisible();
  await app.queueDialog(true);
  await (await openItemMenu(list, "实验记录.txt")).getByRole("menuitem", { name: "删除" }).click();
  await expect(itemRow(list, "实验记录.txt")).toHaveCount(0, SLOW);
  expect(await asked()).toBe(2);
  expect(await knowledgeItems(app)).toEqual([{ display_name: "研究计划.md", space_name: "课题资料" }]);
});

test("drops: outside the page nothing, on the overview only the readable file, into the default Space, which opens", async ({
  signedIn: app,
  shot,
}) => {
  const { page } = app;
  const [zip, pdf, note] = writeFiles(app.host.home, {
    "图表.zip": Buffer.from("PK\u0005\u0006" + "\0".repeat(18), "latin1"),
    "调查报告.pdf": onePagePdf("Survey report"),
    "随手笔记.md": "# 笔记\n\n落在侧栏上的文件不该被导入。",
  });
  const library = await openLibrary(page);
  await expect(library.getByText("还没有 Space")).toBeVisible();

  // Positions arrive in physical pixels.
  const ratio = await page.evaluate(() => window.devicePixelRatio);
  const centre = async (locator: Locator) => {
    const box = await locator.boundingBox();
    if (!box) throw new Error("no box");
    return { x: Math.round((box.x + box.width / 2) * ratio), y: Math.round((box.y + box.height / 2) * ratio) };
  };
  const inside = await centre(library);
  const outside = await centre(page.getByTestId("app-sidebar"));

  const overlay = page.getByTestId("drop-overlay");
  await app.dragDrop("enter", [note], inside);
  await expect(overlay).toHaveText("松开导入到资料库");
  await shot("library-drop-overlay");
  await app.dragDrop("over", [], outside);
  await expect(overlay).toBeHidden();
  await app.dragDrop("drop", [note], outside);
  await app.dragDrop("enter", [zip, pdf], inside);
  await expect(overlay).toBeVisible();
  await app.dragDrop("leave");
  await expect(overlay).toBeHidden();

  await app.dropFiles([zip, pdf], inside);
  await expect(overlay).toBeHidden();
  await expect(library.locator("header")).toContainText("默认", SLOW);
  const list = library.getByRole("list", { name: "资料列表" });
  await expect(itemRow(list, "调查报告.pdf").getByTestId("file-badge")).toHaveText("PDF", SLOW);
  await expect(list.getByRole("listitem")).toHaveCount(1);
  await shot("library-drop-default-space");
  // The drop on the sidebar came first and the archive was left out: the pdf is all there is.
  expect(await knowledgeItems(app)).toEqual([{ display_name: "调查报告.pdf", space_name: "默认" }]);

  await library.getByRole("button", { name: "资料库", exact: true }).click();
  const card = spaceCard(library, "默认");
  await expect(card).toContainText("1 份资料");
  await card.hover();
  await expect(card.getByRole("button")).toHaveCount(0);
  await shot("library-default-card");
});

test("deleting a Space: an empty one only asks, one with files offers to keep them in the default Space or delete them too", async ({
  signedIn: app,
  shot,
}) => {
  const { page } = app;
  const [plan, record, old] = writeFiles(app.host.home, { "研究计划.md": PLAN, "实验记录.txt": RECORD, "旧版提纲.txt": "旧版提纲:已作废。" });
  const library = await openLibrary(page);
  for (const name of ["空白", "论文资料", "旧资料"]) await createSpace(page, library, name);

  const offerDeletion = async (name: string) => {
    const card = spaceCard(library, name);
    await card.hover();
    await card.getByRole("button", { name: `删除 Space ${name}` }).click();
    const dialog = page.getByRole("dialog", { name: `删除 Space「${name}」` });
    await expect(dialog).toBeVisible();
    return dialog;
  };

  const empty = await offerDeletion("空白");
  await expect(empty).toContainText("该 Space 为空,可直接删除。");
  await expect(labelled(empty)).toHaveText(["取消", "删除"]);
  await shot("library-delete-empty-space");
  await empty.getByRole("button", { name: "删除" }).click();
  await expect(spaceCard(library, "空白")).toHaveCount(0);

  await uploadInto(app, library, "论文资料", [plan, record]);
  await library.getByRole("button", { name: "资料库", exact: true }).click();
  await uploadInto(app, library, "旧资料", [old]);
  await library.getByRole("button", { name: "资料库", exact: true }).click();
  await expect(spaceCard(library, "论文资料")).toContainText("2 份资料");

  const full = await offerDeletion("论文资料");
  await expect(full).toContainText("该 Space 内有 2 份资料。 选择资料的去向:");
  await expect(labelled(full)).toHaveText(["取消", "连资料一起删", "保留资料,移到默认 Space"]);
  await shot("library-delete-space-choices");
  await full.getByRole("button", { name: "保留资料,移到默认 Space" }).click();
  await expect(spaceCard(library, "论文资料")).toHaveCount(0);
  await expect(spaceCard(library, "默认")).toContainText("2 份资料", SLOW);

  const other = await offerDeletion("旧资料");
  await other.getByRole("button", { name: "连资料一起删" }).click();
  await expect(spaceCard(library, "旧资料")).toHaveCount(0);
  await shot("library-after-space-deletions");
  expect(await knowledgeItems(app)).toEqual([
    { display_name: "实验记录.txt", space_name: "默认" },
    { display_name: "研究计划.md", space_name: "默认" },
  ]);

  await spaceCard(library, "默认").click();
  const list = library.getByRole("list", { name: "资料列表" });
  await expect(list.getByRole("listitem")).toHaveCount(2);
});
