// The file history against the real host: kelvro.db with its migrations, the
// file and path services, and files in the test's HOME.
import { execFileSync } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  readFileSync,
  opendirSync,
  readdirSync,
  rmSync,
  statSync,
  symlinkSync,
  truncateSync,
  unlinkSync,
  utimesSync,
  writeFileSync,
} from "node:fs";
import { join } from "node:path";
import { eq } from "drizzle-orm";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { deleteConversation, setConversationDeletionHooks } from "../chat/conversation_store";
import { DbHandle, openDatabase } from "../shell/db/handle";
import { conversations, fileHistorySnapshots } from "../shell/db/schema";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { uniqueId as uid } from "../test/unique_id";
import {
  FileHistory,
  MAX_TRACKED_FILE_BYTES,
  backupFileNameFor,
  deleteFileHistoryBackups,
  getFileHistory,
  releaseFileHistory,
  setFileHistoryEnabled,
} from ".";

const enabled = integrationHosts() !== null;
const db = DbHandle;

interface Fixture {
  conv: string;
  workdir: string;
  backups: string;
  history: FileHistory;
  /** Absolute path of a file in the working folder. */
  at(relative: string): string;
  write(relative: string, text: string): string;
  read(relative: string): string;
  /** The names in the conversation's backups folder. */
  backupNames(): string[];
}

async function fixture(): Promise<Fixture> {
  const home = requireHosts().home;
  const conv = uid("conv");
  await db.insert(conversations).values({ id: conv, createdAt: 1, updatedAt: 1 });
  const workdir = join(home, "Documents", "kelvro", "fh-itest", conv);
  mkdirSync(workdir, { recursive: true });
  const backups = join(home, "data", "com.kelvro.app", "kelvro", "file-history", conv);
  const at = (relative: string) => join(workdir, relative);
  return {
    conv,
    workdir,
    backups,
    history: await getFileHistory(conv, workdir),
    at,
    write(relative, text) {
      mkdirSync(join(at(relative), ".."), { recursive: true });
      writeFileSync(at(relative), text);
      return at(relative);
    },
    read: (relative) => readFileSync(at(relative), "utf8"),
    backupNames: () => (existsSync(backups) ? readdirSync(backups).sort() : []),
  };
}

async function rowsOf(conv: string) {
  return db.select().from(fileHistorySnapshots).where(eq(fileHistorySnapshots.conversationId, conv));
}

/** A fresh instance of the conversation, loaded from the database as after a restart. */
async function reloaded(f: Fixture): Promise<FileHistory> {
  releaseFileHistory(f.conv);
  const again = await getFileHistory(f.conv, f.workdir);
  expect(again).not.toBe(f.history);
  return again;
}

/** The snapshots as plain data, for comparisons. */
function plain(history: FileHistory) {
  return history.snapshots.map((s) => ({ messageId: s.messageId, entries: [...s.trackedFileBackups], timestamp: s.timestamp }));
}

/** The names of a folder in the order the file system lists them (readdirSync sorts). */
function listingOrder(folder: string): string[] {
  const dir = opendirSync(folder);
  const names: string[] = [];
  try {
    for (let entry = dir.readSync(); entry; entry = dir.readSync()) names.push(entry.name);
  } finally {
    dir.closeSync();
  }
  return names;
}

function warnings(spy: { mock: { calls: unknown[][] } }): string[] {
  return spy.mock.calls.map((c) => String(c[0]));
}

