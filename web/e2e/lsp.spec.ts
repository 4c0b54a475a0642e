// Language servers from the agent in the chat page and in the settings: a hover answered by
// the working folder's server, a rename that asks first and rewrites the files, and the
// "LSP 服务器" section that edits, switches off and tests the built-in servers.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { allowOnce, conversationIn, nextToolResult, say } from "./chat_helpers";
import { expect, test } from "./fixtures";

const FAKE_SERVER = fileURLToPath(new URL("../processes/lsp/testdata/fake_lsp_server.py", import.meta.url));
const OVERRIDES_KEY = "kelvro.lsp.overrides.v1";
const REWIND = "回到此条（还原文件 / 编辑重发）";


test("lsp hover answers from the folder's server; rename asks first and rewrites the files", async ({ signedIn: app, host, backend, phone, shot }) => {
  test.setTimeout(180_000);
  const { page } = app;
  const folder = join(host.home, "lsp-work");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "a.py"), "foo = 1\nprint(foo)\n");
  writeFileSync(join(folder, "other.c"), "foo()\n");
  // The built-in Python server, its program pointed at the test server.
  await page.evaluate(([key, program]) => localStorage.setItem(key, JSON.stringify({ python: { program } })), [OVERRIDES_KEY, FAKE_SERVER]);
  await conversationIn(page, app, folder);

  await say(page, '/tool lsp {"action":"hover","path":"a.py","line":2,"character":7}');
  expect(await nextToolResult(backend, phone, 0, 60_000)).toBe("hover at 1:6");
  await expect(allowOnce(page)).toHaveCount(0);
  // The turn's calls stand in one group card, folded once done; opened, it shows the lsp call.
  const list = page.getByTestId("message-scroll");
  const group = list.getByTestId("tool-group").first();
  const header = group.locator("button[aria-expanded]").first();
  await expect(header.locator('[data-mark="ok"]')).toBeVisible({ timeout: 60_000 });
  if ((await header.getAttribute("aria-expanded")) === "false") await header.click();
  const card = group.locator('[data-testid="tool-call"][data-tool="lsp"]');
  await expect(card.locator('[data-mark="ok"]')).toBeVisible({ timeout: 30_000 });
  await expect(card).toContainText("hover");
  await expect(list.getByText("hover at 1:6")).toBeVisible({ timeout: 30_000 });
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });
  await shot("lsp-hover-card");

  await say(page, '/tool lsp {"action":"rename","path":"a.py","line":1,"character":1,"new_name":"bar"}');
  await expect(allowOnce(page)).toBeVisible({ timeout: 60_000 });
  const dialog = page.getByRole("dialog");
  await expect(dialog).toContainText("AI 想执行 lsp");
  await expect(dialog).toContainText('"new_name": "bar"');
  await shot("lsp-rename-approval");
  expect(readFileSync(join(folder, "a.py"), "utf8")).toBe("foo = 1\nprint(foo)\n");
  await allowOnce(page).click();
  expect(await nextToolResult(backend, phone, 1, 60_000)).toBe(
    ['rename → "bar" 完成', "应用 2 个 edit，影响 2 个文件：", `- ${join(folder, "a.py")}`, `- ${join(folder, "other.c")}`].join("\n"),
  );
  expect(readFileSync(join(folder, "a.py"), "utf8")).toBe("bar = 1\nprint(foo)\n");
  expect(readFileSync(join(folder, "other.c"), "utf8")).toBe("bar()\n");
});

