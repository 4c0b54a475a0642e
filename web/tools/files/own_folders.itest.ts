// The home folder chosen as the working folder holds the application's own folders
// (its database, its rules, its cache and state): no tool that reads shows what is in
// them. This file talks to a kelvro-headless of its own, whose whole home folder it
// grants, so the other files' hosts keep their narrower scope.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { skipReason } from "../../test/hosts";
import { ownHost } from "../../test/own_host";
import type { ToolOutcome } from "./itest_harness";

vi.hoisted(() => {
  // The setup file connected the platform to the shared host; this file loads it anew.
  vi.resetModules();
});

vi.mock("../../platform/ipc", async () => (await import("../../test/own_host")).ownHostIpc("headless-own-folders", "kelvro-web-own-folders-"));

const { integrationHosts } = await import("../../test/hosts");
const enabled = integrationHosts() !== null;

/** A text only the planted files hold, so a search that finds it found one of them. */
const SECRET = "只在应用自己的文件里";

describe.skipIf(!enabled)(`the application's own folders, with the home folder as the working folder${skipReason()}`, () => {
  let home = "";
  let run: (name: string, input: Record<string, unknown>) => Promise<ToolOutcome>;
  const planted = ["config/com.kelvro.app/kelvro.db", "data/com.kelvro.app/permissions.json", "cache/com.kelvro.app/page.txt", "state/com.kelvro.app/session.txt"];

  beforeAll(async () => {
    // (The host starts, and names its home folder, once the platform is first loaded.)
    const { invoke } = await import("../../platform/ipc");
    if (!ownHost) throw new Error("this file's host did not start");
    home = ownHost.home;
    for (const file of planted) {
      mkdirSync(join(home, file, ".."), { recursive: true });
      writeFileSync(join(home, file), `${SECRET} ${file}\n`);
    }
    writeFileSync(join(home, "notes.txt"), "用户自己的笔记\n");
    await invoke("workdir_allow_path", { path: home });
    const { fileToolHarness } = await import("./itest_harness");
    run = fileToolHarness(undefined, home).run;
  });
  afterAll(async () => {
    await ownHost?.stop();
  });

  it.each(planted)("read_file %s is refused", async (file) => {
    expect(await run("read_file", { path: file })).toEqual({ text: `路径无效或越界:${file}(必须是 conv dir 内的相对路径)`, isError: true });
  });

  it("no listing, glob or search shows what is in them; the rest of the home folder reads as before", async () => {
    expect(await run("list_files", { path: "config/com.kelvro.app" })).toEqual({ text: "路径无效或越界:config/com.kelvro.app", isError: true });
    const listed = await run("list_files", { recursive: true });
    expect(listed.isError).toBe(false);
    // The folders are named where they lie, and nothing in them.
    expect(listed.text).toContain("- dir: config/com.kelvro.app/");
    expect(listed.text).toContain("- file: notes.txt");
    for (const file of planted) expect(listed.text).not.toContain(file);
    const found = await run("find_files", { glob: "**/*.{db,json,txt}" });
    expect(found.text).toContain("- notes.txt");
    for (const file of planted) expect(found.text).not.toContain(file);
    expect((await run("grep_files", { pattern: SECRET })).text).toMatch(/^Found 0 files/);
    expect((await run("grep_files", { pattern: SECRET, path: "data/com.kelvro.app" })).text).toBe("path 无效或越界:data/com.kelvro.app");
    expect(await run("read_file", { path: "notes.txt" })).toEqual({ text: "     1→用户自己的笔记\n     2→", isError: false });
  });

  it("a file handed over by its absolute path is not read from them either", async () => {
    const { workdirFiles } = await import("../../engine/workdir_files");
    const { FixedLocator } = await import("./itest_harness");
    const files = workdirFiles(new FixedLocator(join(home, "Documents")), "conv-own");
    for (const file of planted) {
      await expect(files.outsideWorkdir.readFile(join(home, file))).rejects.toThrow(
        `path not allowed by the scope of the main window: ${join(home, file)}`,
      );
    }
    expect(new TextDecoder().decode(await files.outsideWorkdir.readFile(join(home, "notes.txt")))).toBe("用户自己的笔记\n");
  });
});
