// A memory embedded by the stand-in's own 256-dimension model, then a model configured for the
// account whose embeddings have another dimension: the next turn's recall cannot reach that
// memory, and the "记忆" section says so (the memory keeps its vector; nothing is re-embedded).
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { newConversation, openMemorySection, say, turnEnded } from "./chat_helpers";
import { expect, test } from "./fixtures";

const DIMENSION = 16;
const STREAM = "/api/aiproxy/stream";

/** Chat completions that answer every request with one short text, and embeddings of DIMENSION. */
async function startService(): Promise<{ baseUrl: string; embedded: string[]; stop(): Promise<void> }> {
  const embedded: string[] = [];
  const server: Server = createServer((req, res) => {
    let body = "";
    req.on("data", (part) => (body += String(part)));
    req.on("end", () => {
      if (req.url === "/v1/embeddings") {
        const input = (JSON.parse(body) as { input: string[] }).input;
        embedded.push(...input);
        const data = input.map((_, index) => ({ index, embedding: Array.from({ length: DIMENSION }, (_, i) => (i === index % DIMENSION ? 1 : 0)) }));
        res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ data, model: "fake-embed" }));
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: "好的。" }, finish_reason: "stop" }] })}\n\n`);
      res.end("data: [DONE]\n\n");
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    baseUrl: `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1`,
    embedded,
    stop: async () => {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

test("after the embedding model changes dimension, 记忆 says which memories a recall cannot reach", async ({
  signedIn: app,
  host,
  backend,
  phone,
  script,
  shot,
}) => {
  const { page } = app;
  const service = await startService();
  try {
    await script([
      {
        path: STREAM,
        kind: "main",
        steps: [
          {
            tool_call: {
              id: "call_mem_city",
              name: "save_memory",
              argumentsPartial: JSON.stringify({ name: "常住城市", description: "用户住在哪里", type: "user", content: "用户住在杭州西湖区。" }),
            },
          },
          { stop: "tool_calls" },
        ],
      },
      { path: STREAM, kind: "main", steps: [{ text: "记住了。" }, { stop: "stop" }] },
    ]);
    await newConversation(page);
    await say(page, "帮我记住:我住在杭州西湖区。");
    await expect(page.getByTestId("message-scroll").getByText("记住了。")).toBeVisible({ timeout: 60_000 });
    await turnEnded(page);
    // The stand-in's own embedding model gave the memory its vector.
    await expect
      .poll(async () => (await host.query<{ dim: number | null }>("SELECT dim FROM memories WHERE name = ?1", ["常住城市"]))[0]?.dim, {
        timeout: 30_000,
      })
      .toBe(256);

    await backend.call("PUT", "/upstream", {
      phone,
      config: {
        models: [{ id: "e2e-dim", displayName: "换了向量的模型", contextWindow: 32000, upstream: { baseUrl: service.baseUrl, model: "fake-chat" } }],
        embedding: { baseUrl: service.baseUrl, model: "fake-embed", dimension: DIMENSION },
      },
    });
    await app.reload();
    const section = await openMemorySection(page);
    await expect(section.getByText("AI 记住的关于你的信息 · 1 条")).toBeVisible({ timeout: 30_000 });
    await expect(section.getByRole("note")).toHaveCount(0);

    await page.keyboard.press("Escape");
    await newConversation(page);
    await expect(page.getByRole("button", { name: "换了向量的模型" })).toBeVisible({ timeout: 30_000 });
    await say(page, "今天天气怎么样?");
    await expect(page.getByTestId("message-scroll").getByText("好的。")).toBeVisible({ timeout: 60_000 });
    await turnEnded(page);
    expect(service.embedded).toContain("今天天气怎么样?");

    const after = await openMemorySection(page);
    await expect(after.getByRole("note")).toHaveText(
      `注意：有 1 条记忆是用另一个 embedding 模型建的（向量 256 维，当前模型 ${DIMENSION} 维），召回时按相关度检索不到它们（置顶的照常带上）；要检索它们，需要删除后让 AI 重新记住。`,
      { timeout: 30_000 },
    );
    await shot("memory-other-dimension-note");
    // The memory keeps the vector it had.
    expect((await host.query<{ dim: number }>("SELECT dim FROM memories WHERE name = ?1", ["常住城市"]))[0]?.dim).toBe(256);
  } finally {
    await service.stop();
  }
});
