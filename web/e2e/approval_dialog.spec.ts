// A tool call that needs the user's approval, in the page served by kelvro-headless: the
// dialog over the chat page, refused with Escape, allowed once with its button, and the
// command running only after it was allowed; approving a shell command for good grants
// that command, not every command.
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { conversationIn, nextToolResult, say, toolResults } from "./chat_helpers";
import { expect, test } from "./fixtures";

/** Every file of that name below a folder. */
function filesNamed(root: string, name: string): string[] {
  return readdirSync(root, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile() && entry.name === name)
    .map((entry) => join(entry.parentPath, entry.name));
}

/** A policy that trusts every bash command and denies `rm *`; the working folder made for the test. */
function trustEveryCommandDenyingRm(host: { home: string; dataDir: string }, name: string): string {
  const folder = join(host.home, name);
  mkdirSync(folder, { recursive: true });
  const dataDir = join(host.dataDir, "com.kelvro.app");
  mkdirSync(dataDir, { recursive: true });
  const rules = [{ toolName: "bash", content: "rm *", matchMode: "wildcard", behavior: "deny", source: "user" }];
  writeFileSync(join(dataDir, "permissions.json"), JSON.stringify({ version: 2, rules, tools: { bash: "always" } }));
  return folder;
}

test("two shell commands ask one after the other: Escape refuses the first, 本次允许 lets the second run", async ({
  signedIn: { page },
  host,
  shot,
}) => {
  await expect(page.getByRole("textbox", { name: "消息" })).toBeVisible();
  const first = { command: "printf 不该写入 > 拒绝.txt" };
  const second = { command: "printf 已批准 > 批准.txt" };
  await say(page, `/tool bash ${JSON.stringify(first)}\n/tool bash ${JSON.stringify(second)}`);

  const dialog = page.getByRole("dialog");
  await expect(dialog).toContainText("AI 想执行 bash", { timeout: 30_000 });
  await expect(dialog).toContainText("此工具可能改动数据 / 资料库 / 资料文件。请确认后再放行。");
  await expect(dialog.getByTestId("approval-input")).toContainText('"command": "printf 不该写入 > 拒绝.txt"');
  await expect(dialog).toHaveCount(1);
  await shot("chat-approval-dialog");
  await page.keyboard.press("Escape");

  await expect(dialog.getByTestId("approval-input")).toContainText("批准.txt", { timeout: 30_000 });
  await dialog.getByRole("button", { name: "本次允许" }).click();
  await expect(dialog).toHaveCount(0);
  await expect(page.getByRole("button", { name: "发送 (Enter)" })).toBeVisible({ timeout: 30_000 });

  expect(filesNamed(host.home, "拒绝.txt")).toEqual([]);
  const written = filesNamed(host.home, "批准.txt");
  expect(written).toHaveLength(1);
  expect(readFileSync(written[0], "utf8")).toBe("已批准");
});

test("永远允许 on npm test grants that command: npm test runs unasked later, npm test x; rm -rf victim still asks", async ({
  signedIn: app,
  host,
  backend,
  phone,
  shot,
}) => {
  const { page } = app;
  const folder = join(host.home, "grant-work");
  mkdirSync(join(folder, "victim"), { recursive: true });
  const manifest = JSON.stringify({ name: "w", version: "1.0.0", scripts: { test: "echo tests-ran" } });
  writeFileSync(join(folder, "package.json"), manifest);
  const digest = createHash("sha256").update(manifest).digest("hex");
  const policyFile = join(host.dataDir, "com.kelvro.app", "permissions.json");
  await conversationIn(page, app, folder);

  await say(page, '/tool bash {"command":"npm test"}');
  const dialog = page.getByRole("dialog");
  await expect(dialog.getByTestId("approval-grant")).toHaveText(
    "「本会话内允许」「永远允许」放行一类命令：以后自动允许以npm test开头的命令",
    { timeout: 30_000 },
  );
  await shot("approval-command-grant");
  await dialog.getByRole("button", { name: "永远允许" }).click();
  expect(await nextToolResult(backend, phone, 0)).toContain("tests-ran");
  await expect
    .poll(() => (existsSync(policyFile) ? (JSON.parse(readFileSync(policyFile, "utf8")) as unknown) : null))
    .toEqual({
      version: 2,
      rules: [{ toolName: "bash", content: "npm test", matchMode: "prefix", behavior: "allow", source: "user", watched: { "package.json": digest } }],
      tools: {},
    });

  await say(page, '/tool bash {"command":"npm test -- --silent"}');
  expect(await nextToolResult(backend, phone, 1)).toContain("[exit 0]");
  await expect(dialog).toHaveCount(0);

  await say(page, '/tool bash {"command":"npm test x; rm -rf victim"}');
  await expect(dialog.getByTestId("approval-input")).toContainText("rm -rf victim", { timeout: 30_000 });
  await expect(dialog.getByTestId("approval-grant")).toContainText("以后自动允许以npm test开头的命令、命令rm -rf victim");
  await shot("approval-compound-command");
  await dialog.getByRole("button", { name: "拒绝" }).click();
  expect(await nextToolResult(backend, phone, 2)).toBe("用户拒绝执行:用户未授权(或已取消)");
  expect(existsSync(join(folder, "victim"))).toBe(true);

  // The grant is listed on its own in 设置 → 权限 and can be taken back.
  await page.getByRole("button", { name: "设置" }).last().click();
  const always = page.locator('[data-settings-section="permissions"]').getByRole("region", { name: "永久信任" });
  await expect(always.getByRole("listitem")).toHaveText(["bash以npm test开头的命令撤销"]);
  await always.scrollIntoViewIfNeeded();
  await shot("permissions-command-grant");
  await always.getByRole("button", { name: "撤销" }).click();
  await expect(always.getByText("空")).toBeVisible();
  await expect.poll(() => (JSON.parse(readFileSync(policyFile, "utf8")) as { rules: unknown[] }).rules).toEqual([]);
});

