// The Python sidecar's tools from the chat page and the runtime settings, against the real
// host, the real sidecar script and the stand-in backend: the settings show uv, the sidecar
// and the system's Python; a PDF tool runs and its result reaches the answer; a package the
// runtime lacks is installed with the runtime's uv before one retry; a plain-http address
// is refused by the network grant.
import { chmodSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "@playwright/test";
import JSZip from "jszip";
import { newConversation, say } from "./chat_helpers";
import { pdfOf } from "./library_files";
import { expect, test, withHost } from "./fixtures";

const UV_VERSION = "uv 0.4.99 (stand-in)";
const SIDECAR_SCRIPT = fileURLToPath(new URL("../../python-host/main.py", import.meta.url));
const FAKE_SIDECAR = fileURLToPath(new URL("../../tests/sidecar/fake_sidecar.py", import.meta.url));
const LISTED_TOOLS = (readFileSync(SIDECAR_SCRIPT, "utf8").match(/^@tool\(/gm) ?? []).length;

/** A one-page PDF with a title. */
/** Stops the turn with 中断生成 and waits for the call's result, as the conversation keeps it. */
async function stopTurnAndExpectCancelledCall(page: Page, host: { query<T>(sql: string): Promise<T[]> }) {
  await page.getByRole("button", { name: "中断生成" }).click();
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 30_000 });
  await expect
    .poll(async () => (await host.query<{ content: string }>("SELECT content FROM messages WHERE role = 'tool'")).map((r) => r.content), {
      timeout: 30_000,
    })
    .toEqual(["sidecar 工具失败 [中断]:用户取消"]);
}

function onePagePdf(title: string): Buffer {
  return pdfOf(
    [
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>",
      `<< /Title (${title}) /Author (sidecar e2e) >>`,
    ],
    " /Info 4 0 R",
  );
}

function script(file: string, text: string): void {
  mkdirSync(join(file, ".."), { recursive: true });
  rmSync(file, { force: true });
  writeFileSync(file, text);
  chmodSync(file, 0o755);
}

/**
 * The runtime's uv and uvx as stand-ins: both print a version; `uv pip install --target D …`
 * links each requested package from the system's dist-packages into D, and logs its call.
 */
function standInUv(runtimeDir: string): string {
  const log = join(runtimeDir, "uv-calls.log");
  script(
    join(runtimeDir, "bin", "uv"),
    `#!/bin/sh
if [ "$1" = "--version" ]; then echo "${UV_VERSION}"; exit 0; fi
echo "$*" >> "${log}"
shift 2
target=""
while [ $# -gt 0 ]; do
  case "$1" in
    --target) target="$2"; shift 2 ;;
    --python|--index-url) shift 2 ;;
    *) break ;;
  esac
done
for pkg in "$@"; do
  src="/usr/lib/python3/dist-packages/$pkg"
  [ -e "$src" ] || { echo "error: no $pkg" >&2; exit 1; }
  ln -sfn "$src" "$target/$pkg"
  echo "Installed $pkg"
done
`,
  );
  script(join(runtimeDir, "bin", "uvx"), `#!/bin/sh\necho "uvx 0.4.99"\n`);
  return log;
}

async function openRuntimeSettings(page: Page) {
  await page.getByRole("button", { name: "设置" }).last().click();
  const section = page.locator('[data-settings-section="uv"]');
  await expect(section).toBeVisible();
  return section;
}

const card = (section: ReturnType<Page["locator"]>, title: string) => section.locator("section").filter({ hasText: title });

const toolCall = (page: Page, name: string) => page.locator(`[data-testid="tool-call"][data-tool="${name}"]`);

// The system's Python as this test's host finds it on its PATH: a stand-in that answers at
// once, so the probe's 3-second limit does not depend on how fast the machine's own
// interpreter (or a version manager's shim in front of it) starts under load.
const SYSTEM_PYTHON_VERSION = "Python 3.12.9 (stand-in)";
const withSystemPython = test.extend({
  // eslint-disable-next-line no-empty-pattern
  host: async ({}, use, testInfo) => {
    const bin = testInfo.outputPath("system-bin");
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, "python3"), `#!/bin/sh\necho "${SYSTEM_PYTHON_VERSION}"\n`);
    chmodSync(join(bin, "python3"), 0o755);
    await withHost(testInfo, (env) => ({ ...env, PATH: `${bin}:${env.PATH ?? ""}` }), use);
  },
});

