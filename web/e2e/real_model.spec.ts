// The stand-in pointed at a real model for this test's account: a small OpenAI-compatible
// service written here (streamed chat completions and embeddings) answers a whole turn with a
// shell call the user approves, and a library search whose embeddings have another dimension
// than the documents imported before the model was configured.
import type { IncomingMessage, ServerResponse } from "node:http";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { bundleForNode } from "../bench/bundle_for_node.mjs";
import { allowOnce, conversationIn, say, turnEnded } from "./chat_helpers";
import { openLibrary } from "./library_files";
import { expect, test } from "./fixtures";
import { LoopbackService } from "./loopback_service";
import type { importDocuments } from "./library_import";

const DIMENSION = 16;

interface ChatMessage {
  role: string;
  content?: unknown;
  tool_call_id?: string;
}
interface ChatRequest {
  model: string;
  messages: ChatMessage[];
  tools?: { function: { name: string } }[];
}

/** A hashed bag of characters, unit length: similar texts point the same way. */
function embed(text: string): number[] {
  const v = new Array<number>(DIMENSION).fill(0);
  for (const ch of text) v[(ch.codePointAt(0) ?? 0) % DIMENSION] += 1;
  const norm = Math.hypot(...v) || 1;
  return v.map((x) => x / norm);
}

const textOf = (m: ChatMessage | undefined): string => (typeof m?.content === "string" ? m.content : "");

/** The service: chat requests and their answers in arrival order. */
class FakeService {
  readonly chats: ChatRequest[] = [];
  readonly embeddings: string[][] = [];
  readonly #service = new LoopbackService((req, body, res) => this.#answer(req, body, res));

  start(): Promise<string> {
    return this.#service.start();
  }

  stop(): Promise<void> {
    return this.#service.stop();
  }

