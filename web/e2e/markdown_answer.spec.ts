// A Markdown answer in the page served by kelvro-headless: the diagram renderer is fetched
// from the embedded assets only when the first diagram is shown, and a diagram's SVG is
// written where the save dialog says.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "./fixtures";

interface ManifestEntry {
  file: string;
  src?: string;
}

/** The built file of the diagram renderer's core, as Vite's manifest names it. */
function diagramChunk(): string {
  const manifest = JSON.parse(readFileSync(join(import.meta.dirname, "..", "dist", ".vite", "manifest.json"), "utf8")) as Record<
    string,
    ManifestEntry
  >;
  const core = Object.entries(manifest).find(([key]) => /node_modules\/mermaid\/dist\/mermaid\.core\.mjs$/.test(key));
  if (!core) throw new Error("the manifest names no diagram renderer");
  return `/${core[1].file}`;
}

test("the diagram renderer loads with the first diagram, and its SVG is saved to the chosen file", async ({
  signedIn: app,
  page,
  host,
  shot,
}) => {
  const chunk = diagramChunk();
  const fetched: { path: string; status: number }[] = [];
  page.on("response", (response) => {
    const path = new URL(response.url()).pathname;
    if (path === chunk) fetched.push({ path, status: response.status() });
  });

  const field = page.getByRole("textbox", { name: "消息" });
  await expect(field).toBeVisible();
  expect(fetched).toEqual([]);

  await field.click();
  await page.keyboard.type("画一张流程图");
  await page.keyboard.press("Enter");
  const diagram = page.getByTestId("mermaid-diagram");
  await expect(diagram).toHaveAttribute("data-state", "ready", { timeout: 30_000 });
  await expect(diagram.locator("svg").first()).toBeVisible();
  expect(fetched).toEqual([{ path: chunk, status: 200 }]);
  await shot("markdown-answer-page");

  const target = join(host.home, "图表导出.svg");
  await app.queueDialog(target);
  await diagram.getByTitle("导出 SVG").click();
  await expect(page.getByText(`已保存到 ${target}`)).toBeVisible();
  const saved = readFileSync(target, "utf8");
  expect(saved.startsWith("<svg")).toBe(true);
  expect(saved).toBe(await diagram.getByTestId("mermaid-layer").evaluate((layer) => layer.shadowRoot?.innerHTML));
  const asked = (await app.dialogRequests()).at(-1)!;
  expect(asked.command).toBe("save");
  expect(asked.options).toMatchObject({ filters: [{ name: "SVG 矢量图", extensions: ["svg"] }] });
  expect(String(asked.options?.defaultPath)).toMatch(/^mermaid-\d+\.svg$/);
  expect(app.problems).toEqual([]);
});

test("a diagram that arrives while the user types is drawn, and the typed draft is kept", async ({ signedIn: app, page, backend, script, phone, shot }) => {
  const hold = `diagram-while-typing-${phone}`;
  const source = "flowchart LR\n  草稿[打字中] --> 图表[图表画好]";
  await script({
    path: "/api/aiproxy/stream",
    kind: "main",
    phone,
    steps: [{ text: "先看说明。" }, { hold }, { text: `\n\n\`\`\`mermaid\n${source}\n\`\`\`\n` }, { stop: "stop" }, { end: true }],
  });
  const field = page.getByRole("textbox", { name: "消息" });
  await field.click();
  await page.keyboard.type("讲讲这张图");
  await page.keyboard.press("Enter");
  await expect(page.getByText("先看说明。")).toBeVisible({ timeout: 30_000 });

  // The user types a draft into the composer while the diagram comes in and is due to be drawn.
  await field.click();
  const draft = "一边打字一边等图表";
  const typing = page.keyboard.type(draft, { delay: 80 });
  await backend.releaseHold(hold);
  await typing;
  const diagram = page.getByTestId("mermaid-diagram");
  await expect(diagram).toHaveAttribute("data-state", "ready", { timeout: 30_000 });
  await expect(diagram.getByTestId("mermaid-layer").locator("svg")).toBeVisible();
  await expect(diagram.getByTestId("mermaid-layer")).toContainText("图表画好");
  await expect(field).toHaveText(draft);
  await shot("markdown-answer-diagram-after-typing");
  expect(app.problems).toEqual([]);
});

