// The settings page's view of the recorded file history and its export as a git
// bundle, over the real host, database and git.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { DbHandle, openDatabase } from "../shell/db/handle";
import { conversations, fileHistorySnapshots } from "../shell/db/schema";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { uniqueId } from "../test/unique_id";
import { getFileHistory, setFileHistoryEnabled } from ".";
import { exportConversationBundle, loadFileHistoryOverview, type HistoryWorkspaceGroup } from "./overview";

const enabled = integrationHosts() !== null;
const db = DbHandle;

const entry = (name: string | null) => ({ backupFileName: name, version: 1, backupTime: 1 });

async function conversation(values: { title?: string; workdirPath?: string | null; id?: string }): Promise<string> {
  const id = values.id ?? uniqueId("conv");
  await db.insert(conversations).values({ id, createdAt: 1, updatedAt: Date.now(), title: values.title ?? "", workdirPath: values.workdirPath ?? null });
  return id;
}

async function row(conversationId: string, messageId: string, backupsJson: string, timestamp: number) {
  await db.insert(fileHistorySnapshots).values({ conversationId, messageId, backupsJson, timestamp });
}

function git(cwd: string, ...args: string[]): string {
  return execFileSync("git", args, { cwd, encoding: "utf8" });
}

describe.skipIf(!enabled)(`the file-history overview and export${skipReason()}`, () => {
  beforeAll(async () => {
    await openDatabase();
  });
  afterEach(() => setFileHistoryEnabled(true));

  it("groups the conversations with rows by working folder, newest first", async () => {
    const folder = (name: string) => `/fh-overview/${uniqueId(name)}`;
    const [shared, older, empty] = [folder("shared"), folder("older"), folder("empty")];
    const titled = await conversation({ title: "甲", workdirPath: shared });
    const untitled = await conversation({ workdirPath: shared });
    const sandbox = await conversation({ title: "沙箱" });
    const old = await conversation({ title: "旧", workdirPath: older });
    await conversation({ title: "无行", workdirPath: empty });
    const rowless = await conversation({ title: "也无行", workdirPath: shared });
    await row(titled, "u1", JSON.stringify({ "src/a.ts": entry("x@v1"), "shared.txt": entry(null) }), 3_000);
    await row(titled, "u2", JSON.stringify({ "b.md": entry("y@v1") }), 1_000);
    await row(untitled, "u1", JSON.stringify({ "shared.txt": entry("z@v1") }), 2_000);
    await row(untitled, "u2", "{broken", 5_000);
    await row(sandbox, "u1", "null", 4_000);
    await row(old, "u1", JSON.stringify({ "z.txt": entry(null) }), 0);

    const groups = await loadFileHistoryOverview();
    const byFolder = (p: string | null): HistoryWorkspaceGroup | undefined => groups.find((g) => g.workdirPath === p);

    expect(byFolder(empty)).toBeUndefined();
    expect(byFolder(shared)).toEqual({
      workdirPath: shared,
      filesTouched: ["b.md", "shared.txt", "src/a.ts"],
      conversations: [
        { conversationId: untitled, conversationTitle: "(无标题)", snapshotCount: 2, trackedFiles: ["shared.txt"], lastSnapshotAt: 5_000 },
        { conversationId: titled, conversationTitle: "甲", snapshotCount: 2, trackedFiles: ["b.md", "shared.txt", "src/a.ts"], lastSnapshotAt: 3_000 },
      ],
    });
    expect(groups.flatMap((g) => g.conversations.map((c) => c.conversationId))).not.toContain(rowless);
    expect(byFolder(null)?.conversations).toContainEqual({
      conversationId: sandbox,
      conversationTitle: "沙箱",
      snapshotCount: 1,
      trackedFiles: [],
      lastSnapshotAt: 4_000,
    });
    expect(byFolder(older)?.conversations[0]?.lastSnapshotAt).toBeNull();
    expect(groups.indexOf(byFolder(shared)!)).toBeLessThan(groups.indexOf(byFolder(older)!));
  });

  it("exports one commit per snapshot with the snapshot's files, time and the title; switched off, nothing new is recorded", async () => {
    const workdir = join(requireHosts().home, "Documents", "kelvro", "fh-export", uniqueId("wd"));
    mkdirSync(workdir, { recursive: true });
    const conv = await conversation({ id: `conv_${Date.now()}_ab12cd`, title: "我的笔记", workdirPath: workdir });
    const at = (name: string) => join(workdir, name);
    const history = await getFileHistory(conv, workdir);
    writeFileSync(at("a.txt"), "第一版\n");
    await history.makeSnapshot("u1");
    await history.trackEdit(at("a.txt"));
    await history.trackEdit(at("b.txt"));
    writeFileSync(at("a.txt"), "第二版\n");
    writeFileSync(at("b.txt"), "b\n");
    await history.makeSnapshot("u2");
    setFileHistoryEnabled(false);
    await history.trackEdit(at("c.txt"));
    writeFileSync(at("c.txt"), "c\n");
    await history.makeSnapshot("u3");

    const bundle = await exportConversationBundle(conv);
    const localData = join(requireHosts().home, "data", "com.kelvro.app");
    expect(bundle.startsWith(join(localData, "kelvro", "exports") + "/")).toBe(true);
    expect(basename(bundle)).toMatch(/^conv_\d{3}-\d+\.bundle$/);

    const clone = join(mkdtempSync(join(tmpdir(), "fh-clone-")), "repo");
    execFileSync("git", ["clone", "--quiet", bundle, clone]);
    const log = git(clone, "log", "--reverse", "--format=%s|%at|%ct|%an").trim().split("\n");
    const seconds = history.snapshots.map((s) => Math.trunc(s.timestamp / 1000));
    expect(history.snapshots.map((s) => s.messageId)).toEqual(["u1", "u2"]);
    expect(log).toEqual(seconds.map((s) => `snapshot @ ${s} +0000 (我的笔记)|${s}|${s}|YQ File History`));
    expect(git(clone, "show", "HEAD~1:a.txt")).toBe("第一版\n");
    expect(git(clone, "ls-tree", "--name-only", "HEAD~1").trim().split("\n")).toEqual(["a.txt"]);
    expect(git(clone, "show", "HEAD:a.txt")).toBe("第二版\n");
    expect(git(clone, "show", "HEAD:b.txt")).toBe("b\n");
    expect(git(clone, "ls-tree", "--name-only", "HEAD").trim().split("\n")).toEqual(["a.txt", "b.txt"]);
    expect(readFileSync(at("c.txt"), "utf8")).toBe("c\n");

    // A second export gets a bundle of its own.
    await new Promise((resolve) => setTimeout(resolve, 2));
    expect(await exportConversationBundle(conv)).not.toBe(bundle);
  });

  it.each([
    { name: "no rows", rows: [] as string[], error: "此 conv 无 snapshot 可导出" },
    { name: "only broken rows", rows: ["{nope", "[1,"], error: "此 conv 没有任何 snapshot，无法导出" },
  ])("fails with $name", async ({ rows, error }) => {
    const conv = await conversation({ title: "x" });
    for (const [i, text] of rows.entries()) await row(conv, `u${i}`, text, i + 1);
    await expect(exportConversationBundle(conv)).rejects.toThrow(error);
  });

  it("gives a broken row no commit and passes a missing backup's host error on unchanged", async () => {
    const conv = await conversation({});
    await row(conv, "u1", "{}", 1_000);
    await row(conv, "u2", "{broken", 2_000);
    await row(conv, "u3", JSON.stringify({ "gone.txt": entry("0000000000000000@v1") }), 3_000);
    const error = await exportConversationBundle(conv).then(
      () => null,
      (err: unknown) => (err as Error).message,
    );
    expect(error).toMatch(/^copy backup 失败 ".*0000000000000000@v1" → ".*gone\.txt": /);

    const fine = await conversation({});
    await row(fine, "u1", "{}", 1_000);
    await row(fine, "u2", "{broken", 2_000);
    await row(fine, "u3", JSON.stringify({ "x.txt": entry(null) }), 3_000);
    const clone = join(mkdtempSync(join(tmpdir(), "fh-clone-")), "repo");
    execFileSync("git", ["clone", "--quiet", await exportConversationBundle(fine), clone]);
    expect(git(clone, "log", "--format=%s").trim().split("\n")).toEqual(["snapshot @ 3 +0000", "snapshot @ 1 +0000"]);
  });
});
