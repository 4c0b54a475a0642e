// The front end served by kelvro-headless: the entry page, its assets, the IPC from
// inside the page, and the host's own start and end.
import { expect, test } from "./fixtures";

test("the host prints its ready line and ends on SIGTERM", async ({ host }) => {
  expect(host.url).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/\?token=\S+$/);
  expect(await host.stop(), "the host did not end within the limit after SIGTERM").toBe(true);
});

test("the entry page mounts the root view", async ({ app, page }) => {
  await expect(page).toHaveTitle("云雀阁AI");
  await expect(page.locator("html")).toHaveAttribute("lang", "zh-CN");
  await expect(page.locator("#root")).toContainText("云雀阁AI");
  expect(app.problems).toEqual([]);
});

test("the entry page loads its hashed assets from /assets/", async ({ app, page }) => {
  const refs = await page.evaluate(() => ({
    scripts: [...document.querySelectorAll("script")].map((s) => s.getAttribute("src")),
    styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
    icon: document.querySelector('link[rel="icon"]')?.getAttribute("href") ?? null,
  }));
  expect(refs.scripts).toHaveLength(1);
  expect(refs.scripts[0]).toMatch(/^\/assets\/index-[\w-]+\.js$/);
  expect(refs.styles).toHaveLength(1);
  expect(refs.styles[0]).toMatch(/^\/assets\/index-[\w-]+\.css$/);
  expect(refs.icon).toMatch(/^\/assets\/icon-[\w-]+\.ico$/);
  const icon = await page.request.get(new URL(refs.icon!, app.host.url).href);
  expect(icon.ok(), `icon answered ${icon.status()}`).toBe(true);
  expect((await icon.body()).length).toBeGreaterThan(0);
});

test("the IPC answers greet with the name and rejects an unknown command with the host's text", async ({ app }) => {
  const name = "云雀 e2e";
  const greet = await app.invoke("greet", { name });
  expect(greet.ok).toBe(true);
  expect(greet.ok && greet.value).toEqual(expect.stringContaining(name));

  expect(await app.invoke("nosuch")).toEqual({ ok: false, error: "Command nosuch not found", type: "string" });
});

test("the front end shows the window after mounting", async ({ app }) => {
  await expect.poll(async () => (await app.windowState()).visible).toBe(true);
  expect(await app.call("plugin:window|is_visible")).toBe(true);
});

test("an IPC connection with a wrong token is refused", async ({ app, page }) => {
  const result = await page.evaluate(
    () =>
      new Promise<string>((resolve) => {
        const socket = new WebSocket(`ws://${location.host}/ipc?token=wrong`);
        socket.onopen = () => {
          socket.close();
          resolve("opened");
        };
        socket.onclose = () => resolve("refused");
      }),
  );
  expect(result, "the host accepted a connection with a wrong token").toBe("refused");
  // The refused socket logs its one connection error in the console; nothing else is logged.
  await expect.poll(() => app.problems.filter((p) => !p.includes("/ipc?token=wrong"))).toEqual([]);
});

test("the started front end, as a person sees it", async ({ app, page, shot }) => {
  await expect(page.locator("#root")).toContainText("云雀阁AI");
  await shot("headless-start");
  expect(app.problems).toEqual([]);
});
