// @ts-check
// Browser tests of the front end served by kelvro-headless.
//
//   KELVRO_HEADLESS_BIN=/path/to/kelvro-headless npm run e2e
//
// Starts the headless host (with HOME and XDG_* pointed at a fresh folder),
// waits for its "KELVRO_HEADLESS <url>" line, opens the URL in Debian's
// Chromium through playwright-core and checks the page and the IPC from inside
// it. Ends with the line "N passed, N failed" and a non-zero exit code when
// anything failed. Screenshots go to e2e/artifacts/.
//
// KELVRO_CHROMIUM overrides the browser (default /usr/bin/chromium).

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, "artifacts");
const chromiumPath = process.env.KELVRO_CHROMIUM || "/usr/bin/chromium";
const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
];
const READY = /^KELVRO_HEADLESS (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)$/;
// Guards against a hung host or page, not measurements.
const READY_WAIT_MS = 30_000;
const PAGE_WAIT_MS = 15_000;
const EXIT_WAIT_MS = 10_000;

/** @typedef {{ name: string, ok: boolean, detail?: string }} Outcome */
/** @type {Outcome[]} */
const outcomes = [];

/** @param {string} name @param {() => Promise<void>} body */
async function check(name, body) {
  try {
    await body();
    outcomes.push({ name, ok: true });
    console.log(`ok - ${name}`);
  } catch (err) {
    const detail = err instanceof Error ? err.message : String(err);
    outcomes.push({ name, ok: false, detail });
    console.log(`not ok - ${name}\n    ${detail.split("\n").join("\n    ")}`);
  }
}

/** @param {unknown} cond @param {string} message @returns {asserts cond} */
function assert(cond, message) {
  if (!cond) throw new Error(message);
}

/** @param {unknown} v */
const show = (v) => JSON.stringify(v);

/**
 * Starts the host and resolves with its URL once it printed the ready line.
 * @param {string} bin @param {NodeJS.ProcessEnv} env
 */
