// The harness itself: replies scripted for one account stay with that account while
// other tests run at the same time, the run uses several workers, and a failing test
// leaves its screenshot and trace behind.
import { execFile } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { expect, test } from "./fixtures";

const here = dirname(fileURLToPath(import.meta.url));

test("the run shares the backend between several workers", ({}, testInfo) => {
  expect(testInfo.config.workers).toBeGreaterThanOrEqual(2);
});

test.describe("two tests scripting different replies at the same time", () => {
  test.describe.configure({ mode: "parallel" });

  for (const tag of ["甲", "乙"]) {
    test(`each gets its own reply (${tag})`, async ({ app, page, phone, script, backend }) => {
      // Both scripts answer the same request on the same path.
      await script({
        path: "/api/auth/send-sms",
        steps: [{ status: 429, body: { message: `发送太频繁 ${tag}`, data: { errorCode: "RateLimited" } } }],
      });
      // Give the other test a moment to queue its own script first, so both are queued
      // together; it goes on alone when the other runs later.
      await expect
        .poll(async () => (await backend.scripts()).some((s) => s.path === "/api/auth/send-sms" && s.phone !== phone), {
          timeout: 10_000,
        })
        .toBe(true)
        .catch(() => undefined);

      await page.getByPlaceholder("11 位手机号").fill(phone);
      await page.getByRole("button", { name: "发送验证码" }).click();
      await expect(page.getByRole("status")).toHaveText(`发送太频繁 ${tag}`);
      const mine = await backend.requests({ path: "/api/auth/send-sms", phone });
      expect(mine.map((r) => r.status)).toEqual([429]);
      expect((await backend.scripts()).filter((s) => s.phone === phone)).toEqual([]);
      expect(app.problems.filter((p) => !p.includes("429"))).toEqual([]);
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
