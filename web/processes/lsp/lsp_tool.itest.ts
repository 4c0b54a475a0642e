// The lsp tool against the real host and the test server: every action, its refusals, the
// result texts and the edits written to disk.
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { recordingHostFiles, toolContext, type HostCall } from "../../engine/tests/helpers";
import type { ToolEvent } from "../../engine/tool";
import type { WorkdirLocator } from "../../engine/workdir";
import { hostFiles, workdirFiles, type HostFiles } from "../../engine/workdir_files";
import { path } from "../../platform";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { createLspTool } from "./lsp_tool";
import { LspManager, type ScopedLspServer } from "./manager";
import { fakeServerArgs, PYTHON, readServerLog } from "./testdata/fake_server";
import { installMemoryStorage } from "./testdata/memory_storage";
import { pathToFileUri } from "./uri";

const enabled = integrationHosts() !== null;
const LONG = 120_000;

function server(name: string, flags: string[], extra: Partial<ScopedLspServer["config"]> = {}): ScopedLspServer {
  return {
    scopedName: `tests:${name}`,
    rawName: name,
    ownerPlugin: "tests",
    config: { command: PYTHON, args: fakeServerArgs(...flags), extensionToLanguage: { ".c": "c" }, ...extra },
  };
}

describe.skipIf(!enabled)(`the lsp tool through the host${skipReason()}`, () => {
  let base = "";
  const managers: LspManager[] = [];
  beforeAll(async () => {
    requireHosts();
    installMemoryStorage();
    base = await path.join(await path.documentDir(), "kelvro", "lsp-tool-it");
  });
  afterAll(async () => {
    for (const m of managers) await m.dispose();
  });

  /** A fresh working folder with `files`, and the tool over a manager of `servers`, its file calls made through `host`. */
  function workspace(servers: ScopedLspServer[], files: Record<string, string> = {}, host: HostFiles = hostFiles) {
    const root = join(base, uniqueId("ws"));
    mkdirSync(root, { recursive: true });
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(join(root, name, ".."), { recursive: true });
      writeFileSync(join(root, name), text);
    }
    const manager = new LspManager({ collect: () => servers });
    managers.push(manager);
    const locator = { ensureWorkdir: () => Promise.resolve(root) } as unknown as WorkdirLocator;
    const tool = createLspTool(locator, { manager: () => manager, diagnosticsWaitMs: 300 });
    const run = async (input: Record<string, unknown>) => {
      const events: ToolEvent[] = [];
      for await (const e of tool.call(input, toolContext({ files: workdirFiles(locator, "conv_1", host) }))) events.push(e);
      expect(events).toHaveLength(1);
      const { content, isError } = events[0] as Extract<ToolEvent, { type: "final" }>;
      return { content, isError };
    };
    return { root, run, manager, tool };
  }

  it(
    "checks the path before anything starts and the position after the document is open",
    async () => {
      const log = join(base, uniqueId("log"));
      const { root, run } = workspace([server("main", ["--log", log])], { "a.c": "int a;\n", "src/b.c": "", "v1..2.c": "", "..src/c.c": "" });
      for (const bad of ["../x.c", "src/../a.c", "src\\..\\a.c", `${root}/../x.c`, `${root}2/x.c`, "/etc/passwd.c"]) {
        expect(await run({ action: "hover", path: bad, line: 1, character: 1 })).toEqual({ content: `路径越界或不合法: ${bad}`, isError: true });
      }
      expect(await run({ action: "hover", path: "  " })).toEqual({ content: "action hover 需要 path", isError: true });
      expect(await run({ action: "hover", path: "a.py", line: 1, character: 1 })).toEqual({
        content: "没找到支持该扩展名的 LSP server: a.py（先用 action=languages 看候选；或装含 .lsp.json 的 plugin）",
        isError: true,
      });
      expect(readServerLog(log)).toEqual([]);

      expect(await run({ action: "hover", path: "a.c" })).toEqual({ content: "hover 需要 line + character", isError: true });
      // The open is sent, not answered: the server logs it in its own time.
      await vi.waitFor(() => expect(readServerLog(log).map((m) => m.method)).toEqual(["initialize", "initialized", "textDocument/didOpen"]), { timeout: 30_000, interval: 50 });
      expect(await run({ action: "rename", path: "a.c", line: 1, character: 5, new_name: "  " })).toEqual({ content: "rename 需要 new_name", isError: true });
      expect(await run({ action: "hover", path: `${root}/src/b.c`, line: 2, character: 3 })).toEqual({ content: "hover at 1:2", isError: false });
      // Two dots inside a name are no way up.
      expect(await run({ action: "hover", path: "v1..2.c", line: 1, character: 2 })).toEqual({ content: "hover at 0:1", isError: false });
      expect(await run({ action: "hover", path: "..src/c.c", line: 1, character: 1 })).toEqual({ content: "hover at 0:0", isError: false });
      expect(readServerLog(log).filter((m) => m.method === "textDocument/didOpen").map((m) => (m.params?.textDocument as { uri: string }).uri)).toEqual([
        pathToFileUri(join(root, "a.c")),
        pathToFileUri(join(root, "src/b.c")),
        pathToFileUri(join(root, "v1..2.c")),
        pathToFileUri(join(root, "..src/c.c")),
      ]);
    },
    LONG,
  );

  it(
    "reads hover answers, locations and their limits",
    async () => {
      const plain = workspace([server("plain", ["--references", "150"])], { "a.c": "int a;\n" });
      const file = join(plain.root, "a.c");
      const where = { path: "a.c", line: 1, character: 5 };
      expect(await plain.run({ action: "definition", ...where })).toEqual({ content: `# 1 个 definition 结果\n- ${file}:1:5-1:6`, isError: false });
      const refs = await plain.run({ action: "references", ...where });
      const lines = refs.content.split("\n");
      expect(lines).toHaveLength(102);
      expect([lines[0], lines[1], lines[100], lines[101]]).toEqual([
        "# 150 个 references 结果",
        `- ${file}:1:3-1:4`,
        `- ${file}:100:3-100:4`,
        "...（共 150 个，仅显示前 100）",
      ]);

      const cases: [string[], string, string, boolean][] = [
        [["--hover", "array"], "hover", "let x: number\n\ndoc", false],
        [["--hover", "none"], "hover", "（光标位置无悬停信息）", false],
        [["--hover", "error"], "hover", "hover 失败：LSP textDocument/hover: hover broke (code -32603)", true],
        [["--definition", "none"], "definition", "（无 definition 结果）", false],
        [["--references", "0"], "references", "（无 references 结果）", false],
      ];
      const results = await Promise.all(
        cases.map(([flags, action]) => workspace([server(flags.join(""), flags)], { "a.c": "x\n" }).run({ action, ...where })),
      );
      expect(results).toEqual(cases.map(([, , content, isError]) => ({ content, isError })));
    },
    LONG,
  );

  it(
    "lists diagnostics with their severity and source, and says when there are none",
    async () => {
      const published = [
        { range: { start: { line: 2, character: 4 }, end: { line: 2, character: 5 } }, message: "expected ';'" },
        { range: { start: { line: 0, character: 0 } }, severity: 2, source: "cc", message: "unused" },
        { severity: 9, message: "odd" },
      ];
      const { root, run } = workspace([server("diag", ["--diagnostics", JSON.stringify(published)])], { "a.c": "x\n" });
      const file = join(root, "a.c");
      expect(await run({ action: "diagnostics", path: "a.c" })).toEqual({
        content: [`# ${file} · 3 个 diagnostic`, "- 3:5 error  expected ';'", "- 1:1 warning [cc] unused", "- ?:? ?  odd"].join("\n"),
        isError: false,
      });
      const quiet = workspace([server("quiet", [])], { "a.c": "x\n" });
      expect(await quiet.run({ action: "diagnostics", path: "a.c" })).toEqual({
        content: `# ${join(quiet.root, "a.c")}\n\n（无 diagnostics — 等待 server 推送，或文件无错误）`,
        isError: false,
      });
    },
    LONG,
  );

  it(
    "the first diagnostics call waits for a server that publishes seconds after the open",
    async () => {
      const published = [{ range: { start: { line: 0, character: 0 } }, severity: 1, message: "late" }];
      const late = workspace([server("late", ["--diagnostics", JSON.stringify(published), "--diagnostics-delay", "2.5"])], { "a.c": "x\n" });
      // The tool with its own bound, as the engine makes it.
      const locator = { ensureWorkdir: () => Promise.resolve(late.root) } as unknown as WorkdirLocator;
      const tool = createLspTool(locator, { manager: () => late.manager });
      const events: ToolEvent[] = [];
      for await (const e of tool.call({ action: "diagnostics", path: "a.c" }, toolContext({ files: workdirFiles(locator, "conv_1") }))) events.push(e);
      expect(events).toEqual([{ type: "final", content: `# ${join(late.root, "a.c")} · 1 个 diagnostic\n- 1:1 error  late`, isError: false }]);
    },
    LONG,
  );

  it(
    "cuts 250 flat symbols at 200 and lists a tree of 250 whole",
    async () => {
      const flat = workspace([server("flat", ["--symbols", "flat:250"])], { "a.c": "x\n" });
      const flatLines = (await flat.run({ action: "documentSymbol", path: "a.c" })).content.split("\n");
      expect(flatLines).toHaveLength(2 + 200 + 1);
      expect(flatLines.slice(0, 4)).toEqual([`# ${join(flat.root, "a.c")}`, "", "- function sym0 @ 1:5", "- function sym1 (in outer) @ 2:5"]);
      expect(flatLines.at(-1)).toBe("...（共 250 个，仅显示前 200）");

      const tree = workspace([server("tree", ["--symbols", "tree:250"])], { "a.c": "x\n" });
      const treeLines = (await tree.run({ action: "documentSymbol", path: "a.c" })).content.split("\n");
      expect(treeLines).toHaveLength(2 + 250);
      expect(treeLines.slice(2, 5)).toEqual(["- class node0 · d0 @ 1:3", "  - method node1 @ 2:3", "  - method node2 @ 3:3"]);
      expect(treeLines.at(-1)).toBe("  - method node249 · d249 @ 250:3");

      const none = workspace([server("none", ["--symbols", "none"])], { "a.c": "x\n" });
      expect((await none.run({ action: "documentSymbol", path: "a.c" })).content).toBe(
        `# ${join(none.root, "a.c")}\n\n（server 返 0 个 symbol — 文件为空 / 不支持 documentSymbol）`,
      );
    },
    LONG,
  );

  it(
    "renames across files inside the folder and stops at the first file outside it",
    async () => {
      const files = { "a.c": "int foo = 1;\nint bar = foo;\n", "other.c": "foo();\n" };
      const changes = workspace([server("changes", [])], files);
      expect(await changes.run({ action: "rename", path: "a.c", line: 1, character: 5, new_name: " baz " })).toEqual({
        content: ['rename → "baz" 完成', "应用 2 个 edit，影响 2 个文件：", `- ${join(changes.root, "a.c")}`, `- ${join(changes.root, "other.c")}`].join("\n"),
        isError: false,
      });
      expect(readFileSync(join(changes.root, "a.c"), "utf8")).toBe("int baz = 1;\nint bar = foo;\n");
      expect(readFileSync(join(changes.root, "other.c"), "utf8")).toBe("baz();\n");

      const docChanges = workspace([server("dc", ["--rename", "documentChanges"])], files);
      expect((await docChanges.run({ action: "rename", path: "a.c", line: 2, character: 11, new_name: "qux" })).content).toBe(
        ['rename → "qux" 完成', "应用 1 个 edit，影响 1 个文件：", `- ${join(docChanges.root, "a.c")}`].join("\n"),
      );
      expect(readFileSync(join(docChanges.root, "a.c"), "utf8")).toBe("int foo = 1;\nint bar = qux;\n");
      expect(existsSync(join(docChanges.root, "made.c"))).toBe(false);

      const fileOps = workspace([server("ops", ["--rename", "fileops"])], files);
      expect(await fileOps.run({ action: "rename", path: "a.c", line: 1, character: 5, new_name: "x" })).toEqual({
        content: 'rename → "x"：server 未返任何 edit（光标位置可能不是可重命名符号）',
        isError: false,
      });
      expect(readFileSync(join(fileOps.root, "a.c"), "utf8")).toBe(files["a.c"]);

      const outside = workspace([server("out", ["--rename", "outside"])], files);
      const victim = join(`${outside.root}-outside`, "victim.c");
      mkdirSync(join(victim, ".."), { recursive: true });
      writeFileSync(victim, "foo\n");
      expect(await outside.run({ action: "rename", path: "a.c", line: 1, character: 5, new_name: "y" })).toEqual({
        content: `rename → "y" 失败：拒应用：edit 涉及 workspace 外文件 ${victim}`,
        isError: true,
      });
      expect(readFileSync(join(outside.root, "a.c"), "utf8")).toBe("int y = 1;\nint bar = foo;\n");
      expect(readFileSync(join(outside.root, "other.c"), "utf8")).toBe("y();\n");
      expect(readFileSync(victim, "utf8")).toBe("foo\n");

      const broken = workspace([server("err", ["--rename", "error"])], files);
      expect(await broken.run({ action: "rename", path: "a.c", line: 1, character: 5, new_name: "z" })).toEqual({
        content: "rename 失败：LSP textDocument/rename: cannot rename here (code -32603)",
        isError: true,
      });
    },
    LONG,
  );

  it(
    "formats by writing the server's edits, keeping the file's CRLF line breaks",
    async () => {
      const log = join(base, uniqueId("fmt"));
      const upper = workspace([server("upper", ["--log", log])], { "a.c": "a\r\nb\r\n" });
      expect(await upper.run({ action: "formatting", path: "a.c", tab_size: 4, insert_spaces: false })).toEqual({
        content: `# ${join(upper.root, "a.c")}\n\n应用 1 个 TextEdit 完成格式化`,
        isError: false,
      });
      expect(readFileSync(join(upper.root, "a.c"), "utf8")).toBe("A\r\nb\r\n");
      expect(readServerLog(log).at(-1)?.params?.options).toEqual({ tabSize: 4, insertSpaces: false });

      const twice = workspace([server("insert2", ["--formatting", "insert2"])], { "a.c": "a\n" });
      expect((await twice.run({ action: "formatting", path: "a.c" })).content).toContain("应用 2 个 TextEdit 完成格式化");
      expect(readFileSync(join(twice.root, "a.c"), "utf8")).toBe("YXa\n");

      const none = workspace([server("fmtnone", ["--formatting", "none"])], { "a.c": "a\n" });
      expect(await none.run({ action: "formatting", path: "a.c" })).toEqual({
        content: `# ${join(none.root, "a.c")}\n\n（server 返 0 个 edit — 文件已经是规范格式或 server 不支持 formatting）`,
        isError: false,
      });
    },
    LONG,
  );

  it(
    "opens, renames and formats no file through a link that leads out of the folder; a link inside works",
    async () => {
      const { root, run } = workspace([server("links", [])], { "a.c": "int foo = 1;\nint bar = foo;\n" });
      const victim = join(`${root}-outside`, "victim.c");
      mkdirSync(join(victim, ".."), { recursive: true });
      writeFileSync(victim, "foo();\n");
      symlinkSync(victim, join(root, "ln.c"));
      symlinkSync(victim, join(root, "other.c"));
      symlinkSync("a.c", join(root, "in.c"));
      for (const action of ["hover", "formatting"]) {
        expect(await run({ action, path: "ln.c", line: 1, character: 1 })).toEqual({ content: "路径越界或不合法: ln.c", isError: true });
      }
      // The rename's second file is the link: the edit stops there.
      expect(await run({ action: "rename", path: "a.c", line: 1, character: 5, new_name: "y" })).toEqual({
        content: `rename → "y" 失败：拒应用：edit 涉及 workspace 外文件 ${join(root, "other.c")}`,
        isError: true,
      });
      expect(readFileSync(victim, "utf8")).toBe("foo();\n");
      expect(readFileSync(join(root, "a.c"), "utf8")).toBe("int y = 1;\nint bar = foo;\n");
      expect(await run({ action: "hover", path: "in.c", line: 1, character: 1 })).toEqual({ content: "hover at 0:0", isError: false });
    },
    LONG,
  );

  it(
    "languages and workspaceSymbol with no candidate, and with a failing one among them",
    async () => {
      const marked = (s: ScopedLspServer) => ({ ...s, config: { ...s.config, workspaceMarkers: ["build.marker"] } });
      const empty = workspace([marked(server("m", []))]);
      expect(await empty.run({ action: "languages" })).toEqual({
        content: [
          `# Workspace: ${empty.root}`,
          "",
          "未识别到受支持语言的标记文件，也没装含 LSP 配置的 plugin。",
          "",
          "装 plugin 方法：把 plugin 目录放到 `<documents>/kelvro/plugins/<name>/`",
          "内置支持：TypeScript / Python / Rust / Go",
        ].join("\n"),
        isError: false,
      });
      expect(await empty.run({ action: "workspaceSymbol", query: "foo" })).toEqual({
        content: "workspace 未识别到任何 LSP server，先 action=languages 自检",
        isError: true,
      });
      expect(await empty.run({ action: "workspaceSymbol", query: " " })).toEqual({ content: "workspaceSymbol 需要 query 字符串", isError: true });

      vi.spyOn(console, "warn").mockImplementation(() => {});
      const servers = [
        marked(server("good", ["--workspace-symbols", "2"], { displayName: "Good LS" })),
        server("bad", ["--workspace-symbols", "error"]),
        { ...server("gone", []), config: { command: "kelvro-no-such-ls", installHint: "apt install gone-ls" } },
        server("many", ["--workspace-symbols", "120"]),
      ];
      const mixed = workspace(servers, { "build.marker": "" });
      const symbols = await mixed.run({ action: "workspaceSymbol", query: "foo" });
      const lines = symbols.content.split("\n");
      expect(symbols.isError).toBe(false);
      expect(lines.slice(0, 6)).toEqual([
        '# workspaceSymbol "foo" · 122 个匹配',
        "",
        "## tests:good",
        `- variable foo0 (mod) — ${join(mixed.root, "ws.c")}:1:1`,
        `- variable foo1 — ${join(mixed.root, "ws.c")}:2:1`,
        "",
      ]);
      expect(lines[6]).toBe("## tests:many");
      expect(lines.at(-1)).toBe("...（tests:many 共 120 个，仅显示前 100）");
      expect(lines).toHaveLength(6 + 1 + 100 + 1);

      expect(await mixed.run({ action: "languages" })).toEqual({
        content: [
          `# Workspace: ${mixed.root}`,
          "",
          "识别到 4 个候选 server：",
          `- ✓ Good LS（tests:good，command: ${PYTHON}）`,
          `- ✓ bad（tests:bad，command: ${PYTHON}）`,
          "- ✗ gone（tests:gone）：启动失败",
          "  安装提示：`apt install gone-ls`",
          `- ✓ many（tests:many，command: ${PYTHON}）`,
        ].join("\n"),
        isError: false,
      });
    },
    LONG,
  );

  it(
    "every host call of every action names the working folder",
    async () => {
      const seen: HostCall[] = [];
      const recording = recordingHostFiles(seen);
      const plain = server("rec", ["--workspace-symbols", "1"]);
      const marked = { ...plain, config: { ...plain.config, workspaceMarkers: ["build.marker"] } };
      const files = { "a.c": "int foo = 1;\nint bar = foo;\n", "other.c": "foo();\n", "b.c": "b\n", "build.marker": "" };
      const { root, run } = workspace([marked], files, recording);
      // Each action that touches a file: the marker looked for, the document read, the edits read and written.
      const steps: [Record<string, unknown>, string[]][] = [
        [{ action: "languages" }, ["exists"]],
        [{ action: "workspaceSymbol", query: "foo" }, ["exists"]],
        [{ action: "hover", path: "a.c", line: 1, character: 1 }, ["readTextFile"]],
        [{ action: "diagnostics", path: "b.c" }, ["readTextFile"]],
        [{ action: "rename", path: "a.c", line: 1, character: 5, new_name: "baz" }, ["readTextFile", "writeTextFile", "readTextFile", "writeTextFile"]],
        [{ action: "formatting", path: "b.c" }, ["readTextFile", "writeTextFile"]],
      ];
      for (const [input, calls] of steps) {
        const before = seen.length;
        const out = await run(input);
        expect(out.isError, `${String(input.action)}: ${out.content}`).toBe(false);
        expect(seen.slice(before).map((s) => s.call), String(input.action)).toEqual(calls);
      }
      expect(readFileSync(join(root, "other.c"), "utf8")).toBe("baz();\n");
      expect(readFileSync(join(root, "b.c"), "utf8")).toBe("A\n");
      expect(seen.filter((s) => s.workdir !== root)).toEqual([]);
    },
    LONG,
  );

  it(
    "a server that does not start names itself and its install hint",
    async () => {
      vi.spyOn(console, "warn").mockImplementation(() => {});
      const gone = { ...server("gone", []), config: { command: "kelvro-no-such-ls", extensionToLanguage: { ".c": "c" }, displayName: "Gone LS", installHint: "apt install gone-ls" } };
      const { run } = workspace([gone], { "a.c": "x\n" });
      expect(await run({ action: "hover", path: "a.c", line: 1, character: 1 })).toEqual({
        content: "LSP server (Gone LS) 启动失败。\n安装提示：`apt install gone-ls`\n若已装，请在「设置 → LSP 服务器」指定可执行路径，或检查 plugin 配置。",
        isError: true,
      });
    },
    LONG,
  );
});
