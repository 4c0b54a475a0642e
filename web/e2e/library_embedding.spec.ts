// The library page with an embedding model of the user's own, as a small service written
// here from the public embeddings format answers it: a document of more passages than the
// service takes at once is indexed in batches; a document the service refuses shows failed
// with the service's reason as soon as its indexing gives up; documents indexed with the
// stand-in's own 256-dimension model are marked once the model of now gives other vectors,
// and 重试 indexes them again with it.
import type { IncomingMessage, ServerResponse } from "node:http";
import { itemRow, openItemMenu, openLibrary, openNewSpace, uploadFiles, writeFiles } from "./library_files";
import { LoopbackService } from "./loopback_service";
import { expect, test } from "./fixtures";
import { shotsInSizesAndThemes } from "./sizes_and_themes";

const SLOW = { timeout: 60_000 };
const DIMENSION = 16;
/** The most inputs the service takes in one request, as many hosted services do. */
const MAX_INPUTS = 32;
const REFUSED = "input rejected by content policy";

/** The inputs of every embeddings request, refused ones too. */
const embedded: string[][] = [];

/** Embeddings of DIMENSION; more than MAX_INPUTS inputs, or one holding "拒收", get a 400. */
function answer(req: IncomingMessage, body: string, res: ServerResponse): void {
  if (req.url !== "/v1/embeddings") {
    // The summaries of the imported documents.
    res.writeHead(200, { "Content-Type": "text/event-stream" });
    res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: "一份说明。" }, finish_reason: "stop" }] })}\n\n`);
    res.end("data: [DONE]\n\n");
    return;
  }
  const input = (JSON.parse(body) as { input: string[] }).input;
  embedded.push(input);
  const refusal = input.length > MAX_INPUTS ? `'input' must have at most ${MAX_INPUTS} items` : input.some((t) => t.includes("拒收")) ? REFUSED : null;
  if (refusal !== null) {
    res.writeHead(400, { "Content-Type": "application/json" }).end(JSON.stringify({ error: { message: refusal, type: "invalid_request_error" } }));
    return;
  }
  const data = input.map((text, index) => ({
    object: "embedding",
    index,
    embedding: Array.from({ length: DIMENSION }, (_, k) => (k === text.length % DIMENSION ? 1 : 0.1)),
  }));
  res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ data, model: "fake-embed" }));
}

const service = new LoopbackService(answer);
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
  await openNewSpace(app, library, "手册");

  const [manual, refused] = writeFiles(app.host.home, { "操作手册.md": sections(45, "手册"), "拒收说明.md": "这份说明会被拒收。" });
  const list = await uploadFiles(app, library, [manual]);
  await expect(itemRow(list, "操作手册.md").getByTestId("index-status")).toHaveText("已索引", SLOW);
  const manualBatches = embedded.filter((r) => r.some((t) => t.includes("手册第")));
  expect(manualBatches.map((r) => r.length)).toEqual([32, 13]);
  expect(manualBatches.flat()).toHaveLength(45);

  await uploadFiles(app, library, [refused]);
  const failed = itemRow(list, "拒收说明.md");
  await expect(failed.getByTestId("index-status")).toHaveText("失败", SLOW);
  await expect(failed.getByTestId("index-error")).toContainText(REFUSED);
  await expect(itemRow(list, "操作手册.md").getByTestId("index-error")).toHaveCount(0);
  const stored = await app.host.query<{ index_status: string; ai_summary: string }>(
    "SELECT index_status, ai_summary FROM knowledge_items WHERE display_name = '拒收说明.md'",
  );
  expect(stored).toEqual([{ index_status: "failed", ai_summary: expect.stringContaining(REFUSED) }]);
  await shotsInSizesAndThemes(page, shot, "library-index-failed");

  // The details say the same.
  await (await openItemMenu(list, "拒收说明.md")).getByRole("menuitem", { name: "详情" }).click();
  const detail = page.getByRole("dialog", { name: "拒收说明.md" });
  await expect(detail.getByText(REFUSED, { exact: false })).toBeVisible();
  await shot("library-index-failed-detail");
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
  await openNewSpace(app, library, "资料");
  let list = await uploadFiles(app, library, [old]);
  await expect(itemRow(list, "旧资料.md").getByTestId("index-status")).toHaveText("已索引", SLOW);

  // The account's own model from now on: the old document stays searchable-looking until a
  // vector of the new length is seen, here the next document's.
  await useOwnEmbeddings(backend, phone);
  await app.reload();
  library = await openLibrary(page);
  await library.getByRole("button", { name: "资料", exact: true }).click();
  list = await uploadFiles(app, library, [fresh]);
  await expect(itemRow(list, "新资料.md").getByTestId("index-status")).toHaveText("已索引", SLOW);
  const stale = itemRow(list, "旧资料.md").getByTestId("index-status");
  await expect(stale).toHaveText("索引维度与当前模型不符，需重新导入", SLOW);
  await expect(itemRow(list, "新资料.md").getByTestId("index-status")).toHaveText("已索引");
  await shotsInSizesAndThemes(page, shot, "library-other-dimension");

  // 重试 embeds it again with the model of now; the mark goes.
  await (await openItemMenu(list, "旧资料.md")).getByRole("menuitem", { name: "重试" }).click();
  await expect(stale).toHaveText("已索引", SLOW);
  expect(embedded.flat()).toContain("去年的旧资料，用内置模型建的索引。");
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