withSystemPython("运行时 before the first message: uv unknown until probed, the system's Python, the sidecar not started", async ({ signedIn: { page }, host, shot }) => {
  standInUv(host.runtimeDir);
  const section = await openRuntimeSettings(page);
  const uv = card(section, "uv 运行时");
  await expect(uv.getByTestId("uv-status")).toHaveText("unknown");
  await expect(uv.getByRole("link", { name: "uv 官方安装指引" })).toHaveCount(0);
  await expect(card(section, "系统 Python").getByTestId("system-python-status")).toContainText("已检测到", { timeout: 30_000 });
  await expect(card(section, "系统 Python").getByTestId("system-python-status")).toContainText(SYSTEM_PYTHON_VERSION);
  await expect(card(section, "系统 Python")).toContainText("python3");
  await expect(card(section, "Python sidecar")).toContainText("sidecar 还未启动 — 在 chat 里发起第一条对话会自动 lazy 启动。");
  await expect(card(section, "Python sidecar").getByRole("button", { name: "重启" })).toHaveCount(0);

  await uv.getByRole("button", { name: "重新探测" }).click();
  await expect(uv.getByTestId("uv-status")).toHaveText(`ready${UV_VERSION}`, { timeout: 30_000 });
  await section.scrollIntoViewIfNeeded();
  await shot("sidecar-runtime-settings-before-chat");
});

test("a PDF tool of the sidecar runs from a message; the sidecar card then shows it running", async ({ signedIn: { page }, host, shot }) => {
  const pdf = join(host.home, "report.pdf");
  writeFileSync(pdf, onePagePdf("Quarterly Report"));
  await newConversation(page);
  await say(page, `/tool py__pdf_get_metadata ${JSON.stringify({ path: pdf })}`);

  const call = toolCall(page, "py__pdf_get_metadata");
  await expect(call.locator('[data-mark="ok"]')).toBeVisible({ timeout: 60_000 });
  await expect(page.getByText(/"page_count": 1/)).toBeVisible({ timeout: 30_000 });
  await expect(page.getByText(/"title": "Quarterly Report"/)).toBeVisible();
  await shot("sidecar-pdf-metadata-result");

  const section = await openRuntimeSettings(page);
  const sidecar = card(section, "Python sidecar");
  await expect(sidecar.getByText("running", { exact: true })).toBeVisible();
  await expect(sidecar.getByText("已注册工具数").locator("../..")).toContainText(String(LISTED_TOOLS));
  await expect(sidecar.getByText("上次启动")).toBeVisible();
  await sidecar.scrollIntoViewIfNeeded();
  await shot("sidecar-card-running");
});

test("a package the runtime lacks is installed with the runtime's uv and the call retried", async ({ signedIn: { page }, host, shot }) => {
  // The runtime's Python sees no system packages, so pypdf is missing until uv links it in.
  script(join(host.runtimeDir, "python", "bin", "python3"), `#!/bin/sh\nexec /usr/bin/python3 -S "$@"\n`);
  const uvLog = standInUv(host.runtimeDir);
  const pdf = join(host.home, "slides.pdf");
  writeFileSync(pdf, onePagePdf("Needs pypdf"));
  await newConversation(page);
  await say(page, `/tool py__pdf_get_metadata ${JSON.stringify({ path: pdf })}`);

  const call = toolCall(page, "py__pdf_get_metadata");
  await expect(call.locator('[data-mark="ok"]')).toBeVisible({ timeout: 90_000 });
  await expect(page.getByText(/"title": "Needs pypdf"/)).toBeVisible({ timeout: 30_000 });
  const calls = readFileSync(uvLog, "utf8").trim().split("\n");
  expect(calls).toHaveLength(1);
  expect(calls[0]).toMatch(/^pip install --target \S+python-packages-extra --python \S+python3 --index-url https:\/\/\S+\/simple pypdf$/);
  await shot("sidecar-installed-and-retried");
});

test("a plain-http address is refused by the network grant", async ({ signedIn: { page }, host, shot }) => {
  await newConversation(page);
  await say(page, `/tool py__pdf_get_metadata ${JSON.stringify({ path: "http://127.0.0.1:5212/x.pdf" })}`);
  const refused = "sidecar 工具失败 [NET_DENIED]:网络访问未获准许: 仅允许 https(http 不安全;真要抓 http 资源需老师在 UI 显式批准 — Phase 1+ 接通)";
  await expect
    .poll(async () => (await host.query<{ content: string }>("SELECT content FROM messages WHERE role = 'tool'")).map((r) => r.content), {
      timeout: 60_000,
    })
    .toEqual([refused]);
  // The answer lists the tool's result.
  await expect(page.getByRole("code").filter({ hasText: "sidecar 工具失败 [NET_DENIED]:网络访问未获准许: 仅允许 https" })).toBeVisible({ timeout: 30_000 });
  await expect(page.getByRole("button", { name: "中断生成" })).toHaveCount(0, { timeout: 30_000 });
  await shot("sidecar-http-refused");
});