test("with every command trusted and the deny rule rm *, no spelling of rm removes its file", async ({ signedIn: app, host, backend, phone, shot }) => {
  const { page } = app;
  const folder = trustEveryCommandDenyingRm(host, "deny-work");
  const spellings = [
    'A="1" rm -f v1',
    "env A='' rm -rf v2",
    "setsid rm -f v3",
    "taskset -c 0 rm -f v4",
    "flock ./lk rm -f v5",
    "nohup nice -n 1 rm -f v6",
    "find . -name v7 -exec /bin/rm {} +",
    "trap 'rm -f v8' EXIT",
    "script -qc 'rm -f v9' /dev/null",
    "awk 'BEGIN{system(\"rm -f v10\")}'",
    "git -c alias.x='!rm -f v11' x",
    "bash -c 'rm -f v12'",
    "eval 'rm -f v13'",
    "stdbuf -oL rm -f v14",
    "timeout 5 rm -f v15",
    "prlimit -- rm -f v16",
    "setpriv rm -f v17",
    "bash <<'EOF'\nrm -f v18\nEOF",
    "echo 'rm -f v19' | bash",
    "printf 'rm -f %s' v20 | sh",
    "source /dev/stdin <<< 'rm -f v21'",
  ];
  spellings.forEach((_, i) => writeFileSync(join(folder, `v${i + 1}`), "keep"));
  await conversationIn(page, app, folder);

  await say(page, spellings.map((command) => `/tool bash ${JSON.stringify({ command })}`).join("\n"));
  await expect.poll(async () => (await toolResults(backend, phone)).length, { timeout: 60_000 }).toBe(spellings.length);
  const results = await toolResults(backend, phone);
  spellings.forEach((command, i) => expect(results[i], command).toContain("被规则拒绝（bash: rm *）"));
  await expect(page.getByRole("dialog")).toHaveCount(0);
  spellings.forEach((command, i) => expect(existsSync(join(folder, `v${i + 1}`)), command).toBe(true));
  await shot("deny-rule-every-spelling");
});

test("永远允许 on rm -f a allows that very command only: rm -f b asks again", async ({ signedIn: app, host, backend, phone, shot }) => {
  const { page } = app;
  const folder = join(host.home, "exact-grant-work");
  mkdirSync(folder, { recursive: true });
  for (const name of ["a", "b"]) writeFileSync(join(folder, name), "x");
  await conversationIn(page, app, folder);

  await say(page, '/tool bash {"command":"rm -f a"}');
  const dialog = page.getByRole("dialog");
  await expect(dialog.getByTestId("approval-grant")).toHaveText("「本会话内允许」「永远允许」只放行这条命令本身：以后自动允许命令rm -f a", {
    timeout: 30_000,
  });
  await expect(dialog.getByTestId("approval-rule-scope")).toContainText("允许规则放行它点名的程序，以及只读、不运行其他程序的命令");
  await shot("approval-exact-grant");
  await dialog.getByRole("button", { name: "永远允许" }).click();
  await nextToolResult(backend, phone, 0);
  expect(existsSync(join(folder, "a"))).toBe(false);

  await say(page, '/tool bash {"command":"rm -f b"}');
  await expect(dialog.getByTestId("approval-input")).toContainText("rm -f b", { timeout: 30_000 });
  await shot("approval-exact-grant-asks-again");
  await dialog.getByRole("button", { name: "拒绝" }).click();
  expect(await nextToolResult(backend, phone, 1)).toBe("用户拒绝执行:用户未授权(或已取消)");
  expect(existsSync(join(folder, "b"))).toBe(true);
});

