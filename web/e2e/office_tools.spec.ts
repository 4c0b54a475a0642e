// The office tools in two scripted turns: a workbook exported, then read back with a
// deck and an animation written; their cards show, the answer lists the results, the
// files are in the working folder, the deck opens in the office suite with one page
// per slide and the animation plays in the browser.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import type { Page } from "@playwright/test";
import { conversationIn, say } from "./chat_helpers";
import { expect, screenshot, test } from "./fixtures";
import { ARTIFACTS_DIR } from "./programs";

const SOFFICE = ["/usr/bin/soffice", "/usr/bin/libreoffice"].find((p) => existsSync(p));

const tool = (name: string, args: Record<string, unknown>) => `/tool ${name} ${JSON.stringify(args)}`;

/** Waits for the turn to end and opens every folded group of routine calls. */
async function turnDone(page: Page): Promise<void> {
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 120_000 });
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 60_000 });
  const closed = page.getByTestId("message-scroll").getByTestId("tool-group").locator("> button[aria-expanded=false]");
  while ((await closed.count()) > 0) await closed.first().click();
}

/** Converts the deck with the office suite, renders its pages as PNG next to the screenshots; answers the page count. */
function renderDeck(pptx: string, name: string): number {
  const dir = mkdtempSync(join(tmpdir(), "office-e2e-"));
  try {
    execFileSync(SOFFICE!, [`-env:UserInstallation=file://${join(dir, "profile")}`, "--headless", "--convert-to", "pdf", "--outdir", dir, pptx], {
      stdio: "pipe",
      timeout: 240_000,
    });
    const pdf = join(dir, readdirSync(dir).find((f) => f.endsWith(".pdf"))!);
    const pages = Number(/Pages:\s+(\d+)/.exec(execFileSync("pdfinfo", [pdf], { encoding: "utf8" }))![1]);
    mkdirSync(ARTIFACTS_DIR, { recursive: true });
    for (const old of readdirSync(ARTIFACTS_DIR).filter((f) => f.startsWith(`${name}-`))) rmSync(join(ARTIFACTS_DIR, old));
    execFileSync("pdftoppm", ["-png", "-r", "60", pdf, join(ARTIFACTS_DIR, name)], { stdio: "pipe" });
    return pages;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test("a turn exports a workbook, the next reads it back and writes a deck and an animation", async ({ signedIn: app, host, shot }, testInfo) => {
  test.setTimeout(360_000);
  const { page } = app;
  const folder = join(host.home, "办公文档");
  mkdirSync(folder, { recursive: true });
  await conversationIn(page, app, folder);
  const list = page.getByTestId("message-scroll");
  const card = (name: string) => list.locator(`[data-testid="tool-call"][data-tool="${name}"]`);

  await say(
    page,
    [
      "做一份成绩表",
      tool("excel_export", {
        title: "月考成绩",
        sheets: [{ name: "成绩", columns: [{ header: "学号" }, { header: "姓名" }, { header: "分数" }], rows: [["001", "张三", "92"], ["002", "李四", "87"]] }],
      }),
    ].join("\n"),
  );
  await turnDone(page);
  await expect(card("excel_export").locator('[data-mark="ok"]')).toBeVisible({ timeout: 60_000 });
  await expect(card("excel_export")).toContainText("月考成绩");
  await expect(list.getByText('"file_name": "月考成绩.xlsx"').first()).toBeVisible();
  await shot("office-export-turn");

  // The read is a turn of its own: calls of one step that may run side by side do, and the
  // read must come after the export.
  await say(
    page,
    [
      "读回来,再做个复盘 PPT 和一个冒泡排序动画",
      tool("excel_read_cells", { path: "月考成绩.xlsx", range: "a1:c3" }),
      tool("generate_pptx", {
        title: "Q3 复盘: 增长/风险",
        slides: [
          { layout: "section_header", title: "Q3 复盘", subtitle: "增长与风险" },
          { layout: "title_bullets", title: "要点", bullets: ["营收增长 18%", "新客过半"], notes: "先讲增长" },
          { layout: "chart", title: "月度营收", chart_labels: ["7月", "8月", "9月"], chart_values: [320, 410, 388] },
        ],
      }),
      tool("generate_animation", { topic: "冒泡排序" }),
    ].join("\n"),
  );
  await turnDone(page);
  for (const name of ["excel_read_cells", "generate_pptx", "generate_animation"]) {
    await expect(card(name).locator('[data-mark="ok"]')).toBeVisible({ timeout: 60_000 });
  }
  await expect(card("excel_read_cells")).toContainText("月考成绩.xlsx");
  await expect(card("generate_pptx")).toContainText("Q3 复盘");
  await expect(card("generate_animation")).toContainText("冒泡排序");
  // The answer lists the results: the cells as read, the deck's record, the animation's line.
  await expect(list.getByText('"range": "A1:C3"').first()).toBeVisible();
  await expect(list.getByText('"张三"').first()).toBeVisible();
  await expect(list.getByText('"slides":3').first()).toBeVisible();
  await expect(list.getByText("已生成动画「冒泡排序」").first()).toBeVisible();
  await shot("office-read-deck-animation-turn");

  // Scrolled back to the first message, the export's card is still there.
  await page.getByRole("button", { name: /^跳转到消息:做一份成绩表/ }).click();
  await expect(card("excel_export").locator('[data-mark="ok"]')).toBeInViewport({ timeout: 30_000 });
  await shot("office-export-card-scrolled-back");

  // The files are in the working folder: a workbook and a deck (zips) and the HTML page.
  expect(readFileSync(join(folder, "月考成绩.xlsx")).subarray(0, 2).toString()).toBe("PK");
  const deck = join(folder, "Q3_复盘_增长风险.pptx");
  expect(readFileSync(deck).subarray(0, 2).toString()).toBe("PK");
  const html = join(folder, "冒泡排序.html");
  expect(readFileSync(html, "utf8").toLowerCase()).toContain("<html");
  if (SOFFICE) expect(renderDeck(deck, "office-turn-deck")).toBe(3);

  // The animation in the browser, a few seconds in.
  const player = await page.context().newPage();
  await player.goto(pathToFileURL(html).href);
  await expect(player.locator("body")).toContainText("冒泡排序");
  await player.waitForFunction(() => Number(document.timeline.currentTime ?? 0) >= 3000);
  await screenshot(player, testInfo, "office-animation");
  await player.close();
});