function startHost(bin, env) {
  // Standard input stays open: the host also ends when it closes, so it
  // cannot outlive this script.
  const child = spawn(bin, [], { env, stdio: ["pipe", "pipe", "pipe"] });
  const stderr = createInterface({ input: /** @type {import("node:stream").Readable} */ (child.stderr) });
  stderr.on("line", (line) => console.error(`[host] ${line}`));

  /** @type {Promise<string>} */
  const ready = new Promise((resolve, reject) => {
    const stdout = createInterface({ input: /** @type {import("node:stream").Readable} */ (child.stdout) });
    let seen = false;
    const timer = setTimeout(() => reject(new Error(`no ready line within ${READY_WAIT_MS} ms`)), READY_WAIT_MS);
    stdout.on("line", (line) => {
      if (seen) {
        console.error(`[host stdout] ${line}`);
        return;
      }
      const m = READY.exec(line);
      if (!m) {
        clearTimeout(timer);
        reject(new Error(`first line on standard output is not the ready line: ${show(line)}`));
        return;
      }
      seen = true;
      clearTimeout(timer);
      resolve(/** @type {string} */ (m[1]));
    });
    child.once("error", (err) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${bin}: ${err.message}`));
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`host ended before it was ready (code ${code}, signal ${signal})`));
    });
  });
  return { child, ready };
}

/** @param {import("node:child_process").ChildProcess} child */
function stopHost(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      resolve(true);
      return;
    }
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      resolve(false);
    }, EXIT_WAIT_MS);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve(true);
    });
    child.kill("SIGTERM");
  });
}

/**
 * Runs `window.__kelvroInvoke` in the page and reports the outcome as data.
 * @param {import("playwright-core").Page} page @param {string} cmd @param {Record<string, unknown>} [args]
 * @returns {Promise<{ ok: true, value: unknown } | { ok: false, error: unknown, type: string }>}
 */
function invokeInPage(page, cmd, args = {}) {
  return page.evaluate(
    async ([cmd, args]) => {
      const call = window.__kelvroInvoke;
      if (!call) return { ok: false, error: "window.__kelvroInvoke is missing", type: "none" };
      try {
        return { ok: true, value: await call(cmd, args) };
      } catch (error) {
        return { ok: false, error, type: typeof error };
      }
    },
    /** @type {[string, Record<string, unknown>]} */ ([cmd, args]),
  );
}

async function main() {
  const bin = process.env.KELVRO_HEADLESS_BIN;
  if (!bin) {
    await check("setup", async () => {
      throw new Error("KELVRO_HEADLESS_BIN is not set (path of the kelvro-headless program)");
    });
    return;
  }

  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), "kelvro-e2e-"));
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_STATE_HOME: join(home, ".local", "state"),
  };

  const host = startHost(bin, env);
  const stopOnSignal = () => {
    host.child.kill("SIGTERM");
    process.exit(130);
  };
  process.once("SIGINT", stopOnSignal);
  process.once("SIGTERM", stopOnSignal);

  /** @type {import("playwright-core").Browser | undefined} */
  let browser;
  try {
    /** @type {string} */
    let url = "";
    await check("host prints its ready line", async () => {
      url = await host.ready;
    });
    if (!url) return;

    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    /** @type {string[]} */
    const problems = [];
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    page.on("console", (msg) => {
      if (msg.type() === "error") problems.push(`console error: ${msg.text()}`);
    });
    page.on("requestfailed", (req) => problems.push(`request failed: ${req.url()} (${req.failure()?.errorText})`));

    await check("entry page mounts the root view", async () => {
      const response = await page.goto(url, { waitUntil: "load", timeout: PAGE_WAIT_MS });
      assert(response?.ok(), `entry page answered ${response?.status()}`);
      await page.waitForFunction(() => (document.getElementById("root")?.childElementCount ?? 0) > 0, null, {
        timeout: PAGE_WAIT_MS,
      });
      const facts = await page.evaluate(() => ({
        title: document.title,
        lang: document.documentElement.lang,
        text: document.getElementById("root")?.textContent ?? "",
      }));
      assert(facts.title === "云雀阁AI", `title is ${show(facts.title)}`);
      assert(facts.lang === "en", `lang is ${show(facts.lang)}`);
      assert(facts.text.includes("云雀阁AI"), `root view text is ${show(facts.text)}`);
    });

    await check("entry page loads its hashed assets from /assets/", async () => {
      const refs = await page.evaluate(() => ({
        scripts: [...document.querySelectorAll("script")].map((s) => s.getAttribute("src")),
        styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
        icon: document.querySelector('link[rel="icon"]')?.getAttribute("href") ?? null,
      }));
      assert(refs.scripts.length === 1 && /^\/assets\/index-[\w-]+\.js$/.test(refs.scripts[0] ?? ""), `scripts ${show(refs.scripts)}`);
      assert(refs.styles.length === 1 && /^\/assets\/index-[\w-]+\.css$/.test(refs.styles[0] ?? ""), `styles ${show(refs.styles)}`);
      assert(refs.icon && /^\/assets\/icon-[\w-]+\.ico$/.test(refs.icon), `icon ${show(refs.icon)}`);
      const icon = await page.request.get(new URL(refs.icon, url).href);
      assert(icon.ok() && (await icon.body()).length > 0, `icon answered ${icon.status()}`);
    });

    await check("greet answers through the IPC with the name", async () => {
      const name = "云雀 e2e";
      const r = await invokeInPage(page, "greet", { name });
      assert(r.ok, `greet failed: ${show(r)}`);
      assert(typeof r.value === "string" && r.value.includes(name), `greet answered ${show(r.value)}`);
    });

    await check("an unknown command rejects with the host's text", async () => {
      const r = await invokeInPage(page, "nosuch");
      assert(!r.ok, `nosuch resolved with ${show(r)}`);
      assert(r.type === "string", `rejection is a ${r.type}, not a string`);
      assert(r.error === "Command nosuch not found", `rejection text ${show(r.error)}`);
    });

    await check("the front end shows the window after mounting", async () => {
      const deadline = Date.now() + PAGE_WAIT_MS;
      for (;;) {
        const r = await invokeInPage(page, "plugin:window|is_visible");
        assert(r.ok, `is_visible failed: ${show(r)}`);
        if (r.value === true) return;
        assert(Date.now() < deadline, `window still hidden: ${show(r.value)}`);
        await page.waitForTimeout(100);
      }
    });

    await check("an IPC connection with a wrong token is refused", async () => {
      const result = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const socket = new WebSocket(`ws://${location.host}/ipc?token=wrong`);
            socket.onopen = () => {
              socket.close();
              resolve("opened");
            };
            socket.onclose = () => resolve("refused");
          }),
      );
      assert(result === "refused", "the host accepted a connection with a wrong token");
    });

    await check("screenshot of the started front end", async () => {
      await page.screenshot({ path: join(artifacts, "headless-start.png") });
    });

    if (process.env.KELVRO_BACKEND_BIN) await signInFlow(page, env);

    await check("the page logged no errors", async () => {
      // The refused socket above logs one connection error in the console; it is expected.
      const unexpected = problems.filter((p) => !p.includes("/ipc?token=wrong"));
      assert(unexpected.length === 0, unexpected.join("\n"));
    });
  } catch (err) {
    await check("run", async () => {
      throw err;
    });
  } finally {
    await browser?.close().catch(() => undefined);
    const ended = await stopHost(host.child);
    await check("host ends on SIGTERM", async () => {
      assert(ended, `host did not end within ${EXIT_WAIT_MS} ms of SIGTERM`);
    });
    rmSync(home, { recursive: true, force: true });
  }
}