/** Waits for a condition that a background step makes true (generous limit; not a timing test). */
async function eventually(check: () => Promise<boolean>): Promise<void> {
  const until = Date.now() + 20_000;
  while (!(await check())) {
    if (Date.now() > until) throw new Error("condition not reached");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe.skipIf(!enabled)(`file history through the host${skipReason()}`, () => {
  beforeAll(async () => {
    await openDatabase();
  });
  afterEach(() => {
    setFileHistoryEnabled(true);
  });

  it("a turn story: creation, first edits in later turns, shared entries, versions and the rewind", async () => {
    const f = await fixture();
    f.write("a.txt", "a1\n");
    const s1 = await f.history.makeSnapshot("u1");
    expect(s1.trackedFileBackups.size).toBe(0);

    // Turn 1: a file created by the agent, and one edited twice.
    await f.history.trackEdit(f.at("new/c.txt"));
    f.write("new/c.txt", "created\n");
    await f.history.trackEdit(f.at("a.txt"));
    f.write("a.txt", "a2\n");
    await f.history.trackEdit(f.at("a.txt"));
    f.write("a.txt", "a3\n");
    expect(f.history.snapshots[0]!.trackedFileBackups.get("new/c.txt")).toMatchObject({ backupFileName: null, version: 1 });
    const aV1 = await backupFileNameFor(f.at("a.txt"), 1);
    expect(f.history.snapshots[0]!.trackedFileBackups.get("a.txt")).toMatchObject({ backupFileName: aV1, version: 1 });
    expect(f.backupNames()).toEqual([aV1]);
    expect(readFileSync(join(f.backups, aV1), "utf8")).toBe("a1\n");

    // Turn 2: a file first edited now; the changed ones get new versions.
    const s2 = await f.history.makeSnapshot("u2");
    const aV2 = await backupFileNameFor(f.at("a.txt"), 2);
    expect(s2.trackedFileBackups.get("a.txt")).toMatchObject({ backupFileName: aV2, version: 2 });
    expect(aV2.endsWith("@v2")).toBe(true);
    expect(s2.trackedFileBackups.get("new/c.txt")).toMatchObject({ version: 2 });
    expect(s2.trackedFileBackups.get("new/c.txt")!.backupFileName).toMatch(/@v2$/);
    f.write("b.txt", "b1\n");
    await f.history.trackEdit(f.at("b.txt"));
    f.write("b.txt", "b2\n");

    // Two snapshots over unchanged files share the entries and copy nothing.
    const s3 = await f.history.makeSnapshot("u3");
    const copies = f.backupNames();
    const s4 = await f.history.makeSnapshot("u4");
    expect([...s4.trackedFileBackups]).toEqual([...s3.trackedFileBackups]);
    expect(s4.trackedFileBackups.get("a.txt")).toBe(s3.trackedFileBackups.get("a.txt"));
    expect(f.backupNames()).toEqual(copies);

    // Rewinding to the first message: the created file goes, the others get their first content.
    expect(await f.history.rewind("u1")).toEqual(["new/c.txt", "a.txt", "b.txt"]);
    expect(existsSync(f.at("new/c.txt"))).toBe(false);
    expect(f.read("a.txt")).toBe("a1\n");
    expect(f.read("b.txt")).toBe("b1\n");
    // Nothing differs any more: a second rewind changes nothing.
    expect(await f.history.rewind("u1")).toEqual([]);

    // Back to the third message: a3, created, b2 as they were then.
    expect(await f.history.rewind("u3")).toEqual(["new/c.txt", "a.txt", "b.txt"]);
    expect([f.read("a.txt"), f.read("new/c.txt"), f.read("b.txt")]).toEqual(["a3\n", "created\n", "b2\n"]);

    // Every row survives a restart.
    expect((await rowsOf(f.conv)).map((r) => r.messageId).sort()).toEqual(["u1", "u2", "u3", "u4"]);
    const again = await reloaded(f);
    expect(plain(again)).toEqual(plain(f.history));
    expect(again.trackedFiles).toEqual(["new/c.txt", "a.txt", "b.txt"]);
  });

  it("a file written just after its backup counts as changed even when its time stamp reads earlier", async () => {
    const f = await fixture();
    f.write("t.txt", "before");
    await f.history.makeSnapshot("u1");
    await f.history.trackEdit(f.at("t.txt"));
    const { backupTime } = f.history.snapshots[0]!.trackedFileBackups.get("t.txt")!;
    // A file system's coarse clock can stamp a write a few milliseconds behind the real time.
    const p = f.write("t.txt", "after");
    utimesSync(p, (backupTime - 5) / 1000, (backupTime - 5) / 1000);
    const s2 = await f.history.makeSnapshot("u2");
    expect(s2.trackedFileBackups.get("t.txt")).toMatchObject({ version: 2 });
    expect(readFileSync(join(f.backups, s2.trackedFileBackups.get("t.txt")!.backupFileName!), "utf8")).toBe("after");
  });

  it("content put back with an old modification time counts as changed, for the snapshot and for the scan", async () => {
    const f = await fixture();
    // What tar x, cp -p or rsync -t do: new content, and the modification time it had elsewhere.
    const putBack = (relative: string, text: string) => {
      f.write(relative, text);
      execFileSync("touch", ["-d", "2020-01-02 03:04:05", f.at(relative)]);
    };
    f.write("tracked.txt", "one");
    await f.history.makeSnapshot("u1");
    await f.history.trackEdit(f.at("tracked.txt"));
    f.write("tracked.txt", "two");
    await f.history.makeSnapshot("u2");
    // A second before the command: the file system's clock may lag the real one by a tick.
    const since = Date.now() - 1000;
    putBack("tracked.txt", "three");
    putBack("untracked.txt", "new");

    // The scan after the command finds both; the one the newest snapshot lacks is backed up.
    expect(await f.history.scanForBashChanges(since)).toBe(2);
    const found = f.history.snapshots.at(-1)!.trackedFileBackups.get("untracked.txt")!;
    expect(readFileSync(join(f.backups, found.backupFileName!), "utf8")).toBe("new");
    // The next message's snapshot holds the content as it is then, not the earlier backup.
    const s3 = await f.history.makeSnapshot("u3");
    const entry = s3.trackedFileBackups.get("tracked.txt")!;
    expect(entry.version).toBe(3);
    expect(readFileSync(join(f.backups, entry.backupFileName!), "utf8")).toBe("three");

    // A rewind to that message brings back what was there when it was sent.
    f.write("tracked.txt", "four");
    expect(await f.history.rewind("u3")).toEqual(["tracked.txt"]);
    expect(f.read("tracked.txt")).toBe("three");
    expect(await f.history.rewind("u2")).toEqual(["tracked.txt"]);
    expect(f.read("tracked.txt")).toBe("two");
  });

  it("a snapshot of a conversation without its row fails with the database's error", async () => {
    const f = await fixture();
    const orphan = await getFileHistory(uid("conv"), f.workdir);
    await expect(orphan.makeSnapshot("u1")).rejects.toThrow(/FOREIGN KEY constraint failed/);
  });

  it("before any snapshot, trackEdit makes a pre-turn snapshot and stores it", async () => {
    const f = await fixture();
    f.write("x.md", "x");
    await f.history.trackEdit(f.at("x.md"));
    expect(f.history.snapshots).toHaveLength(1);
    expect(f.history.snapshots[0]!.messageId).toMatch(/^pre-turn-\d+$/);
    const [row] = await rowsOf(f.conv);
    expect(row!.messageId).toBe(f.history.snapshots[0]!.messageId);
    expect(JSON.parse(row!.backupsJson)).toEqual({
      "x.md": { backupFileName: await backupFileNameFor(f.at("x.md"), 1), version: 1, backupTime: expect.any(Number) },
    });
  });

  it("does not back up files outside, ignored, with a backslash in the name, or over 10 MiB; the change goes ahead", async () => {
    const f = await fixture();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await f.history.makeSnapshot("u1");
    f.write("node_modules/p/index.js", "x");
    truncateSync(f.write("huge.bin", ""), MAX_TRACKED_FILE_BYTES + 1);
    f.write("a\\b.txt", "x");
    for (const p of [join(f.workdir, "..", "elsewhere.txt"), f.at("node_modules/p/index.js"), f.at("a\\b.txt"), f.at("huge.bin"), f.workdir])
      await expect(f.history.trackEdit(p)).resolves.toBeUndefined();
    expect(f.history.snapshots[0]!.trackedFileBackups.size).toBe(0);
    expect(f.backupNames()).toEqual([]);
    expect(warnings(warn)).toEqual([
      `[FileHistory] 路径含反斜杠，不 track: ${f.at("a\\b.txt")}`,
      `[FileHistory] 文件超 10485760B，不 track: ${f.at("huge.bin")}`,
    ]);
  });

  it("files whose names only look like ignored folders are backed up by the edit hook and the scan, and rewound", async () => {
    const f = await fixture();
    const edited = ["src/layout/a.css", "checkout/a.txt", ".github/workflows/ci.yml", "output.py", "build.rs"];
    const byCommand = ["rebuild/b.txt", "distance.csv", "targets.md"];
    for (const p of edited) f.write(p, `before ${p}`);
    await f.history.makeSnapshot("u1");
    const since = Date.now() - 1000;
    for (const p of edited) {
      await f.history.trackEdit(f.at(p));
      f.write(p, "edited by the agent");
    }
    // A shell command makes the others; the scan after it finds them on the host and keeps
    // them as they are then, so that a rewind undoes what came later.
    for (const p of byCommand) f.write(p, `made by a command ${p}`);
    f.write("out/ignored.txt", "made by a command");
    expect(await f.history.scanForBashChanges(since)).toBe(edited.length + byCommand.length);
    for (const p of byCommand) f.write(p, "changed later");

    expect((await f.history.rewind("u1")).sort()).toEqual([...edited, ...byCommand].sort());
    for (const p of edited) expect(f.read(p)).toBe(`before ${p}`);
    for (const p of byCommand) expect(f.read(p)).toBe(`made by a command ${p}`);
    expect(f.read("out/ignored.txt")).toBe("made by a command");
  });

  it("getDiffStats counts what a rewind brings back and takes away; null for an unknown message", async () => {
    const f = await fixture();
    f.write("x.txt", "l1\nl2\nl3\n");
    f.write("crlf.txt", "a\r\nb\r\n");
    f.write("same.txt", "same\n");
    await f.history.makeSnapshot("u1");
    for (const name of ["x.txt", "y.txt", "crlf.txt", "same.txt"]) await f.history.trackEdit(f.at(name));
    f.write("x.txt", "l1\nL2\nl3\nl4\n");
    f.write("y.txt", "n1\nn2");
    f.write("crlf.txt", "a\nb\r\n");

    // x: L2 and l4 go, l2 comes back; y (new) goes with its last line without a terminator;
    // crlf: "a\n" goes and "a\r\n" comes back.
    expect(await f.history.getDiffStats("u1")).toEqual({ filesChanged: ["x.txt", "y.txt", "crlf.txt"], insertions: 2, deletions: 5 });
    expect(await f.history.getDiffStats("nope")).toBeNull();
  });

  it("the scan takes files changed after the time, not at it, without entering ignored folders or following links", async () => {
    const f = await fixture();
    const stamp = (p: string, ms: number) => utimesSync(p, ms / 1000, ms / 1000);
    // The time is when the last untouched file changed: its status change, which the scan
    // reads too (setting a file's times is one); the files after it are written until the
    // system stamps them later.
    const earlier = Date.now() - 60_000;
    stamp(f.write("old.txt", "old"), earlier - 1000);
    const at = f.write("at.txt", "at");
    stamp(at, earlier);
    const since = Math.floor(statSync(at).ctimeMs);
    const writtenAfter = (relative: string, text: string) => {
      while (Math.floor(statSync(f.write(relative, text)).ctimeMs) <= since);
    };
    writtenAfter("after.txt", "after");
    writtenAfter("src/deep/z.ts", "z");
    f.write("node_modules/p/index.js", "x");
    f.write("sub/node_modules/q.js", "x");
    truncateSync(f.write("big.bin", ""), MAX_TRACKED_FILE_BYTES + 1);
    const outside = join(f.workdir, "..", `${f.conv}-outside`);
    mkdirSync(outside, { recursive: true });
    writeFileSync(join(outside, "o.txt"), "o");
    symlinkSync(outside, f.at("linked-folder"));
    symlinkSync(join(outside, "o.txt"), f.at("linked-file.txt"));
    // A folder whose path is too long to list: skipped without a word.
    execFileSync("bash", ["-c", `cd "$1" && for i in $(seq 1 24); do mkdir "$2" && cd "$2"; done && echo x > f.txt`, "-", f.workdir, "d".repeat(200)]);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);

    expect(await f.history.scanForBashChanges(since)).toBe(2);
    const newest = f.history.snapshots.at(-1)!;
    expect(newest.messageId).toMatch(/^bash-post-\d+$/);
    expect([...newest.trackedFileBackups.keys()].sort()).toEqual(["after.txt", "src/deep/z.ts"]);
    expect(newest.trackedFileBackups.get("after.txt")).toMatchObject({ version: 1, backupFileName: await backupFileNameFor(f.at("after.txt"), 1) });
    expect(warnings(warn)).toEqual([]);
    // Files already covered by the snapshot are counted, not copied again.
    const copies = f.backupNames();
    expect(await f.history.scanForBashChanges(since)).toBe(2);
    expect(f.backupNames()).toEqual(copies);
    expect((await rowsOf(f.conv)).map((r) => r.messageId)).toEqual([newest.messageId]);
    execFileSync("rm", ["-rf", f.at("d".repeat(200))]);
  });

  it("the scan stops at 1000 files in walk order with one warning", async () => {
    const f = await fixture();
    mkdirSync(f.at("many"));
    for (let i = 0; i < 1500; i++) writeFileSync(f.at(`many/f${i}.txt`), String(i));
    const walkOrder = listingOrder(f.at("many")).map((name) => `many/${name}`);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await f.history.makeSnapshot("u1");
    expect(await f.history.scanForBashChanges(Date.now() - 60_000)).toBe(1000);
    expect(warnings(warn)).toEqual(["[FileHistory] bash post-hook 触及文件数上限 1000"]);
    expect([...f.history.snapshots[0]!.trackedFileBackups.keys()]).toEqual(walkOrder.slice(0, 1000));
    expect(f.backupNames()).toHaveLength(1000);
  });

  it("the scan stops before the file that takes the total over 100 MiB", async () => {
    const f = await fixture();
    // Sparse files of exactly 10 MiB each: ten reach 100 MiB, the eleventh passes it.
    mkdirSync(f.at("blobs"));
    for (let i = 0; i < 11; i++) truncateSync(f.write(`blobs/b${i}.bin`, ""), MAX_TRACKED_FILE_BYTES);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(await f.history.scanForBashChanges(Date.now() - 60_000)).toBe(10);
    expect(warnings(warn)).toEqual(["[FileHistory] bash post-hook 触及总大小上限 104857600B"]);
    expect(f.history.snapshots[0]!.trackedFileBackups.size).toBe(10);
  }, 60_000);

  it("the 101st snapshot drops the oldest row and keeps its backups; a message id used twice rewinds to the newer", async () => {
    const f = await fixture();
    f.write("f.txt", "A");
    await f.history.makeSnapshot("dup");
    await f.history.trackEdit(f.at("f.txt"));
    f.write("f.txt", "B");
    await f.history.makeSnapshot("m1");
    f.write("f.txt", "C");
    await f.history.makeSnapshot("dup");
    f.write("f.txt", "D");
    expect(await f.history.rewind("dup")).toEqual(["f.txt"]);
    expect(f.read("f.txt")).toBe("C");

    const copies = f.backupNames();
    for (let i = 2; i <= 98; i++) await f.history.makeSnapshot(`m${i}`);
    expect(f.history.snapshots).toHaveLength(100);
    await f.history.makeSnapshot("m99");
    expect(f.history.snapshots).toHaveLength(100);
    expect(f.history.snapshots[0]!.messageId).toBe("m1");
    // The first "dup" left memory, but its row stands for the newer "dup" and stays.
    await f.history.makeSnapshot("m100");
    expect(f.history.snapshots[0]!.messageId).toBe("dup");
    await eventually(async () => (await rowsOf(f.conv)).every((r) => r.messageId !== "m1"));
    expect((await rowsOf(f.conv)).map((r) => r.messageId)).toContain("dup");
    expect(f.backupNames()).toEqual(copies);
    const again = await reloaded(f);
    expect(again.snapshots).toHaveLength(100);
    expect(again.snapshots[0]!.messageId).toBe("dup");
    f.write("f.txt", "E");
    expect(await again.rewind("dup")).toEqual(["f.txt"]);
    expect(f.read("f.txt")).toBe("C");
  }, 60_000);

  it("a new instance reloads every row and skips a broken one with its warning", async () => {
    const f = await fixture();
    f.write("a.txt", "1");
    await f.history.makeSnapshot("u1");
    await f.history.trackEdit(f.at("a.txt"));
    f.write("a.txt", "2");
    await f.history.makeSnapshot("u2");
    const timestamp = f.history.snapshots[0]!.timestamp;
    await db.insert(fileHistorySnapshots).values({ conversationId: f.conv, messageId: "broken", backupsJson: "{not json", timestamp });
    // A damaged row naming a path outside the folder cannot lead a rewind there.
    await db.insert(fileHistorySnapshots).values({
      conversationId: f.conv,
      messageId: "outside",
      backupsJson: '{"../../victim.txt":{"backupFileName":null,"version":1,"backupTime":1},"a.txt":{"backupFileName":null,"version":9,"backupTime":1}}',
      timestamp: timestamp - 1,
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const again = await reloaded(f);
    expect(warnings(warn)).toEqual([
      "[file-history-repo] 解析 backupsJson 失败 (msg=broken):",
      "[FileHistory] 跳过不在工作目录内的追踪路径 (msg=outside): ../../victim.txt",
    ]);
    expect(again.snapshots.map((s) => s.messageId)).toEqual(["outside", "u1", "u2"]);
    expect(again.trackedFiles).toEqual(["a.txt"]);
    expect(plain(again).filter((s) => s.messageId !== "outside")).toEqual(plain(f.history));
  });

  it("while off nothing is recorded and rewind fails; switched on, the old records serve again", async () => {
    const f = await fixture();
    f.write("a.txt", "1");
    await f.history.makeSnapshot("u1");
    await f.history.trackEdit(f.at("a.txt"));
    f.write("a.txt", "2");
    const rows = await rowsOf(f.conv);
    const copies = f.backupNames();

    setFileHistoryEnabled(false);
    f.write("b.txt", "b");
    await f.history.trackEdit(f.at("b.txt"));
    const unsaved = await f.history.makeSnapshot("u2");
    expect(unsaved).toEqual({ messageId: "u2", trackedFileBackups: new Map(), timestamp: expect.any(Number) });
    expect(await f.history.scanForBashChanges(0)).toBe(0);
    expect(await f.history.getDiffStats("u1")).toBeNull();
    await expect(f.history.rewind("u1")).rejects.toThrow("File History 已禁用（设置页可开）");
    expect(await rowsOf(f.conv)).toEqual(rows);
    expect(f.backupNames()).toEqual(copies);
    expect(f.history.snapshots.map((s) => s.messageId)).toEqual(["u1"]);

    setFileHistoryEnabled(true);
    expect(await f.history.getDiffStats("u1")).toEqual({ filesChanged: ["a.txt"], insertions: 1, deletions: 1 });
    expect(await f.history.rewind("u1")).toEqual(["a.txt"]);
    expect(f.read("a.txt")).toBe("1");
  });

  it("operations started together run in call order, a failing one in the middle included", async () => {
    const f = await fixture();
    f.write("a.txt", "1");
    const done: string[] = [];
    const note = <T>(label: string, p: Promise<T>) =>
      p.then(
        (v) => (done.push(label), v),
        (e: unknown) => {
          done.push(`${label}!`);
          throw e;
        },
      );
    const first = note("s1", f.history.makeSnapshot("s1"));
    const track = note("track", f.history.trackEdit(f.at("a.txt")));
    const failing = note("rewind", f.history.rewind("missing"));
    const second = note("s2", f.history.makeSnapshot("s2"));
    const scan = note("scan", f.history.scanForBashChanges(Date.now() - 60_000));
    await expect(failing).rejects.toThrow("snapshot 不存在: missing");
    expect((await first).messageId).toBe("s1");
    await track;
    // s2 came after the edit: it holds the file's entry, which s1 got from trackEdit.
    expect((await second).trackedFileBackups.get("a.txt")).toBe(f.history.snapshots[0]!.trackedFileBackups.get("a.txt"));
    expect(await scan).toBe(1);
    expect(done).toEqual(["s1", "track", "rewind!", "s2", "scan"]);
  });

  it("a file over 10 MiB at one snapshot and small later keeps its version-1 backup for the rewind", async () => {
    const f = await fixture();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    f.write("g.txt", "orig");
    await f.history.makeSnapshot("u1");
    await f.history.trackEdit(f.at("g.txt"));
    const v1 = await backupFileNameFor(f.at("g.txt"), 1);
    truncateSync(f.write("g.txt", "grown"), MAX_TRACKED_FILE_BYTES + 1);
    const s2 = await f.history.makeSnapshot("u2");
    expect(s2.trackedFileBackups.has("g.txt")).toBe(false);
    expect(warnings(warn)).toEqual([`[FileHistory] 文件超限，跳过：${f.at("g.txt")}`]);

    f.write("g.txt", "small again");
    await f.history.trackEdit(f.at("g.txt"));
    expect(s2.trackedFileBackups.get("g.txt")).toMatchObject({ version: 2, backupFileName: await backupFileNameFor(f.at("g.txt"), 2) });
    f.write("g.txt", "third");
    const s3 = await f.history.makeSnapshot("u3");
    expect(s3.trackedFileBackups.get("g.txt")).toMatchObject({ version: 3 });
    expect(readFileSync(join(f.backups, v1), "utf8")).toBe("orig");

    expect(await f.history.rewind("u1")).toEqual(["g.txt"]);
    expect(f.read("g.txt")).toBe("orig");
    expect(await f.history.rewind("u2")).toEqual(["g.txt"]);
    expect(f.read("g.txt")).toBe("small again");
  });

  it("a backup missing at rewind fails with its path; the files restored before it stay restored", async () => {
    const f = await fixture();
    f.write("a.txt", "a1");
    f.write("b.txt", "b1");
    await f.history.makeSnapshot("u1");
    await f.history.trackEdit(f.at("a.txt"));
    await f.history.trackEdit(f.at("b.txt"));
    f.write("a.txt", "a2");
    f.write("b.txt", "b2");
    const lost = join(f.backups, await backupFileNameFor(f.at("b.txt"), 1));
    unlinkSync(lost);
    await expect(f.history.rewind("u1")).rejects.toThrow(`backup 文件不存在: ${lost}`);
    expect([f.read("a.txt"), f.read("b.txt")]).toEqual(["a1", "b2"]);
    // The rewind also brings back a file whose folder was removed meanwhile.
    rmSync(f.at("sub"), { recursive: true, force: true });
    f.write("sub/c.txt", "c1");
    await f.history.trackEdit(f.at("sub/c.txt"));
    rmSync(f.at("sub"), { recursive: true });
    writeFileSync(lost, "b1");
    expect(await f.history.rewind("u1")).toEqual(["b.txt", "sub/c.txt"]);
    expect(f.read("sub/c.txt")).toBe("c1");
  });

  it("one instance per conversation, its first working folder kept; ids and folders that could lead elsewhere are refused", async () => {
    const f = await fixture();
    releaseFileHistory(f.conv);
    const [a, b] = await Promise.all([getFileHistory(f.conv, f.workdir), getFileHistory(f.conv, "/somewhere/else")]);
    expect(a).toBe(b);
    expect(a.workdir).toBe(f.workdir);
    for (const id of ["", "..", "a/b"]) await expect(getFileHistory(id, f.workdir)).rejects.toThrow(/conversationId/);
    await expect(getFileHistory(uid("conv"), "relative/dir")).rejects.toThrow("workdir 必须是绝对路径: relative/dir");
    await expect(deleteFileHistoryBackups("..")).rejects.toThrow("conversationId 非法: ..");
  });

  it("deleting the conversation removes its rows and backups and drops its instance", async () => {
    const f = await fixture();
    setConversationDeletionHooks({ deleteFileHistoryBackups, releaseFileHistory });
    f.write("a.txt", "1");
    await f.history.trackEdit(f.at("a.txt"));
    expect(f.backupNames()).toHaveLength(1);
    await deleteConversation(f.conv);
    await eventually(async () => !existsSync(f.backups));
    expect(await rowsOf(f.conv)).toEqual([]);
    expect(await getFileHistory(f.conv, f.workdir)).not.toBe(f.history);
    releaseFileHistory(f.conv);
    expect(await db.select().from(conversations).where(eq(conversations.id, f.conv))).toEqual([]);
  });
});