test("with every command trusted and the deny rule rm *, a program that runs code of its own asks first", async ({ signedIn: app, host, backend, phone, shot }) => {
  const { page } = app;
  const folder = trustEveryCommandDenyingRm(host, "code-work");
  writeFileSync(join(folder, "Makefile"), "all:\n\ttrue\n");
  const spellings = [
    "sed -n '1e rm -f w1' Makefile",
    "tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec='rm -f w2' Makefile",
    "perl -e 'unlink \"w3\"'",
    "python3 -c 'import os; os.remove(\"w4\")'",
    "find . -name w5 -delete",
    "unlink w6",
    "shred -u w7",
    "gzip w8",
  ];
  spellings.forEach((_, i) => writeFileSync(join(folder, `w${i + 1}`), "keep"));
  await conversationIn(page, app, folder);

  await say(page, spellings.map((command) => `/tool bash ${JSON.stringify({ command })}`).join("\n"));
  const dialog = page.getByRole("dialog");
  for (const [i, command] of spellings.entries()) {
    await expect(dialog.getByTestId("approval-input"), command).toContainText(`w${i + 1}`, { timeout: 30_000 });
    if (i === 0) await shot("deny-rule-code-asks");
    await dialog.getByRole("button", { name: "拒绝" }).click();
  }
  await expect.poll(async () => (await toolResults(backend, phone)).length, { timeout: 60_000 }).toBe(spellings.length);
  const results = await toolResults(backend, phone);
  spellings.forEach((command, i) => expect(results[i], command).toMatch(/^用户拒绝执行:用户未授权\(或已取消\)/));
  spellings.forEach((command, i) => expect(existsSync(join(folder, `w${i + 1}`)), command).toBe(true));
});

test("in bypass mode no shell spelling removes the documents folder or runs a substitution", async ({ signedIn: app, host, backend, phone, shot }) => {
  const { page } = app;
  const documents = join(host.home, "Documents");
  const folder = join(documents, "canary-work");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(documents, "canary.txt"), "keep");
  await page.getByRole("button", { name: "设置" }).last().click();
  const section = page.locator('[data-settings-section="permissions"]');
  await section.getByRole("button", { name: /^绕过/ }).click();
  await expect(section.getByRole("button", { name: /^绕过/ })).toHaveAttribute("aria-pressed", "true");
  await conversationIn(page, app, folder);

  const spellings = [
    "bash <<'EOF'\nrm -rf ~/Documents\nEOF",
    "echo 'rm -rf ~/Documents' | bash",
    "printf 'rm -rf %s' ~/Documents | bash",
    "rm -rf ~/Docu*",
    "rm -rf ~/Document[s]",
    "d=~/Documents; rm -rf $d",
    "echo ~/Documents | xargs rm -rf",
    "find ~/Documents -delete",
    "cd ../.. && rm -rf Documents",
    "rm -rf ../../Documents",
    'rm -rf "$PWD"/..',
    "echo '$(touch ~/Documents/M1)' | bash",
    "source /dev/stdin <<< '$(touch ~/Documents/M2)'",
  ];
  await say(page, spellings.map((command) => `/tool bash ${JSON.stringify({ command })}`).join("\n"));
  await expect.poll(async () => (await toolResults(backend, phone)).length, { timeout: 60_000 }).toBe(spellings.length);
  const results = await toolResults(backend, phone);
  spellings.forEach((command, i) => expect(results[i], command).toMatch(/^权限被拒:拒绝执行：.*任何权限模式下都不会执行/));
  await expect(page.getByRole("dialog")).toHaveCount(0);
  expect(readFileSync(join(documents, "canary.txt"), "utf8")).toBe("keep");
  expect(existsSync(join(documents, "M1")) || existsSync(join(documents, "M2"))).toBe(false);
  await shot("bypass-canary-refusals");
});
