// The library page with an embedding model of the user's own, as a small service written
// here from the public embeddings format answers it: a document of more passages than the
// service takes at once is indexed in batches; a document the service refuses shows failed
// with the service's reason as soon as its indexing gives up; documents indexed with the
// stand-in's own 256-dimension model are marked once the model of now gives other vectors,
// and 重试 indexes them again with it.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import type { Locator } from "@playwright/test";
import { openLibrary, writeFiles } from "./library_files";
import { expect, test, type App } from "./fixtures";
import { shotsInSizesAndThemes } from "./sizes_and_themes";

const SLOW = { timeout: 60_000 };
const DIMENSION = 16;
/** The most inputs the service takes in one request, as many hosted services do. */
const MAX_INPUTS = 32;
const REFUSED = "input rejected by content policy";

/** Embeddings of DIMENSION; more than MAX_INPUTS inputs, or one holding "拒收", get a 400. */
class EmbeddingService {
  /** The inputs of every request, refused ones too. */
  readonly requests: string[][] = [];
  #server: Server | null = null;

  async start(): Promise<string> {
    this.#server = createServer((req, res) => void this.#answer(req, res));
    await new Promise<void>((resolve) => this.#server!.listen(0, "127.0.0.1", resolve));
    return `http://127.0.0.1:${(this.#server.address() as AddressInfo).port}/v1`;
  }

  async stop(): Promise<void> {
    this.#server?.closeAllConnections();
    await new Promise((resolve) => this.#server?.close(resolve));
  }

  async #answer(req: IncomingMessage, res: ServerResponse): Promise<void> {
    let body = "";
    for await (const part of req) body += String(part);
    if (req.url !== "/v1/embeddings") {
      // The summaries of the imported documents.
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: "一份说明。" }, finish_reason: "stop" }] })}\n\n`);
      res.end("data: [DONE]\n\n");
      return;
    }
    const input = (JSON.parse(body) as { input: string[] }).input;
    this.requests.push(input);
    const refuse = (message: string) =>
      res.writeHead(400, { "Content-Type": "application/json" }).end(JSON.stringify({ error: { message, type: "invalid_request_error" } }));
    if (input.length > MAX_INPUTS) return refuse(`'input' must have at most ${MAX_INPUTS} items`);
    if (input.some((text) => text.includes("拒收"))) return refuse(REFUSED);
    const data = input.map((text, index) => ({
      object: "embedding",
      index,
      embedding: Array.from({ length: DIMENSION }, (_, k) => (k === text.length % DIMENSION ? 1 : 0.1)),
    }));
    res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ data, model: "fake-embed" }));
  }
}

const service = new EmbeddingService();
let baseUrl = "";
test.beforeAll(async () => {
  baseUrl = await service.start();
});
test.afterAll(async () => {
  await service.stop();
});

/** The account's models from now on: a chat model and the service's embeddings. */
async function useOwnEmbeddings(backend: { call(method: string, path: string, body?: unknown): Promise<unknown> }, phone: string) {
  await backend.call("PUT", "/upstream", {
    phone,
    config: {
      models: [{ id: "e2e-own", displayName: "自带模型", upstream: { baseUrl, model: "fake-chat" } }],
      embedding: { baseUrl, model: "fake-embed", dimension: DIMENSION },
    },
  });
}

/** A Markdown text of `count` sections, each its own passage. */
function sections(count: number, topic: string): string {
  return Array.from({ length: count }, (_, i) => `## ${topic}第 ${i + 1} 节\n\n这是${topic}第 ${i + 1} 节的正文。`).join("\n\n");
}

function row(list: Locator, name: string): Locator {
  return list.getByRole("listitem").filter({ hasText: name });
}

async function upload(app: App, library: Locator, paths: string[]): Promise<Locator> {
  await app.queueDialog(paths);
  await library.getByRole("button", { name: "上传文件" }).click();
  return library.getByRole("list", { name: "资料列表" });
}

/** Opens the menu of a row the way a user does: over the row, then its button. */
async function openMenu(list: Locator, name: string): Promise<Locator> {
  const item = row(list, name);
  await item.hover();
  await item.getByRole("button", { name: `${name} 的菜单` }).click();
  const menu = item.getByRole("menu");
  await expect(menu).toBeVisible();
  return menu;
}

