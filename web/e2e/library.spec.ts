// The knowledge library in a chat: documents imported by the test's own process
// into the same host (as the library page would), then a turn whose model calls
// `library_search`; the answer's citation opens the passage it came from.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { bundleForNode } from "../bench/bundle_for_node.mjs";
import type { importDocuments } from "./library_import";
import { say } from "./chat_helpers";
import { expect, test } from "./fixtures";

const BUDGET = "云雀阁二〇二五年度预算共一百二十万元,其中研发投入占六成,市场推广占两成。";

test("a turn finds imported documents with library_search and cites them", async ({ signedIn: app, host, phone, script, backend, shot }, testInfo) => {
  const { page } = app;

  // Import through the host the page uses, from this process (bundled as the page is built).
  const entry = fileURLToPath(new URL("./library_import.ts", import.meta.url));
  const bundle = (await bundleForNode(entry, testInfo.outputPath("bundle"), ["ws"])) as { importDocuments: typeof importDocuments };
  const folder = join(host.home, "Documents", "kelvro", "e2e-library");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "预算说明.md"), `# 年度预算\n\n${BUDGET}`);
  writeFileSync(join(folder, "会议纪要.txt"), "周三例会讨论了新版本的发布时间与测试安排。");
  const result = await bundle.importDocuments(
    host.url,
    "http://127.0.0.1:5212",
    app.session,
    ["预算说明.md", "会议纪要.txt"].map((name) => ({ absPath: join(folder, name), fileName: name })),
  );
  expect(result.failed).toEqual([]);
  expect(result.imported.map((i) => [i.displayName, i.indexStatus])).toEqual([
    ["预算说明.md", "done"],
    ["会议纪要.txt", "done"],
  ]);

  // The model searches, then answers with the citation the search numbered.
  await script([
    {
      path: "/api/aiproxy/stream",
      kind: "main",
      steps: [
        { tool_call: { id: "call_lib_1", name: "library_search", argumentsPartial: JSON.stringify({ query: "年度预算 研发投入" }) } },
        { stop: "tool_calls" },
      ],
    },
    {
      path: "/api/aiproxy/stream",
      kind: "main",
      steps: [{ text: "根据资料库,年度预算共一百二十万元,研发投入占六成[^1]。" }, { stop: "stop" }],
    },
  ]);
  await say(page, "资料库里关于年度预算是怎么说的?");

  const list = page.getByTestId("message-scroll");
  await expect(list.getByText("根据资料库,年度预算共一百二十万元", { exact: false })).toBeVisible({ timeout: 60_000 });
  const chip = list.getByRole("button", { name: "1", exact: true });
  await expect(chip).toHaveAttribute("title", "预算说明.md");
  await shot("library-search-answer");

  await chip.click();
  const popup = page.getByRole("dialog", { name: "[^1] 预算说明.md" });
  await expect(popup).toBeVisible();
  await expect(popup).toContainText("来源:预算说明.md · 默认 · 第 1 段");
  await expect(popup).toContainText(BUDGET);
  await shot("library-search-citation");

  const logged = await backend.requests({ path: "/api/aiproxy/stream", phone, kind: "main" });
  const messages = (logged.at(-1)?.body as { messages?: { role: string; content?: string }[] }).messages ?? [];
  const found = messages.find((m) => m.role === "tool")?.content ?? "";
  expect(found.startsWith("找到 2 条相关内容：")).toBe(true);
  expect(found).toContain("[^1] **预算说明.md** · 默认 · 第 1 段 · 相关度");
});
