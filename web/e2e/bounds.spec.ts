// What a user sees when outside bytes reach a bound, through the real host, the real sidecar
// script and the stand-in backend: a sidecar answer longer than the host reads, a model stream
// line that never ends, and a shell command whose output passes its file's cap.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { allowOnce, conversationIn, newConversation, nextToolResult, say, turnEnded } from "./chat_helpers";
import { expect, test } from "./fixtures";

const STREAM = "/api/aiproxy/stream";
const SIDECAR_LINE_CAP = 16_384;
const SHELL_OUTPUT_CAP = 65_536;

test.use({ hostArgs: ["--sidecar-line-cap", String(SIDECAR_LINE_CAP), "--shell-output-cap", String(SHELL_OUTPUT_CAP)] });

test("a sidecar answer over the line cap comes back as 结果过大 with the sizes, and the sidecar serves on", async ({ signedIn: { page }, host, backend, phone, shot }) => {
  const csv = join(host.home, "wide.csv");
  const rows = Array.from({ length: 200 }, (_, i) => `${i},${"很长的备注文字".repeat(20)}`);
  writeFileSync(csv, `编号,备注\n${rows.join("\n")}\n`);
  await newConversation(page);
  await say(page, `/tool py__data_query ${JSON.stringify({ path: csv, limit: 200 })}`);

  const result = await nextToolResult(backend, phone, 0, 90_000);
  expect(result).toMatch(
    new RegExp(`^sidecar 工具失败 \\[RESULT_TOO_LARGE\\]:结果过大:答复有 \\d+ 字节,超过上限 ${SIDECAR_LINE_CAP} 字节,请缩小读取范围\\(例如更少的行或列\\)$`),
  );
  const card = page.locator('[data-testid="tool-call"][data-tool="py__data_query"]');
  await expect(card.locator('[data-mark="error"]')).toBeVisible({ timeout: 30_000 });
  await expect(card).toContainText("结果过大:答复有");
  await turnEnded(page);
  await shot("bounds-sidecar-result-too-large");

  // A smaller read of the same file is answered.
  await say(page, `/tool py__data_query ${JSON.stringify({ path: csv, limit: 2, columns: ["编号"] })}`);
  expect(await nextToolResult(backend, phone, 1, 60_000)).toContain('"rows_matched": 200');
});

test("a model stream line that never ends stops the answer with the line-cap error, keeping the text before it", async ({ signedIn: { page }, script, phone, shot }) => {
  await newConversation(page);
  await script({ path: STREAM, kind: "main", phone, steps: [{ text: "截断之前的回答" }, { raw: `data: ${"x".repeat(1_100_000)}` }, { hang: 120_000 }] });
  await say(page, "讲一个很长的故事");
  const text = "流式响应的一行超过 1048576 字符仍未结束,已停止读取(后端发来的可能不是正常的 SSE 流)";
  const banner = page.getByRole("alert").filter({ has: page.getByRole("button", { name: "关闭" }) });
  await expect(banner).toContainText(`[network_error] ${text}`, { timeout: 60_000 });
  await turnEnded(page);
  const list = page.getByTestId("message-scroll");
  await expect(list.getByText("截断之前的回答")).toBeVisible();
  await expect(list.getByText("已中断", { exact: true })).toBeVisible();
  await expect(page.getByTestId("turn-failed")).toBeVisible();
  await shot("bounds-stream-line-too-long");
});

test("a shell command whose output passes the file cap tells how much it wrote and what was kept", async ({ signedIn: app, host, backend, phone, shot }) => {
  const { page } = app;
  const folder = join(host.home, "noisy");
  mkdirSync(folder, { recursive: true });
  await conversationIn(page, app, folder);
  await say(page, '/tool bash {"command":"seq 1 100000"}');
  await expect(allowOnce(page)).toBeVisible({ timeout: 30_000 });
  await allowOnce(page).click();

  const result = await nextToolResult(backend, phone, 0, 60_000);
  // seq 1 100000 writes 588895 bytes on 100000 lines; the file keeps 64 KiB and its cut mark.
  expect(result).toMatch(/^输出过大,已在落盘上限处截断:命令共输出 588895 字节 \/ 100000 行,落盘文件只保存了前 64\.\dK 字符 \/ \d+ 行\(含截断标记\),之后的输出未保存:\S+$/m);
  // The file it names holds the start of the output and ends with the cut mark.
  const file = /之后的输出未保存:(\S+)$/m.exec(result)![1];
  const kept = readFileSync(file, "utf8");
  expect(kept.startsWith("1\n2\n3\n")).toBe(true);
  expect(kept.endsWith(`\n[输出已截断:落盘文件达到 ${SHELL_OUTPUT_CAP} 字节上限,之后的输出未保存]\n`)).toBe(true);
  expect(Buffer.byteLength(kept)).toBeLessThan(SHELL_OUTPUT_CAP + 200);
  await turnEnded(page);
  const card = page.getByTestId("tool-group").last();
  await expect(card).toContainText("seq 1 100000");
  await card.scrollIntoViewIfNeeded();
  await shot("bounds-shell-output-cut");
});
