// The reading and search tools against the real host's file service.
import { mkdirSync, symlinkSync } from "node:fs";
import { beforeAll, describe, expect, it } from "vitest";
import { integrationHosts, skipReason } from "../../test/hosts";
import { encodeText } from "./codec";
import { fileToolHarness } from "./itest_harness";

const enabled = integrationHosts() !== null;
const MiB = 1024 * 1024;
const PNG_HEAD = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0xff, 0xfe, 0x00]);

describe.skipIf(!enabled)(`read_file${skipReason()}`, () => {
  let h: ReturnType<typeof fileToolHarness>;
  beforeAll(() => {
    h = fileToolHarness();
    h.write("a.txt", "a\nb\n");
    h.write("big.txt", "x".repeat(10 * MiB + 1));
    h.write("crlf.txt", "one\r\ntwo\r\n");
    h.write("wide.txt", encodeText("宽字符\n", "utf-16le"));
    h.write("shot.txt", PNG_HEAD);
  });

  it.each([
    { name: "whole file", input: { path: "a.txt" }, text: "     1→a\n     2→b\n     3→" },
    { name: "page", input: { path: "a.txt", offset: 1, limit: 1 }, text: "【a.txt 第 2-2 行 / 共 3 行】\n     2→b" },
    { name: "offset past the end", input: { path: "a.txt", offset: 9 }, text: "【a.txt 第 4-3 行 / 共 3 行】\n" },
    { name: "UTF-16 with mark", input: { path: "wide.txt" }, text: "     1→宽字符\n     2→" },
    { name: "page of a large file", input: { path: "big.txt", offset: 0, limit: 1 }, text: `【big.txt 第 1-1 行 / 共 1 行】\n     1→${"x".repeat(10 * MiB + 1)}`.slice(0, 100_000) },
  ])("reads $name", async ({ input, text }) => {
    const out = await h.run("read_file", input);
    expect(out.isError).toBe(false);
    expect(out.text.slice(0, 100_000)).toBe(text);
  });

  it.each([
    { input: { path: "big.txt", offset: 0 }, text: "文件过大:big.txt(10.0 MB > 10.0 MB)。\n用 offset + limit 分段读(按行号),或用 grep_files / find_files 先定位再精读。" },
    { input: { path: "../a.txt" }, text: "路径无效或越界:../a.txt(必须是 conv dir 内的相对路径)" },
    { input: { path: "/etc/passwd" }, text: "路径无效或越界:/etc/passwd(必须是 conv dir 内的相对路径)" },
    { input: { path: "none.txt" }, text: "文件不存在:none.txt" },
  ])("refuses $input.path", async ({ input, text }) => {
    expect(await h.run("read_file", input)).toEqual({ text, isError: true });
  });

  it("answers invalid UTF-8 with a placeholder typed by its magic bytes, recording nothing", async () => {
    const out = await h.run("read_file", { path: "shot.txt" });
    expect(out.isError).toBe(false);
    expect(out.text.split("\n").slice(0, 3)).toEqual(["【二进制文件】shot.txt", "大小: 11 字节", "推测类型: image/png"]);
    expect(h.states.get(h.at("shot.txt"))).toBeUndefined();
  });

  it("records what was read: LF text, the line ending, whether it was a page", async () => {
    await h.run("read_file", { path: "crlf.txt" });
    expect(h.states.get(h.at("crlf.txt"))).toMatchObject({ content: "one\ntwo\n", partial: false, originalLineEnding: "crlf" });
    await h.run("read_file", { path: "a.txt", offset: 1 });
    expect(h.states.get(h.at("a.txt"))).toMatchObject({ content: "a\nb\n", partial: true, originalLineEnding: "lf" });
    expect(h.states.get(h.at("a.txt"))!.mtime).toBeGreaterThan(0);
  });
});

describe.skipIf(!enabled)(`list_files and find_files${skipReason()}`, () => {
  let h: ReturnType<typeof fileToolHarness>;
  beforeAll(() => {
    h = fileToolHarness();
    h.write("x.csv", "1", 1_700_000_000);
    h.write("data/y.csv", "22", 1_700_000_300);
    h.write("data/z.csv", "333", 1_700_000_100);
    h.write("sub/a.txt", "abc");
    h.write("sub/deep/b.txt", "b");
    h.write(".yq/hidden.csv", "h");
    mkdirSync(h.at("sub/empty"));
    symlinkSync(h.at("x.csv"), h.at("data/link.csv"));
  });

  it("lists a sub-folder with root-relative paths", async () => {
    expect(await h.run("list_files", { path: "sub" })).toEqual({
      text: "# sub/\n- file: sub/a.txt · 3 B\n- dir: sub/deep/\n- dir: sub/empty/\n\n共 1 个文件,2 个子目录",
      isError: false,
    });
    const recursive = await h.run("list_files", { path: "sub", recursive: true });
    expect(recursive.text.split("\n")).toEqual([
      "# sub/ (递归)",
      "- file: sub/a.txt · 3 B",
      "- dir: sub/deep/",
      "- file: sub/deep/b.txt · 1 B",
      "- dir: sub/empty/",
      "",
      "共 2 个文件,2 个子目录",
    ]);
    expect((await h.run("list_files", { path: "sub/empty" })).text).toBe("# sub/empty/\n(空)");
    const root = await h.run("list_files", {});
    expect(root.text.split("\n")[0]).toBe("# 对话工作目录/");
    expect(root.text).not.toContain(".yq");
  });

  it.each([
    { input: { path: "../" }, text: "路径无效或越界:../" },
    { input: { path: "nope" }, text: "目录不存在:nope" },
  ])("list_files refuses $input.path", async ({ input, text }) => {
    expect(await h.run("list_files", input)).toEqual({ text, isError: true });
  });

  it("matches globs against the root-relative path, newest first, passing over links and .yq", async () => {
    expect((await h.run("find_files", { glob: "*.csv", path: "data" })).text).toBe(
      "# find_files glob=*.csv path=data (0 命中，按修改时间倒序)\n(无命中)",
    );
    expect((await h.run("find_files", { glob: "**/*.csv" })).text).toBe(
      "# find_files glob=**/*.csv (3 命中，按修改时间倒序)\n- data/y.csv · 2 B\n- data/z.csv · 3 B\n- x.csv · 1 B",
    );
    expect((await h.run("find_files", { glob: "**/*.csv", path: "data" })).text).toContain("(2 命中，");
  });

  it.each([
    { input: { glob: "  " }, text: "权限被拒:glob 不能为空" },
    { input: { glob: "*.{a,b" }, text: "glob 模式不合法:*.{a,b" },
    { input: { glob: "*", path: "/tmp" }, text: "path 无效或越界:/tmp" },
    { input: { glob: "*", path: "gone" }, text: "路径不存在:gone" },
  ])("find_files refuses $input", async ({ input, text }) => {
    expect(await h.run("find_files", input)).toEqual({ text, isError: true });
  });

  it("stops at 500 hits and says so", async () => {
    const many = fileToolHarness();
    for (let i = 0; i < 501; i++) many.write(`f/${String(i).padStart(3, "0")}.md`, "m");
    const out = await many.run("find_files", { glob: "f/*.md" });
    const lines = out.text.split("\n");
    expect(lines[0]).toBe("# find_files glob=f/*.md (500 命中+，按修改时间倒序)");
    expect(lines.filter((l) => l.startsWith("- f/"))).toHaveLength(500);
    expect(lines.slice(-2)).toEqual(["", "⚠️ 命中超过 500 条已截断;用更精的 glob 缩小"]);
  });
});
