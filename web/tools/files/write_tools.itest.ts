// The writing tools against the real host: freshness, encodings and line ends,
// the edit rules, and what each tool hands to the file change hook.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { integrationHosts, skipReason } from "../../test/hosts";
import { parseDiffPayload } from "./diff_payload";
import { encodeText } from "./codec";
import { setFileChangeHook } from "./file_change_hook";
import { hostFiles } from "../../engine/workdir_files";
import { fileToolHarness } from "./itest_harness";

const enabled = integrationHosts() !== null;

/** Moves a file's modification time a minute ahead, as an outside change would. */
function touchLater(file: string): void {
  const later = statSync(file).mtimeMs / 1000 + 60;
  utimesSync(file, later, later);
}

describe.skipIf(!enabled)(`write_file and freshness${skipReason()}`, () => {
  let h: ReturnType<typeof fileToolHarness>;
  beforeEach(() => {
    h = fileToolHarness();
  });

  it("creates a file in a new folder with a create payload", async () => {
    const out = await h.run("write_file", { path: "notes/new/a.md", content: "a\n" });
    expect(out.isError).toBe(false);
    const { preface, payload } = parseDiffPayload(out.text);
    expect(preface).toBe("已创建 notes/new/a.md（2 行）");
    expect(payload).toMatchObject({ filePath: "notes/new/a.md", status: "create", addCount: 2, newFilePreview: "a\n" });
    expect(h.text("notes/new/a.md")).toBe("a\n");
  });

  it.each([
    { name: "never read", prepare: () => Promise.resolve(), text: "文件未读过" },
    { name: "paged", prepare: () => h.run("read_file", { path: "f.txt", limit: 1 }), text: "上次只是部分读" },
    {
      name: "changed outside",
      prepare: async () => {
        await h.run("read_file", { path: "f.txt" });
        writeFileSync(h.at("f.txt"), "changed\n");
        touchLater(h.at("f.txt"));
      },
      text: "文件自上次 read 后被改过",
    },
  ])("refuses to overwrite a file $name", async ({ prepare, text }) => {
    h.write("f.txt", "old\n");
    await prepare();
    const before = h.bytes("f.txt");
    const out = await h.run("write_file", { path: "f.txt", content: "new\n" });
    expect(out.isError).toBe(true);
    expect(out.text.startsWith(text)).toBe(true);
    expect(h.bytes("f.txt")).toEqual(before);
  });

  it("overwrites a file touched outside when its text stayed the same, and keeps the mark after write", async () => {
    h.write("same.txt", "same\n");
    await h.run("read_file", { path: "same.txt" });
    touchLater(h.at("same.txt"));
    const out = await h.run("write_file", { path: "same.txt", content: "other\n" });
    expect(parseDiffPayload(out.text).preface).toBe("已更新 same.txt（+1 / -1）");
    // The write recorded a fresh state: an edit right after needs no new read.
    expect((await h.run("edit_file", { path: "same.txt", old_str: "other", new_str: "third" })).isError).toBe(false);
    expect(h.text("same.txt")).toBe("third\n");
  });

  it("refuses a binary file that was only read as a placeholder", async () => {
    h.write("img.png", Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0xff]));
    await h.run("read_file", { path: "img.png" });
    expect((await h.run("write_file", { path: "img.png", content: "x" })).text.startsWith("文件未读过")).toBe(true);
  });

  it("writes unchanged content to a CRLF file byte for byte, without a payload", async () => {
    h.write("win.txt", "a\r\nb\r\n");
    await h.run("read_file", { path: "win.txt" });
    expect(await h.run("write_file", { path: "win.txt", content: "a\nb\n" })).toEqual({
      text: "已写入 win.txt（内容未变化）",
      isError: false,
    });
    expect(h.bytes("win.txt").toString("latin1")).toBe("a\r\nb\r\n");
    await h.run("write_file", { path: "win.txt", content: "a\nc\n" });
    expect(h.bytes("win.txt").toString("latin1")).toBe("a\r\nc\r\n");
  });

  it.each(["utf-16le", "utf-16be", "utf-8-bom"] as const)("keeps %s with its mark through write and edit", async (kind) => {
    h.write("enc.txt", encodeText("第一行\r\n", kind));
    await h.run("read_file", { path: "enc.txt" });
    await h.run("write_file", { path: "enc.txt", content: "第二行\n" });
    expect(Array.from(h.bytes("enc.txt"))).toEqual(Array.from(encodeText("第二行\r\n", kind)));
    await h.run("edit_file", { path: "enc.txt", old_str: "二", new_str: "三" });
    expect(Array.from(h.bytes("enc.txt"))).toEqual(Array.from(encodeText("第三行\r\n", kind)));
  });

  it("a FIFO in place of a file read before is refused by every reading and writing tool, without waiting", async () => {
    h.write("f.txt", "f\n");
    h.write("g.txt", "g\n");
    expect((await h.run("read_file", { path: "f.txt" })).isError).toBe(false);
    // An archive unpacked by an approved command may leave one there.
    rmSync(h.at("f.txt"));
    execFileSync("mkfifo", [h.at("f.txt")]);
    const steps: [string, Record<string, unknown>][] = [
      ["write_file", { path: "f.txt", content: "x\n" }],
      ["edit_file", { path: "f.txt", old_str: "f", new_str: "x" }],
      ["read_file", { path: "f.txt" }],
      ["copy_file", { from: "f.txt", to: "copy.txt" }],
      ["copy_file", { from: "g.txt", to: "f.txt", overwrite: true }],
    ];
    for (const [name, input] of steps) {
      const out = await h.run(name, input);
      expect(out, name).toMatchObject({ isError: true, text: expect.stringContaining("not a regular file") as unknown });
    }
    expect(statSync(h.at("f.txt")).isFIFO()).toBe(true);
    expect(existsSync(h.at("copy.txt"))).toBe(false);
  });

  it("refuses paths outside the working folder", async () => {
    expect(await h.run("write_file", { path: "../escape.txt", content: "x" })).toEqual({
      text: "路径无效或越界:../escape.txt",
      isError: true,
    });
  });
});

