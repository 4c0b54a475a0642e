// grep_files against the real host: modes, counts, context, paging, filters and
// the folders it passes over.
import { beforeAll, describe, expect, it } from "vitest";
import { integrationHosts, skipReason } from "../../test/hosts";
import { fileToolHarness } from "./itest_harness";

const enabled = integrationHosts() !== null;

describe.skipIf(!enabled)(`grep_files${skipReason()}`, () => {
  let h: ReturnType<typeof fileToolHarness>;
  beforeAll(() => {
    h = fileToolHarness();
    h.write("three.txt", "foo foo foo\nbar\n");
    h.write("ctx.txt", ["l1", "l2", "l3", "hit", "l5", "l6", "l7", "l8", "l9"].join("\n"));
    h.write("span.md", "start\nmiddle\nend\n");
    h.write("node_modules/pkg/index.txt", "hit\n");
    h.write(".git/config.txt", "hit\n");
    h.write("blob.bin", Uint8Array.from([0x68, 0x69, 0x74, 0xff, 0xfe, 0xfd]));
    h.write("code/app.py", "Hit = 1\n");
    h.write("code/app.js", "hit()\n");
    h.write("long.log", `hit${"y".repeat(700)}\n`);
    for (const n of [1, 2, 3, 4, 5]) h.write(`pages/p${n}.txt`, "page\n");
  });

  const lines = async (input: Record<string, unknown>) => (await h.run("grep_files", input)).text.split("\n");

  it.each([
    {
      name: "line mode counts a line once",
      input: { pattern: "foo", path: "three.txt", output_mode: "count" },
      out: ["Found 1 total occurrences across 1 file (pattern=/foo/, path=three.txt)", "three.txt:1"],
    },
    {
      name: "multiline counts every match",
      input: { pattern: "foo", path: "three.txt", output_mode: "count", multiline: true },
      out: ["Found 3 total occurrences across 1 file (pattern=/foo/, ml, path=three.txt)", "three.txt:3"],
    },
    {
      name: "a multiline match starts a block on its first line",
      input: { pattern: "start.*end", path: "span.md", output_mode: "content", multiline: true },
      out: ["Found 1 match in 1 file (pattern=/start.*end/, ml, path=span.md)", "span.md:1:start"],
    },
    {
      name: "-C wins over -A",
      input: { pattern: "hit", path: "ctx.txt", output_mode: "content", "-C": 2, "-A": 5 },
      out: ["Found 1 match in 1 file (pattern=/hit/, path=ctx.txt)", "ctx.txt:2:l2", "ctx.txt:3:l3", "ctx.txt:4:hit", "ctx.txt:5:l5", "ctx.txt:6:l6", "--"],
    },
    {
      name: "context 0 leaves -A",
      input: { pattern: "hit", path: "ctx.txt", output_mode: "content", context: 0, "-A": 1, "-n": false },
      out: ["Found 1 match in 1 file (pattern=/hit/, path=ctx.txt)", "ctx.txt:hit", "ctx.txt:l5", "--"],
    },
    {
      name: "-i and a case-folded pattern",
      input: { pattern: "HIT", "-i": true, path: "code", type: "Py" },
      out: ["Found 1 file (pattern=/HIT/, i, glob=**/*.py, path=code)", "code/app.py"],
    },
    {
      name: "a glob given with a type wins",
      input: { pattern: "hit", "-i": true, path: "code", type: "py", glob: "**/*.js" },
      out: ["Found 1 file (pattern=/hit/, i, glob=**/*.js, path=code)", "code/app.js"],
    },
  ])("$name", async ({ input, out }) => {
    const got = await lines(input);
    expect(got.slice(0, out.length)).toEqual(out);
    expect(got.at(-2)).toBe("");
  });

  it("pages with head_limit and offset over the files in walk order", async () => {
    const all = (await lines({ pattern: "page", path: "pages", head_limit: 0 })).filter((l) => l.startsWith("pages/"));
    expect([...all].sort()).toEqual([1, 2, 3, 4, 5].map((n) => `pages/p${n}.txt`));
    expect(await lines({ pattern: "page", path: "pages", head_limit: 2, offset: 3 })).toEqual([
      "Found 5 files (pattern=/page/, path=pages)",
      ...all.slice(3),
      "",
      "scanned 5, skipped 0",
    ]);
    expect(await lines({ pattern: "page", path: "pages", head_limit: 2 })).toEqual([
      "Found 5 files (pattern=/page/, path=pages)",
      ...all.slice(0, 2),
      "",
      "(showing 2 of 5 — use offset/head_limit to page)",
      "",
      "scanned 5, skipped 0",
    ]);
  });

  it("passes over node_modules and .git, and counts a binary file as scanned and skipped", async () => {
    const out = await lines({ pattern: "^hit" });
    const files = out.filter((l) => /^[\w./-]+$/.test(l) && l.includes("."));
    expect(files.sort()).toEqual(["code/app.js", "ctx.txt", "long.log"]);
    // 14 files are offered, 2 passed over; blob.bin is read but does not decode.
    expect(out.at(-1)).toBe("scanned 12, skipped 1");
  });

  it("cuts a long matching line to 500 characters", async () => {
    const out = await lines({ pattern: "hit", path: "long.log", output_mode: "content" });
    expect(out[1]).toBe(`long.log:1:hit${"y".repeat(497)}...`);
  });

  it("answers no matches and the failures", async () => {
    expect(await lines({ pattern: "absent", path: "code" })).toEqual([
      "Found 0 files (pattern=/absent/, path=code)",
      "(no matches)",
      "",
      "scanned 2, skipped 0",
    ]);
    const failures = await Promise.all([
      h.run("grep_files", { pattern: " " }),
      h.run("grep_files", { pattern: "(" }),
      h.run("grep_files", { pattern: "x", type: "perl" }),
      h.run("grep_files", { pattern: "x", glob: "{a" }),
      h.run("grep_files", { pattern: "x", path: "../up" }),
      h.run("grep_files", { pattern: "x", path: "gone" }),
    ]);
    expect(failures.map((f) => f.isError)).toEqual([true, true, true, true, true, true]);
    expect(failures.map((f) => f.text.split("(")[0]!.split(":")[0])).toEqual([
      "权限被拒",
      "pattern 不合法",
      "type 未识别",
      "glob 不合法",
      "path 无效或越界",
      "路径不存在",
    ]);
    expect(failures[2].text).toBe("type 未识别:perl。改用 glob 参数,或选支持的 type(js/ts/py/rust/go/java/...)");
  });
});
