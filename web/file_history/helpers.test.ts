import { createHash } from "node:crypto";
import { describe, expect, it, vi } from "vitest";
import { parseBackups, serializeBackups } from "./repo";
import ignoreCases from "./ignore_cases.json";
import { backupFileNameFor, isIgnoredTrackingPath, isSafeFolderName, toAbsPath, toTrackingPath } from "./tracking";
import type { FileBackup } from "./types";

const WORKDIR = "/home/u/Documents/kelvro/users/default/conversations/conv_1";

describe("toTrackingPath", () => {
  it.each<[string, string, string | null]>([
    ["a plain file", `${WORKDIR}/src/a.ts`, "src/a.ts"],
    ["a path outside", "/home/u/other/a.ts", null],
    ["a sibling folder sharing the prefix", `${WORKDIR}0/a.ts`, null],
    ["the folder itself", WORKDIR, null],
    ["the folder with a trailing slash", `${WORKDIR}/`, null],
    ["a relative path", "src/a.ts", null],
    ["dots folded", `${WORKDIR}/./src/../src//a.ts`, "src/a.ts"],
    ["dots leading out", `${WORKDIR}/../conv_2/a.ts`, null],
    ["backslashes folded into slashes", `${WORKDIR}/src\\a.ts`, "src/a.ts"],
    ["leading backslashes dropped", `${WORKDIR}/\\a.ts`, "a.ts"],
  ])("%s", (_name, absPath, expected) => {
    expect(toTrackingPath(WORKDIR, absPath)).toBe(expected);
  });

  // The same table tests the host's scan, which must pass over exactly these paths.
  it.each(ignoreCases)("$path: ignored $ignored", ({ path, ignored }) => {
    expect(toTrackingPath(WORKDIR, `${WORKDIR}/${path}`)).toBe(ignored ? null : path);
  });

  it.each<[string, boolean]>([
    ["node_modules", true],
    ["sub/node_modules", true],
    ["Build", true],
    ["layout", false],
    ["data.db", false],
    [".github", false],
  ])("the folder %s itself ignored (not walked): %s", (folder, ignored) => {
    expect(isIgnoredTrackingPath(folder, true)).toBe(ignored);
    expect(toTrackingPath(WORKDIR, `${WORKDIR}/${folder}`, true)).toBe(ignored ? null : folder);
  });

  it("takes the working folder in any spelling and works below the root", () => {
    expect(toTrackingPath(`${WORKDIR}/`, `${WORKDIR}/a.ts`)).toBe("a.ts");
    expect(toTrackingPath(`${WORKDIR}/sub/..`, `${WORKDIR}/a.ts`)).toBe("a.ts");
    expect(toTrackingPath("/", "/etc/hosts")).toBe("etc/hosts");
    expect(toAbsPath(`${WORKDIR}/`, "src/a.ts")).toBe(`${WORKDIR}/src/a.ts`);
  });
});

describe("backupFileNameFor", () => {
  it("is the first 8 bytes of the SHA-256 of the path's UTF-8 bytes, then @v and the version", async () => {
    const path = `${WORKDIR}/文档/说明.md`;
    const hex = createHash("sha256").update(Buffer.from(path, "utf8")).digest("hex").slice(0, 16);
    expect(await backupFileNameFor(path, 1)).toBe(`${hex}@v1`);
    expect(await backupFileNameFor(path, 12)).toBe(`${hex}@v12`);
  });
});

describe("isSafeFolderName", () => {
  it.each([
    ["conv_1765800000000_ab12cd", true],
    ["", false],
    [".", false],
    ["..", false],
    ["a/b", false],
    ["a\\b", false],
    ["a\0b", false],
  ])("%j → %s", (name, safe) => {
    expect(isSafeFolderName(name)).toBe(safe);
  });
});

describe("stored entries", () => {
  const entry = (backupFileName: string | null, version: number): FileBackup => ({ backupFileName, version, backupTime: 1700 });

  it("keeps the insertion order of keys that a plain object would reorder", () => {
    const backups = new Map([
      ["src/b.ts", entry("0123456789abcdef@v2", 2)],
      ["10", entry(null, 1)],
      ["2", entry("fedcba9876543210@v1", 1)],
    ]);
    const text = serializeBackups(backups);
    expect(text).toBe(
      '{"src/b.ts":{"backupFileName":"0123456789abcdef@v2","version":2,"backupTime":1700},' +
        '"10":{"backupFileName":null,"version":1,"backupTime":1700},' +
        '"2":{"backupFileName":"fedcba9876543210@v1","version":1,"backupTime":1700}}',
    );
    expect([...parseBackups(text, "m").entries()]).toEqual([...backups.entries()]);
  });

  it("reads keys with escapes and values with nested objects, in text order", () => {
    const text = ' { "a \\"q\\".ts" : {"backupFileName":null,"version":1,"backupTime":5,"extra":{"x":[1,{"y":"}"}]}}, "b:c" :{"backupFileName":null,"version":3,"backupTime":6}}';
    expect([...parseBackups(text, "m").keys()]).toEqual(['a "q".ts', "b:c"]);
  });

  it("throws on text that is not JSON and gives no entries for other values", () => {
    expect(() => parseBackups("{broken", "m")).toThrow(SyntaxError);
    for (const text of ["null", "[]", "3", '"x"']) expect(parseBackups(text, "m").size).toBe(0);
  });

  it("leaves out entries that are not the store's, with a warning", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const text = JSON.stringify({
      ok: { backupFileName: "0123456789abcdef@v1", version: 1, backupTime: 1 },
      up: { backupFileName: "../../etc/passwd", version: 1, backupTime: 1 },
      zero: { backupFileName: null, version: 0, backupTime: 1 },
      str: "x",
      noTime: { backupFileName: null, version: 2 },
    });
    const parsed = parseBackups(text, "m1");
    expect([...parsed.keys()]).toEqual(["ok", "noTime"]);
    expect(parsed.get("noTime")).toEqual({ backupFileName: null, version: 2, backupTime: 0 });
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      "[file-history-repo] 跳过无效条目 (msg=m1, path=up)",
      "[file-history-repo] 跳过无效条目 (msg=m1, path=zero)",
      "[file-history-repo] 跳过无效条目 (msg=m1, path=str)",
    ]);
  });
});
