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
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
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

    if (process.env.KELVRO_BACKEND_BIN) await signInFlow(page, browser);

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
 * HTTP grant allows): request a code, enter it, stay signed in across a reload, renew an
 * expired access token silently, and land on the login page with its reason once the refresh
 * token is revoked.
 * @param {import("playwright-core").Page} page @param {import("playwright-core").Browser} browser
 */
async function signInFlow(page, browser) {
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
  try {
    await check("stand-in backend gets ready", async () => {
      await new Promise((resolve, reject) => {
        const rl = createInterface({ input: /** @type {import("node:stream").Readable} */ (backend.stdout) });
        rl.once("line", (l) => (l.startsWith("KELVRO_BACKEND ") ? resolve(l) : reject(new Error(l))));
        backend.once("exit", (c) => reject(new Error(`backend exited with ${c}`)));
      });
    });
    await check("sign in with an SMS code", async () => {
      await page.reload({ waitUntil: "load" });
      await page.getByPlaceholder("11 位手机号").waitFor({ timeout: PAGE_WAIT_MS });
      await page.screenshot({ path: join(artifacts, "login-page.png") });
      await page.getByPlaceholder("11 位手机号").fill("13800138000");
      await page.getByRole("button", { name: "发送验证码" }).click();
      await page.getByText("验证码已发送").waitFor({ timeout: PAGE_WAIT_MS });
      await page.getByPlaceholder("6 位验证码").fill("246810");
      await page.getByRole("button", { name: "登录 / 注册" }).click();
      await page.getByText("退出登录").waitFor({ timeout: PAGE_WAIT_MS });
    });
    await check("stays signed in after a reload", async () => {
      await page.reload({ waitUntil: "load" });
      await page.getByText("退出登录").waitFor({ timeout: PAGE_WAIT_MS });
    });
    await check("an expired access token is renewed silently", async () => {
      const r = await ctl("/__control/auth/expire-access", { all: true });
      assert(r.ok, `control answered ${r.status}`);
      await page.reload({ waitUntil: "load" });
      await page.getByText("退出登录").waitFor({ timeout: PAGE_WAIT_MS });
    });
    await check("a revoked refresh token leads to the login page with its reason", async () => {
      assert((await ctl("/__control/auth/expire-access", { all: true })).ok, "expire failed");
      assert((await ctl("/__control/auth/revoke-refresh", { all: true })).ok, "revoke failed");
      await page.reload({ waitUntil: "load" });
      await page.getByPlaceholder("11 位手机号").waitFor({ timeout: PAGE_WAIT_MS });
      // The reason is the forced sign-out's text or the refused request's own message,
      // whichever the boot check reports last.
      const status = page.getByRole("status").first();
      await status.waitFor({ timeout: PAGE_WAIT_MS });
      const text = (await status.textContent()) ?? "";
      assert(text.trim().length > 0, "the login page shows no reason");
    });
  } finally {
    backend.kill("SIGTERM");
  }
  void browser;
}

await main();
const passed = outcomes.filter((o) => o.ok).length;
const failed = outcomes.length - passed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
