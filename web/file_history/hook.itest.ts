// The edit hook over the real host: the file tools hand their paths to the
// conversation's file history, which backs up what it may before the change.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { eq } from "drizzle-orm";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { createConversation } from "../engine/conversation";
import { runToolStream } from "../engine/tool_pipeline";
import { WorkdirLocator } from "../engine/workdir";
import { DbHandle, openDatabase } from "../shell/db/handle";
import { conversations, fileHistorySnapshots } from "../shell/db/schema";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { uniqueId } from "../test/unique_id";
import { createFileTools, walkFilesRecursive } from "../tools/files";
import { fs } from "../platform";
import { FixedLocator, toolContext } from "../tools/files/itest_harness";
import { FileReadStateCache } from "../tools/files/read_state";
import { FileHistoryHook, getFileHistory, setFileHistoryEnabled } from ".";

const enabled = integrationHosts() !== null;

async function conversationFolder() {
  const conv = uniqueId("conv");
  await DbHandle.insert(conversations).values({ id: conv, createdAt: 1, updatedAt: 1 });
  const workdir = join(requireHosts().home, "Documents", "kelvro", "fh-hook-itest", conv);
  mkdirSync(workdir, { recursive: true });
  const at = (relative: string) => join(workdir, relative);
  const write = (relative: string, text: string) => {
    mkdirSync(dirname(at(relative)), { recursive: true });
    writeFileSync(at(relative), text);
    return at(relative);
  };
  const backup = (name: string) =>
    readFileSync(join(requireHosts().home, "data", "com.kelvro.app", "kelvro", "file-history", conv, name), "utf8");
  const locator = new FixedLocator(workdir);
  return { conv, workdir, at, write, backup, ctx: toolContext(conv, locator), locator };
}

const warningsOf = (spy: { mock: { calls: unknown[][] } }) => spy.mock.calls.map((c) => String(c[0]));

describe.skipIf(!enabled)(`the file-history edit hook${skipReason()}`, () => {
  beforeAll(async () => {
    await openDatabase();
  });
  afterEach(() => setFileHistoryEnabled(true));

  it("backs up a file the write tool changes, with its old content, once per snapshot", async () => {
    const f = await conversationFolder();
    f.write("notes.md", "旧\n");
    const tools = createFileTools(f.locator, new FileReadStateCache());
    const run = async (name: string, input: Record<string, unknown>) => {
      const call = { id: uniqueId("call"), name, argumentsJson: JSON.stringify(input), parsed: input };
      for await (const event of runToolStream(call, f.ctx, createConversation({ id: f.conv }), tools, () => Promise.resolve(), {
        maxToolResultChars: 1_000_000,
      })) {
        if (event.type === "tool_result_done") return event;
      }
      throw new Error("no result");
    };
    await run("read_file", { path: "notes.md" });
    expect((await run("write_file", { path: "notes.md", content: "新\n" })).isError).toBe(false);
    expect((await run("edit_file", { path: "notes.md", old_str: "新", new_str: "更新" })).isError).toBe(false);

    const history = await getFileHistory(f.conv, f.workdir);
    expect(history.snapshots).toHaveLength(1);
    expect(history.snapshots[0]!.messageId).toMatch(/^pre-turn-\d+$/);
    const entry = history.snapshots[0]!.trackedFileBackups.get("notes.md")!;
    expect(entry.version).toBe(1);
    expect(f.backup(entry.backupFileName!)).toBe("旧\n");
    expect(readFileSync(f.at("notes.md"), "utf8")).toBe("更新\n");
  });

  it("gathers at most 1000 of a folder's 1500 files, warning once", async () => {
    const f = await conversationFolder();
    for (let i = 0; i < 1500; i++) f.write(`big/${Math.floor(i / 100)}/${i}.txt`, "x");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const files = await walkFilesRecursive(fs, f.at("big"));
    expect(files).toHaveLength(1000);
    expect(new Set(files.map((x) => x.absolute)).size).toBe(1000);
    expect(warningsOf(warn).filter((w) => w.startsWith("[file-history] walkFilesRecursive 触及 1000 上限，剩余不 track: "))).toEqual([
      `[file-history] walkFilesRecursive 触及 1000 上限，剩余不 track: ${f.at("big")}`,
    ]);
  });

  it("logs a path whose backup fails and goes on with the next; outside and ignored paths are not backed up", async () => {
    const f = await conversationFolder();
    mkdirSync(f.at("folder"));
    const kept = f.write("folder/kept.txt", "k");
    const ignored = f.write("node_modules/pkg/index.js", "i");
    const outsideDir = join(requireHosts().home, "Documents", "kelvro", "fh-hook-outside");
    mkdirSync(outsideDir, { recursive: true });
    const outside = join(outsideDir, `${f.conv}.txt`);
    writeFileSync(outside, "o");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});

    await FileHistoryHook(f.ctx, f.locator, [f.at("folder"), ignored, outside, kept]);

    expect(warningsOf(warn).filter((w) => w.startsWith("[file-history-hook]"))).toEqual([
      `[file-history-hook] trackEdit 失败 ${f.at("folder")}:`,
    ]);
    const rows = await DbHandle.select().from(fileHistorySnapshots).where(eq(fileHistorySnapshots.conversationId, f.conv));
    expect(rows).toHaveLength(1);
    expect(Object.keys(JSON.parse(rows[0]!.backupsJson) as object)).toEqual(["folder/kept.txt"]);
  });

  it("logs a working folder it cannot get and returns; while switched off it backs nothing up", async () => {
    const f = await conversationFolder();
    const file = f.write("a.txt", "a");
    const broken = new (class extends WorkdirLocator {
      override ensureWorkdir(): Promise<string> {
        return Promise.reject(new Error("no folder"));
      }
    })();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(FileHistoryHook(f.ctx, broken, [file])).resolves.toBeUndefined();
    expect(warn.mock.calls.map((c) => [String(c[0]), String(c[1])])).toEqual([["[file-history-hook] 拿 manager 失败:", "Error: no folder"]]);

    setFileHistoryEnabled(false);
    await FileHistoryHook(f.ctx, f.locator, [file]);
    expect(await DbHandle.select().from(fileHistorySnapshots).where(eq(fileHistorySnapshots.conversationId, f.conv))).toEqual([]);
    expect(existsSync(file)).toBe(true);
  });
});
