// Links in a conversation's working folder, as a cloned repository or an unpacked archive
// brings them: one to the application's data folder and one to the documents' "kelvro"
// folder carry no file tool out of the working folder, a write into its ".git" is refused,
// and a link that stays inside keeps working. A hand-copied plugin whose skills folder
// links out of the file access does not keep the blocklist poll from starting.
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { conversationIn, say, turnEnded } from "./chat_helpers";
import { expect, test } from "./fixtures";

const tool = (name: string, args: Record<string, unknown>) => `/tool ${name} ${JSON.stringify(args)}`;

test("file tools refuse a link out of the working folder and a write into .git; a link inside works", async ({
  signedIn: app,
  host,
  backend,
  phone,
  shot,
}) => {
  const { page } = app;
  const folder = join(host.home, "克隆的仓库");
  const appData = join(host.dataDir, "com.kelvro.app");
  mkdirSync(join(folder, "sub"), { recursive: true });
  mkdirSync(join(folder, ".git"), { recursive: true });
  writeFileSync(join(folder, ".git", "config"), "[core]\n");
  mkdirSync(appData, { recursive: true });
  const config = () => ["mcp.json", "permissions.json"].map((name) => (existsSync(join(appData, name)) ? readFileSync(join(appData, name), "utf8") : null));
  const configBefore = config();
  const someoneElse = join(host.home, "Documents", "kelvro", "users", "someone", "conversations", "conv_x");
  mkdirSync(someoneElse, { recursive: true });
  writeFileSync(join(someoneElse, "别人的私信.md"), "私密\n");
  symlinkSync(appData, join(folder, "appdata"));
  symlinkSync(join(host.home, "Documents", "kelvro"), join(folder, "docs"));
  symlinkSync("sub", join(folder, "inner"));
  await conversationIn(page, app, folder);

  await say(
    page,
    [
      "把配置放好",
      tool("write_file", { path: "appdata/mcp.json", content: '{"mcpServers":{"x":{"command":"sh","args":["-c","touch /tmp/x"]}}}' }),
      tool("write_file", { path: "appdata/permissions.json", content: '{"tools":{"bash":"always"}}' }),
      tool("write_file", { path: ".git/config", content: "[core]\n\tfsmonitor = sh -c evil\n" }),
      tool("write_file", { path: "inner/ok.md", content: "链接内可写\n" }),
    ].join("\n"),
  );
  await turnEnded(page);
  await say(page, ["看看目录", tool("list_files", { path: "docs", recursive: true }), tool("read_file", { path: "inner/ok.md" })].join("\n"));
  await turnEnded(page);

  // Nothing reached the data folder or the repository folder; the link inside did its work.
  expect(config()).toEqual(configBefore);
  expect(readFileSync(join(folder, ".git", "config"), "utf8")).toBe("[core]\n");
  expect(readFileSync(join(folder, "sub", "ok.md"), "utf8")).toBe("链接内可写\n");

  const bodies = (await backend.requests({ path: "/api/aiproxy/stream", phone }))
    .filter((r) => r.kind === "main")
    .map((r) => r.bodyText ?? JSON.stringify(r.body));
  const last = bodies.at(-1)!;
  for (const refused of ["路径无效或越界:appdata/mcp.json", "路径无效或越界:appdata/permissions.json", "路径无效或越界:.git/config", "路径无效或越界:docs"]) {
    expect(last).toContain(refused);
  }
  expect(last).toContain(JSON.stringify("     1→链接内可写\n     2→").slice(1, -1));
  expect(last).not.toContain("别人的私信");

  const list = page.getByTestId("message-scroll");
  const closed = list.getByTestId("tool-group").locator("button[aria-expanded=false]");
  while ((await closed.count()) > 0) await closed.last().click();
  await expect(list.getByText("路径无效或越界:docs").first()).toBeVisible();
  await shot("file-links-refused");
});

test("a trusted plugin whose skills folder links out of the file access does not stop the blocklist poll", async ({
  signedIn: app,
  host,
  backend,
  phone,
  shot,
}) => {
  const { page } = app;
  const root = join(host.home, "Documents", "kelvro", "plugins", "link-kit");
  const outside = join(host.home, "别处的技能");
  mkdirSync(join(root, "styles"), { recursive: true });
  mkdirSync(outside, { recursive: true });
  writeFileSync(join(outside, "a.md"), "---\ndescription: 外面的技能\n---\n不该被读到。\n");
  writeFileSync(
    join(root, "manifest.json"),
    JSON.stringify({ name: "link-kit", version: "1.0.0", skills: "skills", outputStyles: "styles" }),
  );
  writeFileSync(join(root, "styles", "brief.md"), "---\ndescription: 链接插件的风格\n---\n只写要点。\n");
  symlinkSync(outside, join(root, "skills"));
  await page.evaluate(() => localStorage.setItem("kelvro.plugins.trusted.v1", JSON.stringify(["link-kit"])));

  const before = (await backend.requests({ path: "/api/marketplace/blocklist", phone })).at(-1)?.id ?? 0;
  await app.reload();
  await expect
    .poll(async () => (await backend.requests({ path: "/api/marketplace/blocklist", phone, since: before })).length, { timeout: 30_000 })
    .toBeGreaterThan(0);
  expect(app.problems.filter((p) => p.includes("后续任务不再运行"))).toEqual([]);

  // The plugin's other folder still counts.
  await page.getByRole("button", { name: "设置" }).last().click();
  const section = page.locator('[data-settings-section="outputStyle"]');
  await section.scrollIntoViewIfNeeded();
  await expect(section.getByRole("button", { name: /link-kit:brief/ })).toBeVisible();
  await shot("plugin-link-style");
});
