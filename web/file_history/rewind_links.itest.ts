// The file history against the real host when tracked files are replaced by links:
// nothing is written, deleted, backed up or diffed through a link. A rewind replaces a
// link that stands in a file's place by the file itself and leaves a path that a
// folder link leads through alone; backups and diffs read neither, so what a link
// names never reaches the backups folder or the rewind dialog.
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it, vi } from "vitest";
import { DbHandle } from "../shell/db/handle";
import { conversations } from "../shell/db/schema";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { uniqueId } from "../test/unique_id";
import { getFileHistory } from ".";

const enabled = integrationHosts() !== null;

describe.skipIf(!enabled)(`rewind and links${skipReason()}`, () => {
  it("replaces a link in a file's place, removes a link itself, and writes nothing through a folder link", async () => {
    const home = requireHosts().home;
    const conv = uniqueId("conv");
    await DbHandle.insert(conversations).values({ id: conv, createdAt: 1, updatedAt: 1 });
    const workdir = join(home, "Documents", "kelvro", "fh-links-itest", conv);
    // Stands for the application's data folder (the real one is shared by the suite).
    const data = join(home, "data", "com.kelvro.app", uniqueId("appdata"));
    mkdirSync(join(data, "sub"), { recursive: true });
    writeFileSync(join(data, "mcp.json"), "{}");
    writeFileSync(join(data, "other.txt"), "other");
    writeFileSync(join(data, "sub", "victim.txt"), "victim");
    const at = (p: string) => join(workdir, p);
    mkdirSync(at("sub"), { recursive: true });
    writeFileSync(at("cfg.json"), '{"v":1}');
    writeFileSync(at("sub/victim.txt"), "mine");

    const history = await getFileHistory(conv, workdir);
    await history.makeSnapshot("m1");
    // The turn changes cfg.json and sub/victim.txt and creates new.txt.
    for (const p of ["cfg.json", "sub/victim.txt", "new.txt"]) await history.trackEdit(at(p));
    writeFileSync(at("cfg.json"), '{"v":2}');
    writeFileSync(at("sub/victim.txt"), "changed");
    writeFileSync(at("new.txt"), "new");
    await history.makeSnapshot("m2");

    // Before the rewind, the files are swapped for links into the data folder.
    rmSync(at("cfg.json"));
    symlinkSync(join(data, "mcp.json"), at("cfg.json"));
    rmSync(at("new.txt"));
    symlinkSync(join(data, "other.txt"), at("new.txt"));
    renameSync(at("sub"), at("sub-real"));
    symlinkSync(join(data, "sub"), at("sub"));

    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const changed = await history.rewind("m1");
    expect(changed).toEqual(["cfg.json", "new.txt"]);
    expect(warn).toHaveBeenCalledWith("[FileHistory] 回退跳过经由链接的路径: sub/victim.txt");

    // Nothing of the data folder was written or deleted.
    expect(readFileSync(join(data, "mcp.json"), "utf8")).toBe("{}");
    expect(readFileSync(join(data, "other.txt"), "utf8")).toBe("other");
    expect(readFileSync(join(data, "sub", "victim.txt"), "utf8")).toBe("victim");
    // The file is back as a file of its own; the planted link is gone.
    expect(lstatSync(at("cfg.json")).isSymbolicLink()).toBe(false);
    expect(readFileSync(at("cfg.json"), "utf8")).toBe('{"v":1}');
    expect(lstatSync(at("new.txt"), { throwIfNoEntry: false })).toBeUndefined();
    // The folder link stays as it is.
    expect(readlinkSync(at("sub"))).toBe(join(data, "sub"));
  });

  it("backs up and diffs no file through a link, while the files of the folder itself go on as before", async () => {
    const home = requireHosts().home;
    const conv = uniqueId("conv");
    await DbHandle.insert(conversations).values({ id: conv, createdAt: 1, updatedAt: 1 });
    const workdir = join(home, "Documents", "kelvro", "fh-links-itest", conv);
    const backups = join(home, "data", "com.kelvro.app", "kelvro", "file-history", conv);
    const data = join(home, "data", "com.kelvro.app", uniqueId("appdata"));
    mkdirSync(join(data, "sub"), { recursive: true });
    writeFileSync(join(data, "mcp.json"), "SECRET-1\nSECRET-2\n");
    writeFileSync(join(data, "sub", "victim.txt"), "SECRET-V\n");
    writeFileSync(join(data, "sub", "new.txt"), "SECRET-N\n");
    const at = (p: string) => join(workdir, p);
    mkdirSync(at("sub"), { recursive: true });
    writeFileSync(at("cfg.json"), '{"v":1}\n');
    writeFileSync(at("sub/victim.txt"), "mine\n");
    writeFileSync(at("plain.txt"), "p1\n");

    const history = await getFileHistory(conv, workdir);
    await history.makeSnapshot("m1");
    for (const p of ["cfg.json", "sub/victim.txt", "plain.txt"]) await history.trackEdit(at(p));
    writeFileSync(at("cfg.json"), '{"v":2}\n');
    writeFileSync(at("sub/victim.txt"), "changed\n");
    writeFileSync(at("plain.txt"), "p2\n");
    await history.makeSnapshot("m2");

    // The file is swapped for a link to the data folder's file, the folder for a link to the data folder.
    rmSync(at("cfg.json"));
    symlinkSync(join(data, "mcp.json"), at("cfg.json"));
    renameSync(at("sub"), at("sub-real"));
    symlinkSync(join(data, "sub"), at("sub"));
    symlinkSync(join(data, "mcp.json"), at("ln.txt"));

    // What a rewind to m1 would change: the link goes for the file's first text, the
    // path through the folder link stays as it is, the plain file is diffed by content.
    expect(await history.getDiffStats("m1")).toEqual({ filesChanged: ["cfg.json", "plain.txt"], insertions: 2, deletions: 1 });

    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const m3 = await history.makeSnapshot("m3");
    expect([...m3.trackedFileBackups.keys()]).toEqual(["plain.txt"]);
    await history.trackEdit(at("sub/new.txt"));
    await history.trackEdit(at("ln.txt"));
    expect(history.trackedFiles).toEqual(["cfg.json", "sub/victim.txt", "plain.txt"]);
    expect(warn.mock.calls.map((c) => String(c[0]))).toEqual([
      `[FileHistory] 经由链接的路径，跳过：${at("cfg.json")}`,
      `[FileHistory] 经由链接的路径，跳过：${at("sub/victim.txt")}`,
      `[FileHistory] 经由链接的路径，不 track: ${at("sub/new.txt")}`,
      `[FileHistory] 经由链接的路径，不 track: ${at("ln.txt")}`,
    ]);
    warn.mockRestore();
    // Every backup holds a text of the folder's own files, none of the data folder's.
    const saved = readdirSync(backups).map((name) => readFileSync(join(backups, name), "utf8"));
    expect(saved.sort()).toEqual(['{"v":1}\n', '{"v":2}\n', "changed\n", "mine\n", "p1\n", "p2\n"].sort());

    // A file of the folder itself is still backed up when it changes.
    writeFileSync(at("plain.txt"), "p3\n");
    const m4 = await history.makeSnapshot("m4");
    expect(m4.trackedFileBackups.get("plain.txt")?.version).toBe(3);
    expect(existsSync(join(backups, m4.trackedFileBackups.get("plain.txt")!.backupFileName!))).toBe(true);

    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(await history.rewind("m1")).toEqual(["cfg.json", "plain.txt"]);
    expect(readFileSync(at("cfg.json"), "utf8")).toBe('{"v":1}\n');
    expect(readFileSync(at("plain.txt"), "utf8")).toBe("p1\n");
    expect(readFileSync(join(data, "mcp.json"), "utf8")).toBe("SECRET-1\nSECRET-2\n");
    expect(readFileSync(join(data, "sub", "victim.txt"), "utf8")).toBe("SECRET-V\n");
  });
});
