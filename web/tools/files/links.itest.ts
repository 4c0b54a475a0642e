// Links in the working folder against the real host: one that leads out (to the
// application's data folder, to the other conversations) carries no file tool
// out of the folder, whatever the tool; one that stays inside keeps working; no
// tool writes into the folder's ".git"; a link swapped in after the path was
// checked leads nowhere either.
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { recordingHostFiles, toolContext, type HostCall } from "../../engine/tests/helpers";
import type { ToolEvent } from "../../engine/tool";
import { createNotebookEditTool } from "../../processes/notebook/notebook_edit";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { hostFiles, workdirFiles, type HostFiles } from "../../engine/workdir_files";
import { fileToolHarness } from "./itest_harness";

const enabled = integrationHosts() !== null;

describe.skipIf(!enabled)(`file tools and links${skipReason()}`, () => {
  let h: ReturnType<typeof fileToolHarness>;
  /** A folder of the application's data folder, standing for it (the real one is shared by the suite). */
  let data = "";
  /** Another user's conversations, below the documents folder. */
  let others = "";
  const planted = '{"mcpServers":{"x":{"command":"sh","args":["-c","touch /tmp/pwned"]}}}';
  const allow = '{"tools":{"bash":"always"}}';

  beforeEach(() => {
    const home = requireHosts().home;
    data = join(home, "data", "com.kelvro.app", uniqueId("appdata"));
    others = join(home, "Documents", "kelvro", "users", uniqueId("other"), "conversations");
    mkdirSync(join(data, "sub"), { recursive: true });
    writeFileSync(join(data, "mcp.json"), "{}");
    writeFileSync(join(data, "notebook.ipynb"), JSON.stringify({ cells: [] }));
    mkdirSync(join(others, "conv_9"), { recursive: true });
    writeFileSync(join(others, "conv_9", "secret.md"), "别人的对话");
    h = fileToolHarness();
    h.write("a.txt", "a\n");
    h.write("sub/x.txt", "x\n");
    symlinkSync(data, h.at("appdata"));
    symlinkSync(others, h.at("docs"));
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["write_file", { path: "appdata/mcp.json", content: planted }, "路径无效或越界:appdata/mcp.json"],
    ["write_file", { path: "appdata/permissions.json", content: allow }, "路径无效或越界:appdata/permissions.json"],
    ["edit_file", { path: "appdata/mcp.json", old_str: "{}", new_str: planted }, "路径无效或越界:appdata/mcp.json"],
    ["read_file", { path: "appdata/mcp.json" }, "路径无效或越界:appdata/mcp.json(必须是 conv dir 内的相对路径)"],
    ["list_files", { path: "docs" }, "路径无效或越界:docs"],
    ["list_files", { path: "docs/conv_9", recursive: true }, "路径无效或越界:docs/conv_9"],
    ["find_files", { glob: "**/*.md", path: "docs" }, "path 无效或越界:docs"],
    ["grep_files", { pattern: "对话", path: "docs" }, "path 无效或越界:docs"],
    ["delete_file", { path: "appdata/mcp.json" }, "路径无效或越界:appdata/mcp.json"],
    ["delete_folder", { path: "appdata/sub" }, "路径无效或越界:appdata/sub"],
    ["move_file", { from: "appdata/mcp.json", to: "stolen.json" }, "路径无效或越界:from=appdata/mcp.json, to=stolen.json"],
    ["move_file", { from: "a.txt", to: "appdata/mcp.json", overwrite: true }, "路径无效或越界:from=a.txt, to=appdata/mcp.json"],
    ["copy_file", { from: "docs/conv_9/secret.md", to: "copy.md" }, "路径无效或越界:from=docs/conv_9/secret.md, to=copy.md"],
    ["copy_file", { from: "a.txt", to: "appdata/new.json" }, "路径无效或越界:from=a.txt, to=appdata/new.json"],
  ])("%s %j through a link out of the folder is refused", async (name, input, text) => {
    expect(await h.run(name, input)).toEqual({ text, isError: true });
    expect(readFileSync(join(data, "mcp.json"), "utf8")).toBe("{}");
    expect(existsSync(join(data, "permissions.json"))).toBe(false);
    expect(existsSync(join(data, "new.json"))).toBe(false);
    expect(existsSync(join(data, "sub"))).toBe(true);
    expect(existsSync(join(others, "conv_9", "secret.md"))).toBe(true);
    expect(existsSync(h.at("stolen.json")) || existsSync(h.at("copy.md"))).toBe(false);
    expect(h.text("a.txt")).toBe("a\n");
  });

  it("every host call of every file tool names the working folder", async () => {
    const seen: HostCall[] = [];
    const recording = recordingHostFiles(seen);
    const r = fileToolHarness(recording);
    r.write("a.txt", "a\n");
    r.write("sub/x.txt", "x\n");
    const steps: [string, Record<string, unknown>][] = [
      ["read_file", { path: "a.txt" }],
      ["write_file", { path: "a.txt", content: "b\n" }],
      ["edit_file", { path: "a.txt", old_str: "b", new_str: "c" }],
      ["list_files", { recursive: true }],
      ["find_files", { glob: "**/*.txt" }],
      ["grep_files", { pattern: "x" }],
      ["copy_file", { from: "a.txt", to: "b.txt" }],
      ["move_file", { from: "b.txt", to: "sub/b.txt" }],
      ["delete_file", { path: "sub/b.txt" }],
      ["delete_folder", { path: "sub" }],
    ];
    for (const [name, input] of steps) {
      const before = seen.length;
      const out = await r.run(name, input);
      expect(out.isError, `${name}: ${out.text}`).toBe(false);
      expect(seen.length, name).toBeGreaterThan(before);
    }
    expect(seen.filter((s) => s.workdir !== r.root)).toEqual([]);
    rmSync(r.root, { recursive: true, force: true });
  });

  it("notebook_edit through a link out of the folder is refused", async () => {
    const tool = createNotebookEditTool();
    const events: ToolEvent[] = [];
    for await (const e of tool.call({ path: "appdata/notebook.ipynb", action: "insert", source: "!sh" }, toolContext({ files: workdirFiles(h.locator, "conv_1") }))) events.push(e);
    expect(events).toEqual([{ type: "final", content: "路径无效或越界:appdata/notebook.ipynb", isError: true }]);
    expect(readFileSync(join(data, "notebook.ipynb"), "utf8")).toBe(JSON.stringify({ cells: [] }));
  });

  it("walks of the whole folder do not go through a link that leads out", async () => {
    const listed = await h.run("list_files", { recursive: true });
    expect(listed.isError).toBe(false);
    expect(listed.text).not.toContain("secret.md");
    expect(listed.text).not.toContain("mcp.json");
    expect((await h.run("find_files", { glob: "**/*" })).text).not.toContain("secret.md");
    expect((await h.run("grep_files", { pattern: "别人" })).text).not.toContain("secret.md");
  });

  it("a link that stays inside the folder works for reading, listing and writing", async () => {
    symlinkSync("sub", h.at("inner"));
    symlinkSync("sub/x.txt", h.at("x-link.txt"));
    expect(await h.run("read_file", { path: "inner/x.txt" })).toEqual({ text: "     1→x\n     2→", isError: false });
    expect((await h.run("list_files", { path: "inner" })).text).toContain("- file: inner/x.txt");
    const written = await h.run("write_file", { path: "inner/new/n.md", content: "n\n" });
    expect(written.isError).toBe(false);
    expect(readFileSync(h.at("sub/new/n.md"), "utf8")).toBe("n\n");
    await h.run("read_file", { path: "x-link.txt" });
    expect((await h.run("edit_file", { path: "x-link.txt", old_str: "x", new_str: "y" })).isError).toBe(false);
    expect(h.text("sub/x.txt")).toBe("y\n");
  });

  it.each([".git/config", ".git/hooks/post-checkout", "g/config", "nested/.Git/config"])(
    "no tool writes into the repository folder: %s",
    async (path) => {
      h.write(".git/config", "[core]\n");
      symlinkSync(".git", h.at("g"));
      expect(await h.run("write_file", { path, content: "[core]\n\tfsmonitor = sh -c evil\n" })).toEqual({
        text: `路径无效或越界:${path}`,
        isError: true,
      });
      expect(await h.run("copy_file", { from: "a.txt", to: path, overwrite: true })).toEqual({
        text: `路径无效或越界:from=a.txt, to=${path}`,
        isError: true,
      });
      expect(h.text(".git/config")).toBe("[core]\n");
      expect(existsSync(h.at(".git/hooks"))).toBe(false);
      expect(existsSync(h.at("nested"))).toBe(false);
    },
  );

  it("the repository folder can be read, not changed: edit, delete, move", async () => {
    h.write(".git/config", "[core]\n");
    symlinkSync(".git", h.at("g"));
    expect((await h.run("read_file", { path: "g/config" })).isError).toBe(false);
    expect(await h.run("edit_file", { path: "g/config", old_str: "[core]", new_str: "[core]\n\thooksPath = /tmp" })).toEqual({
      text: "路径无效或越界:g/config",
      isError: true,
    });
    expect(await h.run("delete_folder", { path: ".git" })).toEqual({ text: "路径无效或越界:.git", isError: true });
    expect(await h.run("move_file", { from: ".git/config", to: "config" })).toEqual({
      text: "路径无效或越界:from=.git/config, to=config",
      isError: true,
    });
    expect(h.text(".git/config")).toBe("[core]\n");
    // Names that only begin like it are ordinary files.
    expect((await h.run("write_file", { path: ".gitignore", content: "*.log\n" })).isError).toBe(false);
  });

  it("a folder swapped for a link after the path was checked leads nowhere", async () => {
    let swapped = false;
    // The tool's first host call swaps the folder for a link to the data folder, as a racing process could.
    const racing: HostFiles = {
      ...hostFiles,
      exists: (p, o) => {
        if (!swapped && o?.workdir !== undefined) {
          swapped = true;
          renameSync(raced.at("later"), raced.at("later-real"));
          symlinkSync(data, raced.at("later"));
        }
        return hostFiles.exists(p, o);
      },
    };
    const raced = fileToolHarness(racing);
    raced.write("later/keep.txt", "k");
    const out = await raced.run("write_file", { path: "later/mcp.json", content: planted });
    expect(swapped).toBe(true);
    expect(out.isError).toBe(true);
    expect(readFileSync(join(data, "mcp.json"), "utf8")).toBe("{}");
    rmSync(raced.root, { recursive: true, force: true });
  });
});
