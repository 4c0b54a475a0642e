// Fixtures of the browser tests. Import `test` and `expect` from here instead of
// @playwright/test:
//
//   import { expect, test } from "./fixtures";
//
//   test("the palette opens", async ({ signedIn, page }) => { … });
//
// - `backend`   the stand-in backend's control API (one backend for the whole run)
// - `phone`     a mobile number of its own for this test, so tests never share an account
// - `host`      a fresh kelvro-headless with its own HOME and XDG folders (started on first use)
// - `app`       `page` opened on that host with the root view mounted; IPC, dialogs,
//               drag and drop, the virtual window, the page's errors
// - `signedIn`  the same app signed in as `phone`, with a runtime in place (unless
//               `test.use({ withRuntime: false })`), showing the main layout
// - `shot(name)` a screenshot a person should look at, kept as e2e/artifacts/<name>.png
//
// Failing tests keep their screenshot and trace under e2e/artifacts/results/.
import { execFile } from "node:child_process";
import { existsSync, mkdirSync, rmSync, symlinkSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { test as base, expect, type Page, type TestInfo } from "@playwright/test";
import { ACCESS_TOKEN_KEY, REFRESH_TOKEN_KEY, USER_ID_KEY } from "../shell/auth/token_store";
import { BackendControl, uniquePhone, type Script, type SignedIn } from "../test/control_client";
import { HEADLESS_READY, isolatedHome, start, stop, type Started } from "../test/host_processes";
import { ARTIFACTS_DIR, BACKEND_ORIGIN_VAR, CONTROL_TOKEN_VAR, program } from "./programs";

export { expect };

const run = promisify(execFile);

/** A fresh kelvro-headless: its address, its folders and its database. */
export class Host {
  #url: string;
  #child: import("node:child_process").ChildProcess;
  #stderr: string[];

  constructor(
    /** The ready URL: http://127.0.0.1:<port>/?token=<t>. */
    url: string,
    readonly home: string,
    /** XDG_CONFIG_HOME; the application's folder is com.kelvro.app inside it. */
    readonly configDir: string,
    /** XDG_DATA_HOME */
    readonly dataDir: string,
    child: import("node:child_process").ChildProcess,
    /** The last lines the host printed on standard error. */
    stderr: string[],
    /** Starts the same host again on the same folders. */
    private readonly relaunch: () => Promise<Started>,
  ) {
    this.#url = url;
    this.#child = child;
    this.#stderr = stderr;
  }

  /** The ready URL of the running host: http://127.0.0.1:<port>/?token=<t> (a new one after a restart). */
  get url(): string {
    return this.#url;
  }

  /** The last lines the running host printed on standard error. */
  get stderr(): string[] {
    return this.#stderr;
  }

  /**
   * Kills the host outright (SIGKILL: nothing it could finish or tidy up) and starts a new
   * one on the same HOME and XDG folders, as a program that died and was opened again.
   */
  async killAndRestart(): Promise<void> {
    const child = this.#child;
    await stop(child, () => child.kill("SIGKILL"));
    const started = await this.relaunch();
    this.#child = started.child;
    this.#url = started.match[1]!;
    this.#stderr = started.stderr;
  }

  /** The application's database file. */
  get dbPath(): string {
    return join(this.configDir, "com.kelvro.app", "kelvro.db");
  }

  /** The runtime folder the runtime gate looks into. */
  get runtimeDir(): string {
    return join(this.dataDir, "com.kelvro.app", "runtime");
  }

  /** Lays out a runtime whose Python is the system's, so the runtime gate lets the user in. */
  installRuntime(): void {
    const bin = join(this.runtimeDir, "python", "bin");
    mkdirSync(bin, { recursive: true });
    if (!existsSync(join(bin, "python3"))) symlinkSync("/usr/bin/python3", join(bin, "python3"));
  }

  /**
   * Rows of a query on the test's kelvro.db, read with the real SQLite (the sqlite3 program,
   * which also sees what is still in the write-ahead log). `values` bind to ?1, ?2, …
   */
  async query<T = Record<string, unknown>>(sql: string, values: (string | number | null)[] = []): Promise<T[]> {
    // The value of ".parameter set" is an SQL literal, double-quoted as one argument.
    const literal = (v: string | number | null) => {
      const sqlText = v === null ? "NULL" : typeof v === "number" ? String(v) : `'${v.replaceAll("'", "''")}'`;
      return `"${sqlText.replaceAll("\\", "\\\\").replaceAll('"', '\\"').replaceAll("\n", "\\n")}"`;
    };
    const script = [".parameter init", ...values.map((v, i) => `.parameter set ?${i + 1} ${literal(v)}`), sql].join("\n");
    const child = run("sqlite3", ["-json", "-readonly", "-bail", this.dbPath], { maxBuffer: 64 * 1024 * 1024 });
    child.child.stdin?.end(script.endsWith(";") ? script : `${script};`);
    const { stdout } = await child;
    return stdout.trim() ? (JSON.parse(stdout) as T[]) : [];
  }

  /** Ends the host with SIGTERM; answers whether it ended in time (it is killed otherwise). */
  stop(): Promise<boolean> {
    const child = this.#child;
    return stop(child, () => child.kill("SIGTERM"));
  }
}

export type InvokeResult = { ok: true; value: unknown } | { ok: false; error: unknown; type: string };

export interface DialogRequest {
  kind?: string;
  options?: Record<string, unknown>;
  [key: string]: unknown;
}

/** The page opened on a host, with the host's test seams. */
export class App {
  /** Page errors, console errors and failed requests, in order. */
  readonly problems: string[] = [];

  constructor(
    readonly page: Page,
    readonly host: Host,
  ) {
    page.on("pageerror", (err) => this.problems.push(`page error: ${err.message}`));
    page.on("console", (msg) => {
      if (msg.type() === "error") this.problems.push(`console error: ${msg.text()}`);
    });
    // A request the page itself gave up (a reload while a module was still loading, a fetch it
    // aborted) is no fault; every other failed request is.
    page.on("requestfailed", (req) => {
      const reason = req.failure()?.errorText;
      if (reason !== "net::ERR_ABORTED") this.problems.push(`request failed: ${req.url()} (${reason})`);
    });
  }

  /** Opens the host's address and waits for the root view to mount. */
  async open(): Promise<void> {
    const response = await this.page.goto(this.host.url, { waitUntil: "load" });
    if (!response?.ok()) throw new Error(`entry page answered ${response?.status()}`);
    await this.rootMounted();
  }

  async reload(): Promise<void> {
    await this.page.reload({ waitUntil: "load" });
    await this.rootMounted();
  }

  private async rootMounted(): Promise<void> {
    await this.page.waitForFunction(() => (document.getElementById("root")?.childElementCount ?? 0) > 0);
  }

  /** Calls a host command from inside the page and reports the outcome as data. */
  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<InvokeResult> {
    return this.page.evaluate(
      async ([cmd, args]) => {
        const call = window.__kelvroInvoke;
        if (!call) return { ok: false as const, error: "window.__kelvroInvoke is missing", type: "none" };
        try {
          return { ok: true as const, value: await call(cmd, args) };
        } catch (error) {
          return { ok: false as const, error, type: typeof error };
        }
      },
      [cmd, args] as const,
    );
  }

  /** Calls a host command and answers its value; throws with the host's text when it fails. */
  async call<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const r = await this.invoke(cmd, args);
    if (!r.ok) throw new Error(`${cmd} failed: ${JSON.stringify(r.error)}`);
    return r.value as T;
  }

  /**
   * Queues the answer of the next dialog: a path or a list of paths for a file dialog,
   * true/false for a message box, null for a cancelled dialog.
   */
  queueDialog(result: string | string[] | boolean | null): Promise<number> {
    return this.call<number>("headless_dialog_push", { result });
  }

  /** The dialogs the front end asked for so far. */
  dialogRequests(): Promise<DialogRequest[]> {
    return this.call<DialogRequest[]>("headless_dialog_requests");
  }

  /** One drag-and-drop event on the window, as the window system would send it. */
  dragDrop(type: "enter" | "over" | "leave" | "drop", paths: string[] = [], position = { x: 400, y: 300 }): Promise<unknown> {
    return this.call("headless_drag_drop", { type, paths, position });
  }

  /** Drags files over the window and drops them at `position`. */
  async dropFiles(paths: string[], position = { x: 400, y: 300 }): Promise<void> {
    await this.dragDrop("enter", paths, position);
    await this.dragDrop("over", [], position);
    await this.dragDrop("drop", paths, position);
  }

  /** The virtual window's state: visible, maximized, minimized, geometry, … */
  windowState(): Promise<Record<string, unknown>> {
    return this.call<Record<string, unknown>>("headless_window_state");
  }
}

