// A rewind against the real host when tracked files were replaced by links between
// two messages: it never writes or deletes through a link. A link that stands in a
// file's place is replaced by the file itself; a path that a folder link leads
// through is left alone.
import { lstatSync, mkdirSync, readFileSync, readlinkSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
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
});