test("a document of 45 sections is indexed in batches the service takes; one it refuses shows failed with the service's reason", async ({
  signedIn: app,
  backend,
  phone,
  shot,
}) => {
  // Two imports, one with three indexing attempts and their waits.
  test.setTimeout(180_000);
  const { page } = app;
  await useOwnEmbeddings(backend, phone);
  await app.reload();
  const library = await openLibrary(page);
  await library.getByRole("button", { name: "新建 Space" }).click();
  const dialog = page.getByRole("dialog", { name: "新建 Space" });
  await dialog.getByPlaceholder("例如：项目笔记 / 研究资料 / 开发文档").fill("手册");
  await dialog.getByRole("button", { name: "创建" }).click();
  await library.getByRole("button", { name: "手册", exact: true }).click();

  const [manual, refused] = writeFiles(app.host.home, { "操作手册.md": sections(45, "手册"), "拒收说明.md": "这份说明会被拒收。" });
  const list = await upload(app, library, [manual]);
  await expect(row(list, "操作手册.md").getByTestId("index-status")).toHaveText("已索引", SLOW);
  const manualBatches = service.requests.filter((r) => r.some((t) => t.includes("手册第")));
  expect(manualBatches.map((r) => r.length)).toEqual([32, 13]);
  expect(manualBatches.flat()).toHaveLength(45);

  await upload(app, library, [refused]);
  const failed = row(list, "拒收说明.md");
  await expect(failed.getByTestId("index-status")).toHaveText("失败", SLOW);
  await expect(failed.getByTestId("index-error")).toContainText(REFUSED);
  await expect(row(list, "操作手册.md").getByTestId("index-error")).toHaveCount(0);
  const stored = await app.host.query<{ index_status: string; index_error: string }>(
    "SELECT index_status, index_error FROM knowledge_items WHERE display_name = '拒收说明.md'",
  );
  expect(stored).toEqual([{ index_status: "failed", index_error: expect.stringContaining(REFUSED) }]);
  await shotsInSizesAndThemes(page, shot, "library-index-failed");

  // The details say the same.
  await (await openMenu(list, "拒收说明.md")).getByRole("menuitem", { name: "详情" }).click();
  const detail = page.getByRole("dialog", { name: "拒收说明.md" });
  await expect(detail.getByText(REFUSED, { exact: false })).toBeVisible();
  await detail.getByRole("button", { name: "关闭" }).last().click();
});

test("documents indexed with the built-in 256 dimension are marked once the model gives other vectors, and 重试 indexes them again", async ({
  signedIn: app,
  backend,
  phone,
  shot,
}) => {
  test.setTimeout(180_000);
  const { page } = app;
  const [old, fresh] = writeFiles(app.host.home, { "旧资料.md": "去年的旧资料，用内置模型建的索引。", "新资料.md": "今年的新资料。" });
  let library = await openLibrary(page);
  await library.getByRole("button", { name: "新建 Space" }).click();
  const dialog = page.getByRole("dialog", { name: "新建 Space" });
  await dialog.getByPlaceholder("例如：项目笔记 / 研究资料 / 开发文档").fill("资料");
  await dialog.getByRole("button", { name: "创建" }).click();
  await library.getByRole("button", { name: "资料", exact: true }).click();
  let list = await upload(app, library, [old]);
  await expect(row(list, "旧资料.md").getByTestId("index-status")).toHaveText("已索引", SLOW);

  // The account's own model from now on: the old document stays searchable-looking until a
  // vector of the new length is seen, here the next document's.
  await useOwnEmbeddings(backend, phone);
  await app.reload();
  library = await openLibrary(page);
  await library.getByRole("button", { name: "资料", exact: true }).click();
  list = await upload(app, library, [fresh]);
  await expect(row(list, "新资料.md").getByTestId("index-status")).toHaveText("已索引", SLOW);
  const stale = row(list, "旧资料.md").getByTestId("index-status");
  await expect(stale).toHaveText("索引维度与当前模型不符，需重新导入", SLOW);
  await expect(row(list, "新资料.md").getByTestId("index-status")).toHaveText("已索引");
  await shotsInSizesAndThemes(page, shot, "library-other-dimension");

  // 重试 embeds it again with the model of now; the mark goes.
  await (await openMenu(list, "旧资料.md")).getByRole("menuitem", { name: "重试" }).click();
  await expect(stale).toHaveText("已索引", SLOW);
  expect(service.requests.flat()).toContain("去年的旧资料，用内置模型建的索引。");
  const dims = await app.host.query<{ display_name: string; dim: number }>(
    "SELECT DISTINCT i.display_name, c.dim FROM knowledge_chunks c JOIN knowledge_items i ON i.id = c.item_id WHERE i.display_name IN ('旧资料.md', '新资料.md') ORDER BY i.display_name",
  );
  expect(dims).toEqual([
    { display_name: "新资料.md", dim: DIMENSION },
    { display_name: "旧资料.md", dim: DIMENSION },
  ]);
  // The page reads the same after a restart of the page.
  await app.reload();
  library = await openLibrary(page);
  await library.getByRole("button", { name: "资料", exact: true }).click();
  await expect(library.getByRole("list", { name: "资料列表" }).getByTestId("index-status")).toHaveText(["已索引", "已索引"], SLOW);
});
