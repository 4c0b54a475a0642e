// The harness itself: replies scripted for one account stay with that account while
// other tests run at the same time, the run uses several workers, and a failing test
// leaves its screenshot and trace behind.
import { execFile } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { OWN_DISABLED_FEATURES, PLAYWRIGHT_DISABLED_FEATURES } from "../test/chromium";
import { expect, test } from "./fixtures";

const here = dirname(fileURLToPath(import.meta.url));

// eslint-disable-next-line no-empty-pattern -- Playwright reads the fixtures from the pattern
test("the run shares the backend between several workers", ({}, testInfo) => {
  expect(testInfo.config.workers).toBeGreaterThanOrEqual(2);
});

/** The command lines of the browsers this worker started (its children without a --type). */
function browserCommandLines(): string[][] {
  const lines: string[][] = [];
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
      if (ppid === process.pid && args.includes("--remote-debugging-pipe") && !args.some((a) => a.startsWith("--type="))) lines.push(args);
    } catch {
      // The process ended meanwhile.
    }
  }
  return lines;
}

test("the browser turns off every feature Playwright turns off, and the tests' own", async ({ page }) => {
  await page.goto("about:blank");
  const started = browserCommandLines();
  expect(started).toHaveLength(1);
  const [args] = started as [string[]];
  const lists = args.filter((a) => a.startsWith("--disable-features=")).map((a) => a.slice("--disable-features=".length).split(","));
  // Chromium reads the last switch only: it must hold every feature of the switches before it.
  expect(lists.length).toBeGreaterThanOrEqual(2);
  const effective = new Set(lists.at(-1));
  const dropped = lists.slice(0, -1).flat().filter((f) => !effective.has(f));
  expect(dropped).toEqual([]);
  expect([...effective].sort()).toEqual([...PLAYWRIGHT_DISABLED_FEATURES, ...OWN_DISABLED_FEATURES].sort());
});

test.describe("two tests scripting different replies at the same time", () => {
  test.describe.configure({ mode: "parallel" });

  for (const tag of ["甲", "乙"]) {
    test(`each gets its own reply (${tag})`, async ({ app, page, phone, script, backend }) => {
      // Both scripts answer the same request on the same path.
      await script({
        path: "/api/auth/send-sms",
        steps: [{ status: 400, body: { message: `手机号不可用 ${tag}`, data: { errorCode: "InvalidPhone" } } }],
      });
      // Wait until the other test has queued its own script too (or already used it), so
      // both are queued together; go on alone when the other has not started in time.
      const otherScripted = async () =>
        (await backend.scripts()).some((s) => s.path === "/api/auth/send-sms" && s.phone !== phone) ||
        (await backend.requests({ path: "/api/auth/send-sms" })).some((r) => r.phone !== phone && r.scriptId != null);
      await expect
        .poll(otherScripted, { timeout: 10_000 })
        .toBe(true)
        .catch(() => undefined);

      await page.getByPlaceholder("11 位手机号").fill(phone);
      await page.getByRole("button", { name: "发送验证码" }).click();
      await expect(page.getByRole("status")).toHaveText(`手机号不可用 ${tag}`);
      const mine = await backend.requests({ path: "/api/auth/send-sms", phone });
      expect(mine.map((r) => r.status)).toEqual([400]);
      expect((await backend.scripts()).filter((s) => s.phone === phone)).toEqual([]);
      expect(app.problems.filter((p) => !p.includes("400"))).toEqual([]);
    });
  }
});

test("a failing test leaves its screenshot and trace", async () => {
  const out = mkdtempSync(join(tmpdir(), "kelvro-e2e-selftest-"));
  try {
    const cli = join(here, "..", "node_modules", "@playwright", "test", "cli.js");
    const config = join(here, "selftest", "selftest.config.ts");
    const result = await promisify(execFile)(process.execPath, [cli, "test", "-c", config], {
      cwd: join(here, ".."),
      env: { ...process.env, KELVRO_E2E_SELFTEST_OUT: out },
      maxBuffer: 16 * 1024 * 1024,
    }).then(
      () => ({ failed: false, output: "" }),
      (err: { stdout?: string; stderr?: string }) => ({ failed: true, output: `${err.stdout}\n${err.stderr}` }),
    );
    expect(result.failed, "the deliberately failing test passed").toBe(true);
    expect(result.output).toContain("1 failed");
    const folder = join(out, "fails.selftest.ts-a-check-that-fails");
    expect(existsSync(folder), `no result folder in ${readdirSync(out).join(", ")}`).toBe(true);
    expect(readdirSync(folder)).toEqual(expect.arrayContaining(["test-failed-1.png", "trace.zip"]));
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test("the host's test seams: a queued dialog answer, dropped files and the test's database", async ({ signedIn, host }) => {
  const picked = join(host.home, "Documents", "报告.txt");
  writeFileSync(picked, "你好");
  expect(await signedIn.queueDialog(picked)).toBe(1);
  expect(await signedIn.call("plugin:dialog|open", { title: "选择文件" })).toBe(picked);
  expect(await signedIn.call("plugin:dialog|open", {}), "an empty queue answers as cancelled").toBeNull();
  expect((await signedIn.dialogRequests()).length).toBe(2);

  // A dropped file may be read although it lies outside the granted folders.
  const dropped = join(mkdtempSync(join(tmpdir(), "kelvro-e2e-drop-")), "拖入.txt");
  writeFileSync(dropped, "拖进来的");
  try {
    expect((await signedIn.invoke("plugin:fs|read_text_file", { path: dropped })).ok).toBe(false);
    await signedIn.dropFiles([dropped]);
    expect(await signedIn.call("plugin:fs|read_text_file", { path: dropped })).toBe("拖进来的");
  } finally {
    rmSync(dirname(dropped), { recursive: true, force: true });
  }

  await expect
    // The page creates the database when its conversation list first loads.
    .poll(async () =>
      (await host.query<{ name: string }>("SELECT name FROM sqlite_master WHERE type = ?1", ["table"]).catch(() => [])).length,
    )
    .toBeGreaterThan(0);
  const [row] = await host.query<{ v: string }>("SELECT ?1 AS v", ["it's \"引号\"\n第二行"]);
  expect(row?.v).toBe("it's \"引号\"\n第二行");
});