/** What the login page keeps after a successful sign-in. */
function signInItems(session: SignedIn): [string, string][] {
  return [
    [ACCESS_TOKEN_KEY, session.accessToken],
    [REFRESH_TOKEN_KEY, session.refreshToken],
    [USER_ID_KEY, session.user.id],
  ];
}

/** An app signed in as the test's phone. */
export class SignedInApp extends App {
  constructor(
    page: Page,
    host: Host,
    readonly phone: string,
    readonly session: SignedIn,
  ) {
    super(page, host);
  }
}

/** Keeps a screenshot of the page as e2e/artifacts/<name>.png and attaches it to the report. */
export async function screenshot(page: Page, testInfo: TestInfo, name: string): Promise<string> {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  const path = join(ARTIFACTS_DIR, `${name}.png`);
  await page.screenshot({ path });
  await testInfo.attach(name, { path, contentType: "image/png" });
  return path;
}

/**
 * Runs `body` with a fresh kelvro-headless whose environment `envFor` may change (HOME and
 * XDG_* already point into its own folder), started with `args`; stops it afterwards and keeps
 * its standard error with a failing test.
 */
export async function withHost(
  testInfo: TestInfo,
  envFor: (env: NodeJS.ProcessEnv) => NodeJS.ProcessEnv,
  body: (host: Host) => Promise<void>,
  args: string[] = [],
): Promise<void> {
  const { home, env, configDir, dataDir } = isolatedHome("kelvro-e2e-");
  const hostEnv = envFor(env);
  const launch = () => start("headless", program("KELVRO_HEADLESS_BIN"), args, hostEnv, HEADLESS_READY);
  const started = await launch();
  const host = new Host(started.match[1], home, configDir, dataDir, started.child, started.stderr, launch);
  try {
    await body(host);
  } finally {
    await host.stop();
    if (testInfo.status !== testInfo.expectedStatus) {
      await testInfo.attach("host-stderr", { body: host.stderr.join("\n"), contentType: "text/plain" });
    }
    rmSync(home, { recursive: true, force: true });
  }
}

