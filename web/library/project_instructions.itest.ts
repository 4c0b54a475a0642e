// Project instructions read through the real host's file and path services,
// with its file scope (above a chosen working folder only the instruction files may be read).
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { invoke, path } from "../platform";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { uniqueId } from "../test/unique_id";
import {
  loadProjectInstructions,
  PROJECT_INSTRUCTION_MAX_BYTES,
  PROJECT_INSTRUCTION_TRUNCATED_NOTE,
} from "./project_instructions";

const enabled = integrationHosts() !== null;
const NOTE = `\n\n${PROJECT_INSTRUCTION_TRUNCATED_NOTE}`;
const bytes = (text: string) => Buffer.byteLength(text, "utf8");

let root = "";

/** A fresh folder tree under the documents folder's "kelvro" folder, with the files written in it. */
function tree(folders: string[], files: Record<string, string> = {}): string {
  const base = join(root, uniqueId("pi"));
  for (const folder of folders) mkdirSync(join(base, folder), { recursive: true });
  for (const [file, text] of Object.entries(files)) writeFileSync(join(base, file), text);
  return base;
}

describe.skipIf(!enabled)(`project instructions through the host${skipReason()}`, () => {
  beforeAll(async () => {
    requireHosts();
    root = join(await path.documentDir(), "kelvro", "project-instructions");
    mkdirSync(root, { recursive: true });
  });

  it.each<[string, string[], Record<string, string>, string, string | null]>([
    ["prefers KELVRO.md over AGENTS.md in one folder", ["w"], { "w/KELVRO.md": "K", "w/AGENTS.md": "A" }, "w", "w/KELVRO.md"],
    ["takes the nearer AGENTS.md over a KELVRO.md one folder up", ["p/w"], { "p/w/AGENTS.md": "A", "p/KELVRO.md": "K" }, "p/w", "p/w/AGENTS.md"],
    ["finds a file three folders up", ["a/b/c/w"], { "a/KELVRO.md": "up three" }, "a/b/c/w", "a/KELVRO.md"],
    ["never finds a file four folders up", ["a/b/c/d/w"], { "a/KELVRO.md": "up four" }, "a/b/c/d/w", null],
    ["finds nothing without a file", ["w"], {}, "w", null],
  ])("%s", async (_label, folders, files, workdir, expected) => {
    const base = tree(folders, files);
    const found = await loadProjectInstructions(join(base, workdir));
    if (expected === null) {
      expect(found).toBeNull();
    } else {
      expect(found).toEqual({ path: join(base, expected), content: files[expected], truncated: false });
    }
  });

  it.each<[string, string, (content: string) => void]>([
    [
      "400 short lines keep 300",
      Array.from({ length: 400 }, (_, i) => `第 ${i + 1} 行`).join("\n"),
      (content) => {
        expect(content).toBe(Array.from({ length: 300 }, (_, i) => `第 ${i + 1} 行`).join("\n") + NOTE);
      },
    ],
    [
      "30000 bytes in 100 lines keep whole lines within 25000 bytes",
      Array.from({ length: 100 }, (_, i) => String(i % 10).repeat(299)).join("\n") + "\n",
      (content) => {
        const kept = content.slice(0, -NOTE.length);
        expect(content.endsWith(NOTE)).toBe(true);
        expect(bytes(kept)).toBeLessThanOrEqual(PROJECT_INSTRUCTION_MAX_BYTES);
        const lines = kept.split("\n");
        expect(lines).toHaveLength(83);
        lines.forEach((line, i) => expect(line).toBe(String(i % 10).repeat(299)));
      },
    ],
    [
      "one 40000-byte line keeps its first 25000 bytes",
      "x".repeat(40000),
      (content) => expect(content).toBe("x".repeat(PROJECT_INSTRUCTION_MAX_BYTES) + NOTE),
    ],
    [
      "a line of Chinese text crossing the limit is cut between characters",
      "a" + "中".repeat(9000),
      (content) => {
        // 1 + 3 × 8333 = 25000 bytes: the next character would cross the limit.
        expect(content).toBe("a" + "中".repeat(8333) + NOTE);
      },
    ],
    [
      "a text within both limits stays whole",
      Array.from({ length: 300 }, () => "短").join("\n"),
      (content) => expect(content).toBe(Array.from({ length: 300 }, () => "短").join("\n")),
    ],
  ])("%s", async (_label, text, check) => {
    const base = tree(["w"], { "w/KELVRO.md": text });
    const found = await loadProjectInstructions(join(base, "w"));
    expect(found).not.toBeNull();
    check(found!.content);
    expect(found!.truncated).toBe(found!.content.endsWith(NOTE));
  });

  it("reads an edited file anew at the next call", async () => {
    const base = tree(["w"], { "w/AGENTS.md": "第一版" });
    const workdir = join(base, "w");
    expect((await loadProjectInstructions(workdir))?.content).toBe("第一版");
    writeFileSync(join(workdir, "AGENTS.md"), "第二版");
    expect((await loadProjectInstructions(workdir))?.content).toBe("第二版");
    writeFileSync(join(workdir, "KELVRO.md"), "新建的");
    expect(await loadProjectInstructions(workdir)).toMatchObject({ path: join(workdir, "KELVRO.md"), content: "新建的" });
  });

  it("finds the KELVRO.md at a repository's root above a chosen working folder, while the rest of those folders stays closed", async () => {
    const { home } = requireHosts();
    const repo = join(home, uniqueId("chosen"), "repo");
    const workdir = join(repo, "packages", "w");
    mkdirSync(workdir, { recursive: true });
    writeFileSync(join(repo, "KELVRO.md"), "仓库根的指令");
    writeFileSync(join(repo, "notes.txt"), "别的文件");
    await invoke("workdir_allow_path", { path: workdir });
    expect(await loadProjectInstructions(workdir)).toEqual({ path: join(repo, "KELVRO.md"), content: "仓库根的指令", truncated: false });
    // Only those names may be read up there, and only read.
    await expect(invoke("plugin:fs|read_text_file", { path: join(repo, "notes.txt") })).rejects.toMatch(/not allowed by the scope/);
    await expect(invoke("plugin:fs|write_text_file", { path: join(repo, "KELVRO.md"), contents: "改" })).rejects.toMatch(/not allowed by the scope/);

    writeFileSync(join(workdir, "AGENTS.md"), "授权范围之内");
    expect(await loadProjectInstructions(workdir)).toEqual({ path: join(workdir, "AGENTS.md"), content: "授权范围之内", truncated: false });
  });
});
