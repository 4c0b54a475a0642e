// What the user reads when the configured model's service fails: a small OpenAI-compatible
// service written here answers each class of failure the way hosted providers and local model
// servers do (rate limit with Retry-After, no balance, a region refusal, the context window, an
// HTML gateway page, a validation error), and one address has nothing listening. Each turn
// ends with one sentence that names the model and says what to do, then the service's own
// words; the retries of a service that cannot be reached show at once.
import type { ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { createServer as createNetServer } from "node:net";
import type { Page } from "@playwright/test";
import { newConversation, say, turnEnded } from "./chat_helpers";
import { expect, test } from "./fixtures";
import { LoopbackService } from "./loopback_service";

/** The failure the service answers for each of its model names. */
const FAILURES: Record<string, { status: number; type: string; body: string; headers?: Record<string, string> }> = {
  "rate-limited": {
    status: 429,
    type: "application/json",
    headers: { "Retry-After": "2" },
    body: JSON.stringify({ error: { message: "Rate limit reached for requests", type: "requests", code: "rate_limit_exceeded" } }),
  },
  "no-balance": {
    status: 402,
    type: "application/json",
    body: JSON.stringify({ error: { message: "Insufficient Balance", type: "unknown_error", code: "invalid_request_error" } }),
  },
  region: {
    status: 403,
    type: "application/json",
    body: JSON.stringify({ error: { code: "unsupported_country_region_territory", message: "Country, region, or territory not supported" } }),
  },
  "context-full": {
    status: 400,
    type: "application/json",
    body: JSON.stringify({
      error: { message: "This model's maximum context length is 8192 tokens.", type: "invalid_request_error", code: "context_length_exceeded" },
    }),
  },
  gateway: {
    status: 502,
    type: "text/html",
    body: "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body><center><h1>502 Bad Gateway</h1></center></body>\r\n</html>",
  },
  invalid: {
    status: 422,
    type: "application/json",
    body: JSON.stringify({ detail: [{ loc: ["body", "temperature"], msg: "Input should be less than or equal to 2", type: "less_than_equal" }] }),
  },
};

interface ChatRequest {
  model: string;
  tools?: unknown[];
}

class FailingService {
  readonly #service = new LoopbackService((_req, body, res) => this.#answer(body, res));

  start(): Promise<string> {
    return this.#service.start();
  }

  stop(): Promise<void> {
    return this.#service.stop();
  }

  #answer(body: string, res: ServerResponse): void {
    const chat = JSON.parse(body) as ChatRequest;
    if (!chat.tools?.length) {
      // Side jobs (title, memory extraction) get a plain answer.
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: "[]" }, finish_reason: "stop" }] })}\n\n`);
      res.end("data: [DONE]\n\n");
      return;
    }
    const f = FAILURES[chat.model];
    res.writeHead(f.status, { "Content-Type": f.type, ...f.headers }).end(f.body);
  }
}

/** A loopback port with nothing listening on it. */
async function closedPort(): Promise<number> {
  const server = createNetServer();
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as AddressInfo).port;
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const banner = (page: Page) => page.getByRole("alert").filter({ has: page.getByRole("button", { name: "关闭" }) });

const service = new FailingService();
let baseUrl = "";
test.beforeAll(async () => {
  baseUrl = await service.start();
});
test.afterAll(async () => {
  await service.stop();
});

test("each failure of the model service reads as one sentence naming the model and what to do", async ({
  signedIn: app,
  backend,
  phone,
  shot,
}) => {
  // Seven turns, two of them with the page's three tries and their waits.
  test.setTimeout(300_000);
  const { page } = app;
  const configure = (baseUrlOf: string, model: string, embedding?: object) =>
    backend.call("PUT", "/upstream", {
      phone,
      config: {
        models: [{ id: "e2e-failing", displayName: "测试模型", supportsTools: true, contextWindow: 8192, upstream: { baseUrl: baseUrlOf, model } }],
        ...(embedding ? { embedding } : {}),
      },
    });
  await configure(baseUrl, "no-balance");
  await app.reload();

  const cases: { model: string; reads: string[]; shot?: string }[] = [
    { model: "no-balance", reads: ["模型「测试模型」的服务账户余额不足", "充值", "Insufficient Balance"], shot: "model-failure-balance" },
    { model: "region", reads: ["模型「测试模型」的服务拒绝了访问", "Country, region, or territory not supported"], shot: "model-failure-region" },
    { model: "context-full", reads: ["超出了模型「测试模型」的上下文长度", "压缩对话", "maximum context length is 8192"] },
    { model: "gateway", reads: ["模型「测试模型」的服务暂时出错", "请稍后再试", "502 Bad Gateway", "(重试 3/3 次)"], shot: "model-failure-gateway" },
    { model: "invalid", reads: ["模型「测试模型」的服务拒绝了这次请求", "body.temperature: Input should be less than or equal to 2"] },
    { model: "rate-limited", reads: ["限制了请求频率", "请约 2 秒后再试", "Rate limit reached for requests", "(重试 3/3 次)"], shot: "model-failure-rate-limit" },
  ];
  for (const c of cases) {
    await test.step(c.model, async () => {
      await configure(baseUrl, c.model);
      await newConversation(page);
      await say(page, `试一下 ${c.model}`);
      const shown = banner(page).filter({ hasText: c.reads[0] });
      await expect(shown).toBeVisible({ timeout: 60_000 });
      await turnEnded(page);
      const text = (await shown.innerText()).trim();
      for (const part of c.reads) expect(text).toContain(part);
      // A sentence, not an envelope or a page: no JSON, markup, escapes or line breaks.
      expect(text).not.toMatch(/[{}<>]|\\"|\\r|\\n/);
      expect(text).not.toMatch(/http 4\d\d/i);
      if (c.shot) await shot(c.shot);
    });
  }
  // The quota dialog belongs to the user's own quota: the service's balance never opens it.
  await expect(page.getByRole("dialog")).toHaveCount(0);

  await test.step("a service that cannot be reached", async () => {
    // A local server that is not running serves the embeddings too, as it usually does.
    const down = `http://127.0.0.1:${await closedPort()}/v1`;
    await configure(down, "anything", { baseUrl: down, model: "bge-m3", dimension: 8 });
    await newConversation(page);
    const since = (await backend.requests({ phone })).at(-1)?.id;
    await say(page, "服务没开的时候");
    // The retry shows while it happens (the request log below proves nothing held the turn before it).
    await expect(page.getByText("网络抖动,正在自动重连(第 2/3 次)…")).toBeVisible({ timeout: 60_000 });
    await shot("model-failure-unreachable-retrying");
    const shown = banner(page).filter({ hasText: "连不上" });
    await expect(shown).toBeVisible({ timeout: 60_000 });
    const text = await shown.innerText();
    expect(text).toContain("模型「测试模型」的服务连不上");
    expect(text).toContain("baseUrl");
    expect(text).toContain("(重试 3/3 次)");
    await turnEnded(page);
    await shot("model-failure-unreachable");
    // The memory recall asked for the message's embedding once and did not hold the turn
    // through the client's retries: the model was asked right after it.
    const asked = (await backend.requests({ phone, since }))
      .map((r) => (r.path === "/api/aiproxy/stream" ? r.kind : r.path))
      .filter((what) => what === "main" || what === "/api/embedding/batch");
    expect(asked.slice(0, asked.indexOf("main"))).toEqual(["/api/embedding/batch"]);
    expect(asked.filter((what) => what === "main")).toHaveLength(3);
  });
});
