import { expect, test } from "./fixtures";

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