test("with Debian's clangd from a trusted plugin, hover answers from it and rename rewrites the C file", async ({ signedIn: app, host, backend, phone, shot }) => {
  test.setTimeout(180_000);
  const { page } = app;
  const plugin = join(host.home, "Documents", "kelvro", "plugins", "c-tools");
  mkdirSync(plugin, { recursive: true });
  writeFileSync(
    join(plugin, "manifest.json"),
    JSON.stringify({ name: "c-tools", version: "1.0.0", lspServers: { clangd: { command: "clangd", extensionToLanguage: { ".c": "c" }, displayName: "clangd" } } }),
  );
  await page.evaluate(() => localStorage.setItem("kelvro.plugins.trusted.v1", JSON.stringify(["c-tools"])));
  await app.reload();
  const folder = join(host.home, "c-work");
  mkdirSync(folder, { recursive: true });
  const source = "int add(int a, int b) { return a + b; }\nint main(void) {\n  return add(1, 2);\n}\n";
  writeFileSync(join(folder, "calc.c"), source);
  await conversationIn(page, app, folder);

  await say(page, '/tool lsp {"action":"hover","path":"calc.c","line":1,"character":5}');
  const hover = await nextToolResult(backend, phone, 0, 60_000);
  expect(hover).toContain("add");
  expect(hover).toContain("int a, int b");
  const list = page.getByTestId("message-scroll");
  await expect(list.getByText(/int a, int b/).first()).toBeVisible({ timeout: 30_000 });
  await expect(allowOnce(page)).toHaveCount(0);

  await say(page, '/tool lsp {"action":"rename","path":"calc.c","line":1,"character":5,"new_name":"sum"}');
  await expect(allowOnce(page)).toBeVisible({ timeout: 60_000 });
  expect(readFileSync(join(folder, "calc.c"), "utf8")).toBe(source);
  await allowOnce(page).click();
  expect(await nextToolResult(backend, phone, 1, 60_000)).toBe(['rename → "sum" 完成', "应用 2 个 edit，影响 1 个文件：", `- ${join(folder, "calc.c")}`].join("\n"));
  expect(readFileSync(join(folder, "calc.c"), "utf8")).toBe(source.replaceAll("add(", "sum("));
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });
  await shot("lsp-clangd-rename");

  // The rename handed the file to file history first: rewinding its message puts it back.
  await list.getByRole("button", { name: REWIND }).last().click();
  const rewind = page.getByRole("dialog");
  await expect(rewind.getByRole("status")).toContainText("将影响 1 个文件", { timeout: 30_000 });
  await shot("lsp-rename-rewind");
  await rewind.getByRole("button", { name: "仅还原文件" }).click();
  await expect(page.getByText("已还原 1 个文件", { exact: true })).toBeVisible({ timeout: 30_000 });
  expect(readFileSync(join(folder, "calc.c"), "utf8")).toBe(source);
});

test("the LSP section lists the built-in servers, switches one off and tests them", async ({ signedIn: { page }, shot }) => {
  test.setTimeout(120_000);
  await page.evaluate((key) => localStorage.setItem(key, JSON.stringify({ python: { program: "  /opt/pyls  " } })), OVERRIDES_KEY);
  await page.getByRole("button", { name: "设置" }).last().click();
  const section = page.locator('[data-settings-section="lsp"]');
  await section.scrollIntoViewIfNeeded();
  await expect(section.getByText("LSP 服务器")).toBeVisible();
  await expect(section.locator('[data-testid^="lsp-row-"]')).toHaveCount(4);
  const row = (id: string) => section.getByTestId(`lsp-row-${id}`);
  await expect(row("typescript")).toContainText("program: typescript-language-server（默认）");
  await expect(row("python")).toContainText("program: /opt/pyls（自定义）");
  await expect(row("go")).toContainText("未装？go install golang.org/x/tools/gopls@latest");

  // Switched off: the hint says so, the field is read-only, the test cannot run.
  await row("go").getByLabel("启用").uncheck();
  await expect(row("go")).toContainText("已禁用");
  await expect(row("go").getByRole("textbox")).toHaveAttribute("readonly", "");
  await expect(row("go").getByRole("button", { name: "测试连接" })).toBeDisabled();
  await expect(row("go")).not.toContainText("未装？");

  // A program that cannot be started.
  await row("typescript").getByRole("textbox").fill("kelvro-no-such-ls");
  await expect(row("typescript")).toContainText("program: kelvro-no-such-ls（自定义）");
  await row("typescript").getByRole("button", { name: "测试连接" }).click();
  await expect(row("typescript").getByText("✗")).toBeVisible({ timeout: 30_000 });
  await expect(row("typescript")).toContainText("server 启动失败：LSP server spawn 失败(kelvro-no-such-ls)");

  // A real server in the place of one without arguments.
  await row("rust").getByRole("textbox").fill("clangd");
  await row("rust").getByRole("button", { name: "测试连接" }).click();
  await expect(row("rust").getByText("✓")).toBeVisible({ timeout: 60_000 });
  await shot("lsp-settings");

  const stored = await page.evaluate((key) => localStorage.getItem(key), OVERRIDES_KEY);
  // Every write stores the map as read, so the python entry comes back trimmed.
  expect(JSON.parse(stored!)).toEqual({ python: { program: "/opt/pyls" }, go: { disabled: true }, typescript: { program: "kelvro-no-such-ls" }, rust: { program: "clangd" } });
  // Reset brings the preset back; ticking "启用" again restores the row.
  await row("python").getByRole("button", { name: "重置为默认" }).click();
  await expect(row("python")).toContainText("program: pyright-langserver（默认）");
  await row("go").getByLabel("启用").check();
  await expect(row("go").getByRole("button", { name: "测试连接" })).toBeEnabled();
});
