// The agent on the web in one scripted turn: a search, a page of the HTTPS page
// fixture fetched after the user allowed it, a generated image that shows under
// "产出物" and a download that lands in the working folder.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { PageFixture } from "../test/page_fixture";
import { conversationIn, say } from "./chat_helpers";
import { expect, test as base, withHost } from "./fixtures";

const pages = new PageFixture();
const test = base.extend({
  // eslint-disable-next-line no-empty-pattern
  host: async ({}, use, testInfo) => {
    await withHost(testInfo, (env) => env, use, pages.hostArgs());
  },
});
test.beforeAll(async () => {
  await pages.start();
});
test.afterAll(async () => {
  await pages.stop();
});

const tool = (name: string, args: Record<string, unknown>) => `/tool ${name} ${JSON.stringify(args)}`;
const PDF = Buffer.from("%PDF-1.4\n% web tools demo\n");

test("a turn searches, fetches an allowed page, draws an image and downloads a file", async ({ signedIn: app, host, backend, phone, shot }) => {
  const { page } = app;
  const port = pages.address.port;
  pages.route("/article", {
    headers: { "content-type": "text/html; charset=utf-8" },
    body: "<html><body><h1>云雀阁发布说明</h1><p>新版本支持网页抓取与图片生成。</p></body></html>",
  });
  pages.route("/files/report", {
    headers: { "content-type": "application/pdf", "content-disposition": "attachment; filename*=UTF-8''%E5%B9%B4%E6%8A%A5.pdf" },
    bodyBase64: PDF.toString("base64"),
  });
  const folder = join(host.home, "网页资料");
  mkdirSync(folder, { recursive: true });
  await conversationIn(page, app, folder);

  await say(
    page,
    [
      "查一下资料,读一页,画张封面,再把年报下载下来",
      tool("web_search", { query: "云雀阁 发布说明" }),
      tool("web_fetch", { url: `https://pages.kelvro.test:${port}/article`, prompt: "新版本有什么功能" }),
      tool("generate_image", { prompt: "a lighthouse at dawn, watercolor", file_name: "封面" }),
      tool("download_to_outputs", { url: `https://files.kelvro.test:${port}/files/report` }),
    ].join("\n"),
  );

  // Only the page of a domain that is not preapproved asks.
  const allow = page.getByRole("button", { name: "本次允许" });
  await expect(allow).toBeVisible({ timeout: 30_000 });
  await expect(page.getByText(`https://pages.kelvro.test:${port}/article`).first()).toBeVisible();
  await shot("web-tools-approval");
  await allow.click();

  const list = page.getByTestId("message-scroll");
  await expect(list.getByText("工具已执行完毕", { exact: false })).toHaveCount(1, { timeout: 60_000 });
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 30_000 });

  // The image shows under 产出物.
  const outputs = page.getByRole("region", { name: "产出物" });
  await expect(outputs).toBeVisible({ timeout: 30_000 });
  const thumb = outputs.locator('[data-output-file^="封面-"]');
  await expect(thumb.locator("img")).toBeVisible({ timeout: 30_000 });

  // The download's card is done, and the answer repeats where the file went.
  const closed = list.getByTestId("tool-group").locator("button[aria-expanded=false]");
  while ((await list.locator('[data-testid="tool-call"][data-tool="download_to_outputs"]').count()) === 0 && (await closed.count()) > 0) {
    await closed.last().click();
  }
  const card = list.locator('[data-testid="tool-call"][data-tool="download_to_outputs"]');
  await expect(card.locator('[data-mark="ok"]')).toBeVisible();
  await expect(card).toContainText(`https://files.kelvro.test:${port}/files/report`);
  await expect(list.getByText("已下载 → 年报.pdf")).toBeVisible();
  await shot("web-tools-turn");
  expect(readFileSync(join(folder, "年报.pdf")).equals(PDF)).toBe(true);

  // What the model was sent back: cited hits, the extracted page, the image and the download.
  const logged = await backend.requests({ path: "/api/aiproxy/stream", phone, kind: "main" });
  const messages = (logged.at(-1)?.body as { messages?: Array<{ role: string; content?: string }> }).messages ?? [];
  const results = messages.filter((m) => m.role === "tool").map((m) => m.content ?? "");
  expect(results.find((r) => r.startsWith('搜索 "云雀阁 发布说明" 命中'))).toContain("[^1] **");
  expect(results.find((r) => r.startsWith(`【https://pages.kelvro.test:${port}/article】`))).toContain("新版本支持网页抓取与图片生成。");
  const image = JSON.parse(results.find((r) => r.startsWith('{"success":true'))!) as { outputs: { file_name: string }[] };
  expect(existsSync(join(folder, image.outputs[0].file_name))).toBe(true);
  expect(pages.requests("/article")).toHaveLength(1);
});

// A host whose downloads give up after 1.5 s without a byte (60 s in the application).
const quietTest = base.extend({
  // eslint-disable-next-line no-empty-pattern
  host: async ({}, use, testInfo) => {
    await withHost(testInfo, (env) => env, use, [...pages.hostArgs(), "--http-save-idle-ms", "1500"]);
  },
});

quietTest("a download whose server goes quiet fails with a sentence of what happened and what to do", async ({ signedIn: app, host, shot }) => {
  const { page } = app;
  const port = pages.address.port;
  pages.route("/files/quiet", { headers: { "content-type": "application/pdf" }, bodyBase64: PDF.toString("base64"), hangAfterBytes: 5 });
  const folder = join(host.home, "下载停顿");
  mkdirSync(folder, { recursive: true });
  await conversationIn(page, app, folder);
  await say(page, tool("download_to_outputs", { url: `https://files.kelvro.test:${port}/files/quiet`, file_name: "停顿.pdf" }));
  const card = page.getByTestId("message-scroll").locator('[data-testid="tool-call"][data-tool="download_to_outputs"]');
  await expect(card.locator('[data-mark="error"]')).toBeVisible({ timeout: 60_000 });
  await expect(card).toContainText("服务器 1500 毫秒没有再发来数据,下载已停止,请稍后重试或换一个下载地址。详情:已收到 5 字节");
  await shot("web-tools-download-quiet");
  // Neither the part that came nor its temporary file stays behind.
  expect(existsSync(join(folder, "停顿.pdf"))).toBe(false);
  expect(existsSync(join(folder, "停顿.pdf.tmp"))).toBe(false);
});