test("a sidecar tool shows its progress while it runs, and stopping the turn ends it with 中断", async ({ signedIn: { page }, host, shot }) => {
  // The runtime's Python runs the scriptable stand-in sidecar in place of the real script,
  // with one tool that plays the steps of its arguments.
  const dir = join(host.home, "fake-sidecar");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "tools.json"), JSON.stringify([{ name: "script", description: "plays its steps", schema: { type: "object" } }]));
  script(join(host.runtimeDir, "python", "bin", "python3"), `#!/bin/sh\nexport FAKE_SIDECAR_DIR="${dir}"\nexec /usr/bin/python3 "${FAKE_SIDECAR}"\n`);
  await newConversation(page);
  const steps = [{ progress: { phase: "stdout", text: "正在处理第 1 页" } }, { wait_cancel: true }, { result: "too late" }];
  await say(page, `/tool py__script ${JSON.stringify({ steps })}`);

  const call = toolCall(page, "py__script");
  await expect(call.getByTestId("tool-progress")).toHaveText("正在处理第 1 页", { timeout: 60_000 });
  await shot("sidecar-tool-progress");
  await stopTurnAndExpectCancelledCall(page, host);
  // The sidecar was asked to cancel the call.
  await expect
    .poll(() => readdirSync(dir).some((f) => f.startsWith("received-") && readFileSync(join(dir, f), "utf8").includes('"method":"cancel"')), {
      timeout: 30_000,
    })
    .toBe(true);
  await shot("sidecar-tool-aborted");
});

/** A Word file of many short paragraphs: a few hundred KB on disk, minutes of outline work. */
async function longDocx(paragraphs: number): Promise<Buffer> {
  const zip = new JSZip();
  zip.file(
    "[Content_Types].xml",
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
      '<Default Extension="xml" ContentType="application/xml"/>' +
      '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
  );
  zip.file(
    "_rels/.rels",
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
  );
  const body = "<w:p><w:r><w:t>段落</w:t></w:r></w:p>".repeat(paragraphs);
  zip.file("word/document.xml", `<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>${body}</w:body></w:document>`);
  return zip.generateAsync({ type: "nodebuffer", compression: "DEFLATE" });
}

test("stopping the turn ends a long Word outline inside the sidecar, which then serves the next call", async ({ signedIn: { page }, host, shot }) => {
  // The runtime's Python notes the sidecar's process id, so the test can see its threads.
  const pidFile = join(host.home, "sidecar.pid");
  script(join(host.runtimeDir, "python", "bin", "python3"), `#!/bin/sh\necho $$ > "${pidFile}"\nexec /usr/bin/python3 "$@"\n`);
  const docx = join(host.home, "long.docx");
  writeFileSync(docx, await longDocx(400_000));
  await newConversation(page);
  await say(page, `/tool py__docx_get_outline ${JSON.stringify({ path: docx })}`);

  const call = toolCall(page, "py__docx_get_outline");
  await expect(call).toContainText("执行中...", { timeout: 60_000 });
  const pid = readFileSync(pidFile, "utf8").trim();
  const threads = () => readdirSync(`/proc/${pid}/task`).length;
  expect(threads()).toBeGreaterThan(1); // the main thread and the one reading the file
  await shot("sidecar-long-outline-running");
  await stopTurnAndExpectCancelledCall(page, host);
  // The work itself has ended: only the sidecar's main thread is left.
  await expect.poll(threads, { timeout: 30_000 }).toBe(1);
  await shot("sidecar-long-outline-stopped");

  // The same sidecar answers the next call at once.
  const pdf = join(host.home, "after.pdf");
  writeFileSync(pdf, onePagePdf("After The Stop"));
  await say(page, `/tool py__pdf_get_metadata ${JSON.stringify({ path: pdf })}`);
  await expect(toolCall(page, "py__pdf_get_metadata").locator('[data-mark="ok"]')).toBeVisible({ timeout: 60_000 });
  await expect(page.getByText(/"title": "After The Stop"/)).toBeVisible({ timeout: 30_000 });
  expect(readFileSync(pidFile, "utf8").trim()).toBe(pid);
});