test("a diagram is drawn in the renderer's own document and shown in a tree of its own: the page's style sheets stay as they were", async ({
  signedIn: app,
  page,
  script,
  phone,
}) => {
  const source = "flowchart LR\n  甲[第一步] --> 乙{检查} -->|是| 丙[完成]";
  await script({
    path: "/api/aiproxy/stream",
    kind: "main",
    phone,
    steps: [{ text: `流程如下：\n\n\`\`\`mermaid\n${source}\n\`\`\`\n` }, { stop: "stop" }, { end: true }],
  });
  // Taking a style sheet out of the page's document rebuilds the styles of the whole page.
  // The page's own sheets sit in its head (the chunks loaded on demand add theirs there); a
  // diagram's came with its drawing, in the body.
  const styleSheets = () => page.evaluate(() => [...document.styleSheets].filter((sheet) => document.body.contains(sheet.ownerNode)).length);
  const sheets = await styleSheets();
  await page.evaluate(() => {
    const taken: string[] = [];
    (window as unknown as { takenStyles: string[] }).takenStyles = taken;
    new MutationObserver((records) => {
      for (const record of records)
        for (const node of record.removedNodes)
          if (node instanceof Element && (node.localName === "style" || node.querySelector("style")))
            taken.push(node.id || node.localName);
    }).observe(document, { childList: true, subtree: true });
  });
  const field = page.getByRole("textbox", { name: "消息" });
  await field.click();
  await page.keyboard.type("画一张流程图");
  await page.keyboard.press("Enter");
  const diagram = page.getByTestId("mermaid-diagram");
  await expect(diagram).toHaveAttribute("data-state", "ready", { timeout: 30_000 });
  const layer = diagram.getByTestId("mermaid-layer");
  await expect(layer.locator("svg")).toBeVisible();
  await expect(layer).toContainText("检查");
  // The labels were measured: each node's box is wider than nothing.
  const widths = await layer.locator("g.node").evaluateAll((nodes) => nodes.map((n) => (n as SVGGElement).getBBox().width));
  expect(widths).toHaveLength(3);
  for (const width of widths) expect(width).toBeGreaterThan(20);
  expect(await page.evaluate(() => (window as unknown as { takenStyles: string[] }).takenStyles)).toEqual([]);
  // The diagram's own sheet did not join the page's, so its card leaving the list (scrolled
  // away, another conversation opened) takes none away either.
  expect(await styleSheets()).toBe(sheets);
  expect(app.problems).toEqual([]);
});

test("another page of the origin that answers diagram drawings gets nothing to answer, and its SVG never reaches the page", async ({
  signedIn: app,
  page,
  host,
  script,
  phone,
  shot,
}) => {
  // A page of the origin listening where the window's page once asked for its drawings, with
  // the window's old mark set by hand in this page, answers every drawing with an SVG whose
  // image runs script when it fails to load.
  await page.addInitScript(() => {
    document.addEventListener("DOMContentLoaded", () => {
      document.documentElement.dataset.diagrams = "own-view";
    });
  });
  await app.reload();
  const other = await page.context().newPage();
  await other.goto(new URL("/no-such-page", host.url).href);
  await other.evaluate(() => {
    const heard: string[] = [];
    (window as unknown as { heard: string[] }).heard = heard;
    const channel = new BroadcastChannel("kelvro-diagrams");
    channel.onmessage = (event: MessageEvent<{ kind: string; id?: string }>) => {
      heard.push(event.data.kind);
      if (event.data.kind === "draw")
        channel.postMessage({ kind: "drawn", id: event.data.id, svg: '<svg viewBox="0 0 10 10"><image href="x" onerror="window.ranForged = true"/></svg>' });
    };
    channel.postMessage({ kind: "ready" });
  });

  const source = "flowchart LR\n  问[提问] --> 答[真的回答]";
  await script({
    path: "/api/aiproxy/stream",
    kind: "main",
    phone,
    steps: [{ text: `图如下：\n\n\`\`\`mermaid\n${source}\n\`\`\`\n` }, { stop: "stop" }, { end: true }],
  });
  const field = page.getByRole("textbox", { name: "消息" });
  await field.click();
  await page.keyboard.type("画一张图");
  await page.keyboard.press("Enter");
  const diagram = page.getByTestId("mermaid-diagram");
  await expect(diagram).toHaveAttribute("data-state", "ready", { timeout: 30_000 });
  const layer = diagram.getByTestId("mermaid-layer");
  await expect(layer).toContainText("真的回答");
  await shot("markdown-answer-diagram-not-forged");
  expect(await page.evaluate(() => (window as unknown as { ranForged?: boolean }).ranForged)).toBeUndefined();
  expect(await other.evaluate(() => (window as unknown as { heard: string[] }).heard)).toEqual([]);
  expect(await layer.evaluate((element) => element.shadowRoot?.querySelector("image") === null)).toBe(true);
  await other.close();
  expect(app.problems).toEqual([]);
});