describe.skipIf(!enabled)(`edit_file${skipReason()}`, () => {
  let h: ReturnType<typeof fileToolHarness>;
  const prepared = async (text: string) => {
    h = fileToolHarness();
    h.write("e.txt", text);
    await h.run("read_file", { path: "e.txt" });
  };

  it.each([
    { name: "the _string aliases", input: { old_string: "cat", new_string: "dog" }, text: "a dog\n" },
    { name: "the _str pair over the aliases", input: { old_str: "cat", new_str: "cow", old_string: "a", new_string: "b" }, text: "a cow\n" },
    { name: "$& and $1 as literal text", input: { old_str: "cat", new_str: "$& $1 $$" }, text: "a $& $1 $$\n" },
  ])("edits with $name", async ({ input, text }) => {
    await prepared("a cat\n");
    const out = await h.run("edit_file", { path: "e.txt", ...input });
    expect(out.isError).toBe(false);
    expect(parseDiffPayload(out.text).preface).toBe("已替换 1 处 → e.txt（+1 / -1）");
    expect(h.text("e.txt")).toBe(text);
  });

  it("matches straight quotes against typographic ones and writes them back typographic", async () => {
    await prepared("He said \u201chi\u201d, it\u2019s \u2018ok\u2019.\n");
    const out = await h.run("edit_file", {
      path: "e.txt",
      old_str: "\"hi\", it's 'ok'",
      new_str: "\"bye\" (\"now\"), don't 'go'",
    });
    expect(out.isError).toBe(false);
    expect(h.text("e.txt")).toBe("He said \u201cbye\u201d (\u201cnow\u201d), don\u2019t \u2018go\u2019.\n");
  });

  it("refuses two matches unless replace_all", async () => {
    await prepared("x = 1\ny\nx = 1\n");
    expect((await h.run("edit_file", { path: "e.txt", old_str: "x = 1", new_str: "x = 2" })).text).toBe(
      "old_str 在文件中出现 2 次,不唯一。加更多上下文让 old_str 唯一,或传 replace_all=true 全部替换",
    );
    const out = await h.run("edit_file", { path: "e.txt", old_str: "x = 1", new_str: "x = 2", replace_all: true });
    expect(parseDiffPayload(out.text).preface).toBe("已替换 2 处 → e.txt（+2 / -2）");
    expect(h.text("e.txt")).toBe("x = 2\ny\nx = 2\n");
  });

  it.each([
    { input: { old_str: "same", new_str: "same" }, text: "old_str 与 new_str 一致,无需编辑" },
    { input: { old_str: "", new_str: "x" }, text: "old_str 不能为空" },
    { input: { old_str: "absent", new_str: "x" }, text: "old_str 在文件中找不到,可能空白不一致;先 read_file 看现状再调整 old_str" },
    { input: { path: "none.txt", old_str: "a", new_str: "b" }, text: "文件不存在:none.txt" },
  ])("refuses $input", async ({ input, text }) => {
    await prepared("a cat\n");
    expect(await h.run("edit_file", { path: "e.txt", ...input })).toEqual({ text, isError: true });
    expect(h.text("e.txt")).toBe("a cat\n");
  });

  it("names the alias in the required-field messages and drops undeclared keys", async () => {
    await prepared("a cat\n");
    const out = await h.run("edit_file", { path: "e.txt" });
    expect(out.isError).toBe(true);
    expect(out.text).toContain("required: old_str");
    expect(out.text).toContain("old_string");
    expect(out.text).toContain("required: new_str");
    expect((await h.run("edit_file", { path: "e.txt", old_str: "cat", new_str: "cow", extra: 1 })).isError).toBe(false);
  });

  it("refuses a file above 100 MiB without reading it", async () => {
    h = fileToolHarness({ ...hostFiles, stat: async (p, o) => ({ ...(await hostFiles.stat(p, o)), size: 100 * 1024 * 1024 + 1 }) });
    h.write("huge.txt", "small really\n");
    expect((await h.run("edit_file", { path: "huge.txt", old_str: "small", new_str: "big" })).text).toBe(
      "文件过大无法 edit_file:huge.txt(100.0 MB > 100.0 MB)。\n改用 write_file 整文件重写,或用 bash python 流式处理大文件。",
    );
  });
});