  #answer(req: IncomingMessage, body: string, res: ServerResponse): void {
    if (req.url === "/v1/embeddings") {
      const input = (JSON.parse(body) as { input: string[] }).input;
      this.embeddings.push(input);
      const data = input.map((text, index) => ({ object: "embedding", index, embedding: embed(text) }));
      res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ data, model: "fake-embed" }));
      return;
    }
    const chat = JSON.parse(body) as ChatRequest;
    this.chats.push(chat);
    res.writeHead(200, { "Content-Type": "text/event-stream" });
    const send = (delta: object, finish: string | null = null) =>
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`);
    const call = (id: string, name: string, args: string) => {
      // The arguments arrive in pieces, as real services stream them.
      send({ tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: "" } }] });
      for (let i = 0; i < args.length; i += 7) send({ tool_calls: [{ index: 0, function: { arguments: args.slice(i, i + 7) } }] });
      send({}, "tool_calls");
    };
    const last = chat.messages.at(-1);
    const lastUser = textOf(chat.messages.filter((m) => m.role === "user").at(-1));
    if (!chat.tools?.length) {
      // Side jobs: the title, memory extraction.
      send({ content: lastUser.includes("只输出一行 JSON") ? '{"title":"CSV 汇总"}' : "[]" }, "stop");
    } else if (last?.role === "tool" && lastUser.includes("CSV")) {
      send({ reasoning_content: "命令已经给出合计。" });
      const total = /\[stdout\]\s*(\S+)/.exec(textOf(last))?.[1] ?? "（没有读到）";
      send({ content: `汇总完成：data.csv 的金额合计为 ${total}。` }, "stop");
    } else if (last?.role === "tool") {
      send({ content: "资料库里说，研发投入占年度预算的六成[^1]。" }, "stop");
    } else if (lastUser.includes("CSV")) {
      send({ content: "我先用命令算一下合计。" });
      call("call_sum", "bash", JSON.stringify({ command: "awk -F, 'NR>1{s+=$2} END{print s}' data.csv" }));
    } else {
      call("call_lib", "library_search", JSON.stringify({ query: "研发投入 年度预算" }));
    }
    res.write(`data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 900, completion_tokens: 40 } })}\n\n`);
    res.end("data: [DONE]\n\n");
  }
}

const service = new FakeService();
let baseUrl = "";
test.beforeAll(async () => {
  baseUrl = await service.start();
});
test.afterAll(async () => {
  await service.stop();
});

test("a configured model answers a turn with an approved shell call and a library search of another dimension", async ({
  signedIn: app,
  host,
  phone,
  backend,
  shot,
}, testInfo) => {
  // A library import and a turn of two model calls, each with its own waits: more than the
  // default guard on a loaded two-core machine.
  test.setTimeout(300_000);
  const { page } = app;
  const folder = join(host.home, "sales");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "data.csv"), "item,amount\n笔记本,120\n键盘,35\n显示器,845\n");

  // Documents imported while the stand-in's own 256-dimension embeddings were in force.
  const entry = fileURLToPath(new URL("./library_import.ts", import.meta.url));
  const bundle = (await bundleForNode(entry, testInfo.outputPath("bundle"), ["ws"])) as { importDocuments: typeof importDocuments };
  const docs = join(host.home, "Documents", "kelvro", "e2e-real-model");
  mkdirSync(docs, { recursive: true });
  writeFileSync(join(docs, "旧预算.md"), "去年的年度预算说明,研发投入占五成。");
  writeFileSync(join(docs, "新预算.md"), "今年的年度预算共一百二十万元,研发投入占六成。");
  const old = await bundle.importDocuments(host.url, "http://127.0.0.1:5212", app.session, [
    { absPath: join(docs, "旧预算.md"), fileName: "旧预算.md" },
  ]);
  expect(old.imported.map((i) => [i.displayName, i.indexStatus])).toEqual([["旧预算.md", "done"]]);

  await backend.call("PUT", "/upstream", {
    phone,
    config: {
      models: [
        {
          id: "e2e-real",
          displayName: "本地真模型",
          supportsTools: true,
          supportsReasoning: true,
          supportedReasoningEfforts: ["off", "high"],
          contextWindow: 32000,
          upstream: { baseUrl, model: "fake-chat" },
        },
      ],
      embedding: { baseUrl, model: "fake-embed", dimension: DIMENSION },
    },
  });

  // The catalog is the configured one; a document uploaded now is embedded by its model.
  await app.reload();
  const library = await openLibrary(page);
  await library.getByRole("button", { name: "默认", exact: true }).click();
  await app.queueDialog([join(docs, "新预算.md")]);
  await library.getByRole("button", { name: "上传文件" }).click();
  const uploaded = library.getByRole("list", { name: "资料列表" }).getByRole("listitem").filter({ hasText: "新预算.md" });
  await expect(uploaded.getByTestId("index-status")).toHaveText("已索引", { timeout: 60_000 });
  expect(service.embeddings.flat()).toEqual([expect.stringContaining("研发投入占六成")]);
  await conversationIn(page, app, folder);
  // The picker shows which model answers.
  await expect(page.getByRole("button", { name: "本地真模型" })).toBeVisible({ timeout: 30_000 });

  await say(page, "帮我把这个目录下的 CSV 汇总成一张表");
  await expect(allowOnce(page)).toBeVisible({ timeout: 30_000 });
  await shot("real-model-approval");
  await allowOnce(page).click();
  const list = page.getByTestId("message-scroll");
  await expect(list.getByText("汇总完成：data.csv 的金额合计为 1000。")).toBeVisible({ timeout: 60_000 });
  await turnEnded(page);
  await shot("real-model-tool-answer");

  const steps = service.chats.filter((c) => c.tools?.length);
  expect(steps.map((c) => c.model)).toEqual(["fake-chat", "fake-chat"]);
  expect(steps[1].messages.slice(-2)).toEqual([
    expect.objectContaining({ role: "assistant", tool_calls: [expect.objectContaining({ id: "call_sum" })] }),
    expect.objectContaining({ role: "tool", tool_call_id: "call_sum", content: expect.stringContaining("1000") }),
  ]);

  await say(page, "资料库里关于研发投入是怎么说的?");
  await expect(list.getByText("资料库里说，研发投入占年度预算的六成", { exact: false })).toBeVisible({ timeout: 60_000 });
  await turnEnded(page);
  const searched = textOf(service.chats.filter((c) => c.tools?.length).at(-1)!.messages.at(-1));
  expect(searched.startsWith("找到 1 条相关内容：")).toBe(true);
  expect(searched).toContain("**新预算.md**");
  expect(searched).toContain(`注意：资料库里有 1 份资料的索引是用另一个 embedding 模型建的（向量 256 维，当前模型 ${DIMENSION} 维）`);
  await expect(list.getByRole("button", { name: "1", exact: true })).toHaveAttribute("title", "新预算.md");
  await shot("real-model-library-search");
});