/**
 * Signs in against the stand-in backend (127.0.0.1:5212, the only plain-http port the host's
 * HTTP grant allows) and walks through the application frame: the minimal title bar on the
 * login page, the runtime gate, the main layout, the palette, the sidebar strip, the
 * context-menu rule, signing out from the settings, a silent renewal of an expired access
 * token, and the login page with its reason once the refresh token is revoked.
 * @param {import("playwright-core").Page} page @param {NodeJS.ProcessEnv} env
 */
async function signInFlow(page, env) {
  const control = "e2e-" + Math.random().toString(36).slice(2);
  const backend = spawn(/** @type {string} */ (process.env.KELVRO_BACKEND_BIN),
    ["--port", "5212", "--sms-code", "246810", "--sms-interval", "0", "--control-token", control],
    { stdio: ["ignore", "pipe", "pipe"] });
  const base = "http://127.0.0.1:5212";
  /** @param {string} path @param {unknown} body */
  const ctl = (path, body) => fetch(base + path, {
    method: "POST", headers: { "content-type": "application/json", "x-kelvro-control-token": control },
    body: JSON.stringify(body),
  });
  const mainLayout = page.getByTestId("main-layout");
  const phoneField = page.getByPlaceholder("11 位手机号");
  const signIn = async () => {
    await phoneField.waitFor({ timeout: PAGE_WAIT_MS });
    await phoneField.fill("13800138000");
    await page.getByRole("button", { name: "发送验证码" }).click();
    await page.getByText("验证码已发送").waitFor({ timeout: PAGE_WAIT_MS });
    await page.getByPlaceholder("6 位验证码").fill("246810");
    await page.getByRole("button", { name: "登录 / 注册" }).click();
  };
  /** @param {string} view */
  const waitForView = (view) => page.locator(`main[data-view="${view}"]`).waitFor({ timeout: PAGE_WAIT_MS });
  try {
    await check("stand-in backend gets ready", async () => {
      await new Promise((resolve, reject) => {
        const rl = createInterface({ input: /** @type {import("node:stream").Readable} */ (backend.stdout) });
        rl.once("line", (l) => (l.startsWith("KELVRO_BACKEND ") ? resolve(l) : reject(new Error(l))));
        backend.once("exit", (c) => reject(new Error(`backend exited with ${c}`)));
      });
    });
    await check("signed out: the minimal title bar with the window buttons above the login page", async () => {
      await page.reload({ waitUntil: "load" });
      await phoneField.waitFor({ timeout: PAGE_WAIT_MS });
      const bar = page.getByTestId("title-bar");
      assert((await bar.getAttribute("data-minimal")) === "true", "the title bar is not minimal");
      assert((await page.getByTestId("sidebar-toggle").count()) === 0, "the sidebar toggle is shown while signed out");
      // The buttons follow the platform, which the bar asks the host for.
      for (const control of ["minimize", "maximize", "close"])
        await bar.locator(`[data-window-control="${control}"]`).waitFor({ timeout: PAGE_WAIT_MS });
      await page.screenshot({ path: join(artifacts, "login-page.png") });
    });
    await check("signed in without a runtime: only the runtime page is shown", async () => {
      await signIn();
      await page.getByTestId("runtime-download-page").waitFor({ timeout: PAGE_WAIT_MS });
      assert((await mainLayout.count()) === 0, "the main layout is shown without a runtime");
    });
    await check("with a runtime in place the main layout is shown", async () => {
      const runtime = join(/** @type {string} */ (env.XDG_DATA_HOME), "com.kelvro.app", "runtime", "python", "bin");
      mkdirSync(runtime, { recursive: true });
      symlinkSync("/usr/bin/python3", join(runtime, "python3"));
      await page.reload({ waitUntil: "load" });
      await mainLayout.waitFor({ timeout: PAGE_WAIT_MS });
      assert((await page.getByTestId("title-bar").getAttribute("data-minimal")) === "false", "the title bar is minimal");
      await page.getByTestId("app-sidebar").waitFor({ timeout: PAGE_WAIT_MS });
      await waitForView("chat");
      await page.screenshot({ path: join(artifacts, "main-layout.png") });
    });
    await check("Ctrl+K opens the palette and Enter runs the chosen command", async () => {
      await page.keyboard.press("Control+k");
      const palette = page.getByTestId("command-palette");
      await palette.waitFor({ timeout: PAGE_WAIT_MS });
      await page.keyboard.type("设置");
      const first = palette.locator('[data-palette-item][aria-selected="true"]');
      assert((await first.getAttribute("data-palette-item")) === "view:settings", `selected ${await first.getAttribute("data-palette-item")}`);
      await page.screenshot({ path: join(artifacts, "command-palette.png") });
      await page.keyboard.press("Enter");
      await waitForView("settings");
      await palette.waitFor({ state: "detached", timeout: PAGE_WAIT_MS });
      await page.keyboard.press("Control+Shift+K");
      await palette.waitFor({ timeout: PAGE_WAIT_MS });
      await page.keyboard.press("Escape");
      await palette.waitFor({ state: "detached", timeout: PAGE_WAIT_MS });
    });
    await check("the palette's theme command turns the page dark and back", async () => {
      const palette = page.getByTestId("command-palette");
      const isDark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
      for (const [title, dark] of /** @type {const} */ ([["切到深色主题", true], ["切到浅色主题", false]])) {
        await page.keyboard.press("Control+k");
        await palette.waitFor({ timeout: PAGE_WAIT_MS });
        await page.keyboard.type("主题");
        await palette.getByText(title).waitFor({ timeout: PAGE_WAIT_MS });
        await page.keyboard.press("Enter");
        await palette.waitFor({ state: "detached", timeout: PAGE_WAIT_MS });
        assert((await isDark()) === dark, `after "${title}" the page is ${dark ? "not " : ""}dark`);
        if (dark) {
          // Colour transitions of the buttons settle first.
          await page.waitForTimeout(500);
          await page.screenshot({ path: join(artifacts, "settings-dark.png") });
        }
      }
    });
    await check("the sidebar strip clamps the width to 220..480 and the width survives a reload", async () => {
      const handle = page.getByTestId("sidebar-resize-handle");
      const sidebar = page.getByTestId("app-sidebar");
      /** @param {number} toX */
      const drag = async (toX) => {
        const box = await handle.boundingBox();
        assert(box, "the resize strip has no box");
        await page.mouse.move(box.x + box.width / 2, box.y + 200);
        await page.mouse.down();
        await page.mouse.move(toX, box.y + 220, { steps: 5 });
        await page.mouse.up();
        return (await sidebar.boundingBox())?.width;
      };
      assert((await drag(5)) === 220, "dragging far left did not stop at 220");
      assert((await drag(1200)) === 480, "dragging far right did not stop at 480");
      const cursor = await page.evaluate(() => document.body.style.cursor);
      assert(cursor === "", `the page keeps the cursor ${show(cursor)} after the drag`);
      await page.reload({ waitUntil: "load" });
      await sidebar.waitFor({ timeout: PAGE_WAIT_MS });
      assert((await sidebar.boundingBox())?.width === 480, "the width was not kept");
      await page.keyboard.press("Control+b");
      await sidebar.waitFor({ state: "detached", timeout: PAGE_WAIT_MS });
      await page.keyboard.press("Control+b");
      await sidebar.waitFor({ timeout: PAGE_WAIT_MS });
    });
    await check("the context menu is suppressed outside text fields only", async () => {
      await page.getByRole("button", { name: "设置" }).last().click();
      await waitForView("settings");
      const prevented = await page.evaluate(() => {
        const fire = (/** @type {Element} */ el) => {
          const ev = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 });
          el.dispatchEvent(ev);
          return ev.defaultPrevented;
        };
        const input = document.createElement("input");
        const editable = document.createElement("div");
        editable.setAttribute("contenteditable", "true");
        const inner = document.createElement("span");
        editable.append(inner);
        document.querySelector("main")?.append(input, editable);
        const result = {
          sidebar: fire(/** @type {Element} */ (document.querySelector('[data-testid="app-sidebar"]'))),
          title: fire(/** @type {Element} */ (document.querySelector('[data-testid="title-bar"]'))),
          input: fire(input),
          editable: fire(inner),
        };
        input.remove();
        editable.remove();
        return result;
      });
      assert(prevented.sidebar && prevented.title, `not suppressed outside fields: ${show(prevented)}`);
      assert(!prevented.input && !prevented.editable, `suppressed inside fields: ${show(prevented)}`);
    });
    await check("signing out from the settings returns to the login page", async () => {
      await page.getByRole("button", { name: "退出", exact: true }).click();
      await page.getByText("确认退出登录?").waitFor({ timeout: PAGE_WAIT_MS });
      await page.getByRole("dialog").getByRole("button", { name: "退出", exact: true }).click();
      await phoneField.waitFor({ timeout: PAGE_WAIT_MS });
      assert((await page.getByTestId("title-bar").getAttribute("data-minimal")) === "true", "the title bar is not minimal");
    });
    await check("signing in again mounts the main layout anew", async () => {
      await signIn();
      await mainLayout.waitFor({ timeout: PAGE_WAIT_MS });
      await page.getByTestId("app-sidebar").waitFor({ timeout: PAGE_WAIT_MS });
    });
    await check("an expired access token is renewed silently", async () => {
      const r = await ctl("/__control/auth/expire-access", { all: true });
      assert(r.ok, `control answered ${r.status}`);
      await page.reload({ waitUntil: "load" });
      await mainLayout.waitFor({ timeout: PAGE_WAIT_MS });
    });
    await check("a revoked refresh token leads to the login page with its reason", async () => {
      assert((await ctl("/__control/auth/expire-access", { all: true })).ok, "expire failed");
      assert((await ctl("/__control/auth/revoke-refresh", { all: true })).ok, "revoke failed");
      await page.reload({ waitUntil: "load" });
      await phoneField.waitFor({ timeout: PAGE_WAIT_MS });
      // The client signs out first ("登录已过期,请重新登录"); the boot check then reports the
      // refused request's own message, which is what the page shows.
      const status = page.getByRole("status").filter({ hasText: "未登录或登录已过期" });
      await status.waitFor({ timeout: PAGE_WAIT_MS });
    });
  } finally {
    backend.kill("SIGTERM");
  }
}

await main();
const passed = outcomes.filter((o) => o.ok).length;
const failed = outcomes.length - passed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