describe.skipIf(!enabled)(`the file change hook${skipReason()}`, () => {
  let h: ReturnType<typeof fileToolHarness>;
  let handed: string[][];
  beforeEach(() => {
    h = fileToolHarness();
    handed = [];
    setFileChangeHook((_ctx, _locator, paths) => {
      // The hook runs before the change: every file it is handed still has its old state.
      handed.push(paths.map((p) => `${p.slice(h.root.length + 1)}${existsSync(p) ? "" : " (absent)"}`));
      return Promise.resolve();
    });
  });
  afterEach(() => setFileChangeHook());

  it("is handed each tool's paths in order, before the change", async () => {
    h.write("a.txt", "a\n");
    h.write("dir/one.txt", "1");
    h.write("dir/sub/two.txt", "2");
    await h.run("read_file", { path: "a.txt" });
    await h.run("write_file", { path: "a.txt", content: "b\n" });
    await h.run("edit_file", { path: "a.txt", old_str: "b", new_str: "c" });
    await h.run("copy_file", { from: "a.txt", to: "copies/a.txt" });
    await h.run("move_file", { from: "copies/a.txt", to: "moved.txt" });
    await h.run("delete_file", { path: "moved.txt" });
    await h.run("move_file", { from: "dir", to: "dir2" });
    await h.run("delete_folder", { path: "dir2" });
    expect(handed).toEqual([
      ["a.txt"],
      ["a.txt"],
      ["copies/a.txt (absent)"],
      ["copies/a.txt", "moved.txt (absent)"],
      ["moved.txt"],
      ["dir/one.txt", "dir/sub/two.txt", "dir2/one.txt (absent)", "dir2/sub/two.txt (absent)"],
      ["dir2/one.txt", "dir2/sub/two.txt"],
    ]);
    expect(existsSync(h.at("dir2"))).toBe(false);
  });

  it("hands an overwritten move target before it goes", async () => {
    h.write("src.txt", "new");
    h.write("dst.txt", "old");
    expect((await h.run("move_file", { from: "src.txt", to: "dst.txt" })).text).toBe(
      "目标已存在 dst.txt;加 overwrite=true 才允许覆盖",
    );
    expect(await h.run("move_file", { from: "src.txt", to: "dst.txt", overwrite: true })).toEqual({
      text: "已移动 src.txt → dst.txt",
      isError: false,
    });
    expect(handed).toEqual([["src.txt", "dst.txt"]]);
    expect(h.text("dst.txt")).toBe("new");
  });

  it.each([
    {
      name: "a folder onto a folder",
      source: () => {
        h.write("src/a.txt", "new a");
        h.write("src/sub/b.txt", "new b");
      },
      from: "src",
      handed: ["src/a.txt", "src/sub/b.txt", "dst/a.txt", "dst/sub/b.txt", "dst/old.txt", "dst/deep/old2.txt"],
    },
    { name: "a file onto a folder", source: () => h.write("src.txt", "file"), from: "src.txt", handed: ["src.txt", "dst/a.txt", "dst/old.txt", "dst/deep/old2.txt"] },
  ])("hands every file of an overwritten target folder before it goes: $name", async ({ source, from, handed: expected }) => {
    source();
    h.write("dst/a.txt", "old a");
    h.write("dst/old.txt", "only in the target");
    h.write("dst/deep/old2.txt", "deeper");
    expect((await h.run("move_file", { from, to: "dst", overwrite: true })).isError).toBe(false);
    expect(handed).toHaveLength(1);
    const names = handed[0]!.map((p) => p.replace(/ \(absent\)$/, ""));
    expect([...names].sort()).toEqual([...expected].sort());
    expect(existsSync(h.at("dst/old.txt"))).toBe(false);
  });

  it("refuses to delete the working folder itself and hands nothing", async () => {
    mkdirSync(h.at("sub"));
    for (const path of [".", "./", "sub/.."]) {
      expect(await h.run("delete_folder", { path })).toEqual({ text: "不允许删除 cwd 自身", isError: true });
    }
    h.write("plain.txt", "p");
    expect((await h.run("delete_folder", { path: "plain.txt" })).text).toBe("plain.txt 不是目录,请用 delete_file");
    expect((await h.run("delete_file", { path: "sub" })).text).toBe("sub 是目录,请用 delete_folder");
    expect(handed).toEqual([]);
    expect(existsSync(h.root)).toBe(true);
  });

  it("hands at most 1000 files of a folder and warns once", async () => {
    for (let i = 0; i < 1001; i++) h.write(`many/${i}.txt`, "x");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect((await h.run("delete_folder", { path: "many" })).text).toBe("已递归删除 many");
    expect(handed).toHaveLength(1);
    expect(handed[0]).toHaveLength(1000);
    expect(warn.mock.calls.filter((c) => String(c[0]).startsWith("[file-history] walkFilesRecursive 触及 1000 上限"))).toHaveLength(1);
    expect(existsSync(h.at("many"))).toBe(false);
  });

  it.each([
    { input: { from: "dir", to: "c.txt" }, text: "from 是目录,本工具不支持复制目录(避免无意扩张磁盘)" },
    { input: { from: "f.txt", to: "./f.txt" }, text: "from 与 to 相同,无需复制" },
    { input: { from: "nope.txt", to: "c.txt" }, text: "源文件不存在:nope.txt" },
    { input: { from: "f.txt", to: "g.txt" }, text: "目标已存在 g.txt;加 overwrite=true 才允许覆盖" },
    { input: { from: "f.txt", to: "../out.txt" }, text: "路径无效或越界:from=f.txt, to=../out.txt" },
  ])("copy_file refuses $input", async ({ input, text }) => {
    h.write("f.txt", "f");
    h.write("g.txt", "g");
    mkdirSync(h.at("dir"));
    expect(await h.run("copy_file", input)).toEqual({ text, isError: true });
    expect(handed).toEqual([]);
  });

  it("copies with the source size and overwrites when asked", async () => {
    h.write("f.txt", "f".repeat(2048));
    h.write("g.txt", "g");
    expect((await h.run("copy_file", { from: "f.txt", to: "g.txt", overwrite: true })).text).toBe("已复制 f.txt → g.txt(2.0 KB)");
    expect(h.text("g.txt")).toBe("f".repeat(2048));
  });

  it("moves by copy and remove when the rename fails", async () => {
    const failing = fileToolHarness({ ...hostFiles, rename: () => Promise.reject(new Error("EXDEV: cross-device link")) });
    failing.write("one.txt", "1");
    failing.write("tree/a/b.txt", "b");
    expect((await failing.run("move_file", { from: "one.txt", to: "far/one.txt" })).isError).toBe(false);
    expect((await failing.run("move_file", { from: "tree", to: "far/tree" })).isError).toBe(false);
    expect(failing.text("far/one.txt")).toBe("1");
    expect(failing.text("far/tree/a/b.txt")).toBe("b");
    expect([existsSync(failing.at("one.txt")), existsSync(failing.at("tree"))]).toEqual([false, false]);
  });

  it("reports a file-service failure during a change as a tool exception", async () => {
    const failing = fileToolHarness({ ...hostFiles, remove: () => Promise.reject(new Error("disk gone")) });
    failing.write("keep.txt", "k");
    expect(await failing.run("delete_file", { path: "keep.txt" })).toEqual({ text: "工具执行异常:disk gone", isError: true });
  });
});