/** Runs in the page before its scripts: the welcome and the tour count as seen. */
function markOnboarded(): void {
  try {
    localStorage.setItem("kelvro.onboarding.welcome.v1", "1");
    localStorage.setItem("kelvro.onboarding.tour.v1", "1");
  } catch {
    // A page without local storage (about:blank) has nothing to show either.
  }
}

/**
 * Runs in the page before its scripts: the first document of the host's address in this tab
 * starts with what the login page keeps after a sign-in. Later documents (reloads) keep what
 * the page made of it, a sign-out included.
 */
function seedSignIn(items: [string, string][]): void {
  try {
    if (window.top !== window || sessionStorage.getItem("kelvro.e2e.sign-in-seeded")) return;
    sessionStorage.setItem("kelvro.e2e.sign-in-seeded", "1");
    for (const [key, value] of items) localStorage.setItem(key, value);
  } catch {
    // about:blank has no storage of the host's address.
  }
}

interface Fixtures {
  phone: string;
  host: Host;
  app: App;
  signedIn: SignedInApp;
  /** Whether `signedIn` lays out a runtime first (default true). */
  withRuntime: boolean;
  /**
   * Whether the page starts with the welcome and the tour seen (default true), so they do
   * not stand over what a test does; `test.use({ onboarded: false })` meets them.
   */
  onboarded: boolean;
  /** Extra options of the test's kelvro-headless (its test seams, e.g. `--updater-pubkey`). */
  hostArgs: string[];
  shot: (name: string) => Promise<string>;
  /** Queues scripts that only this test's account takes (`phone` filled in). */
  script: (scripts: Script | Script[]) => Promise<{ ids: number[] }>;
}

interface WorkerFixtures {
  backend: BackendControl;
}

export const test = base.extend<Fixtures, WorkerFixtures>({
  backend: [
    // eslint-disable-next-line no-empty-pattern
    async ({}, use) => {
      const origin = process.env[BACKEND_ORIGIN_VAR];
      const token = process.env[CONTROL_TOKEN_VAR];
      if (!origin || !token) throw new Error("the backend was not started: run through playwright.config.ts");
      await use(new BackendControl(origin, token));
    },
    { scope: "worker" },
  ],

  // eslint-disable-next-line no-empty-pattern
  phone: async ({}, use) => {
    await use(uniquePhone());
  },

  withRuntime: [true, { option: true }],
  onboarded: [true, { option: true }],
  hostArgs: [[], { option: true }],

  host: async ({ hostArgs }, use, testInfo) => {
    await withHost(testInfo, (env) => env, use, hostArgs);
  },

  app: async ({ page, host, onboarded }, use) => {
    if (onboarded) await page.addInitScript(markOnboarded);
    const app = new App(page, host);
    await app.open();
    await use(app);
  },

  signedIn: async ({ page, host, backend, phone, withRuntime, onboarded }, use) => {
    if (onboarded) await page.addInitScript(markOnboarded);
    const session = await backend.signIn(phone);
    if (withRuntime) host.installRuntime();
    await page.addInitScript(seedSignIn, signInItems(session));
    const app = new SignedInApp(page, host, phone, session);
    await app.open();
    await expect(page.getByTestId(withRuntime ? "main-layout" : "runtime-download-page")).toBeVisible();
    await use(app);
  },

  shot: async ({ page }, use, testInfo) => {
    await use((name) => screenshot(page, testInfo, name));
  },

  script: async ({ backend, phone }, use) => {
    await use((scripts) => {
      const list = Array.isArray(scripts) ? scripts : [scripts];
      return backend.addScripts(list.map((s) => ({ ...s, phone: s.phone ?? phone })));
    });
  },
});
